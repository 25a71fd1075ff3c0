/*
 * Drives the stub's entry inside a host process and records how it left. The fake firmware and the
 * kernel-jump hook share one jump buffer, set in run_efi_stub_entry(), which gathers the outcome
 * once control is back. Loading a test kernel comes before the run, since it installs the payload
 * and build constants.
 */
#include "stub_test_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efi_stub_entry.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "stub_state.h"

namespace {

std::jmp_buf stub_way_out;
// Static, so what the jump hook stores survives longjmp(); a plain local changed after setjmp()
// would be indeterminate.
stub_outcome outcome;

stub_test_kernel make_kernel(fixtures::PayloadFault fault) {
  stub_test_kernel k;
  k.payload = fixtures::fixture_payload(fault);
  const uint64_t needed = std::max<uint64_t>(k.payload.decompressed_length, k.payload.memory_footprint);
  // Rounded up to whole 2 MiB units: 0x200001 bytes become 0x400000, while 0x200000 stays.
  k.allocation = (needed + 0x1fffff) & ~uint64_t{0x1fffff};
  return k;
}

const stub_test_kernel& load(const stub_test_kernel& k) {
  fake_image_payload_set(k.payload.member, k.payload.decompressed_length, k.payload.memory_footprint,
                         k.payload.relocation_span);
  // The fixture's text (head) and a page of its data (tail).
  build_constant_record& c = fake_build_constants();
  c.protect_head_size = 0x3000;
  c.protect_tail_offset = 0x200000;
  c.protect_tail_size = 0x1000;
  return k;
}

}  // namespace

void reset_stub_and_fake_hardware() {
  fake_hardware_reset();
  reset_stub_state();
}

stub_outcome run_efi_stub_entry(FakeFirmware& firmware, boot_parameter_record* record) {
  outcome = {};
  firmware.exit_target = &stub_way_out;
  fake_cpu().on_kernel_jump = [](uint64_t entry, uint64_t record_address) {
    outcome.jumped = true;
    outcome.entry = entry;
    outcome.record = record_address;
    std::longjmp(stub_way_out, 2);
  };
  // The first pass returns 0 and runs the stub; a longjmp() lands here again with a non-zero value
  // and skips the call.
  if (setjmp(stub_way_out) == 0) {
    efi_stub_entry(firmware.image_handle(), firmware.system_table(), record);
  }
  if (firmware.exited) {
    outcome.exited = true;
    outcome.status = firmware.exit_status;
  }
  // The jump buffer is dead once this function returns, so neither way out may still lead to it.
  firmware.exit_target = nullptr;
  fake_cpu().on_kernel_jump = nullptr;
  return outcome;
}

const stub_test_kernel& load_test_kernel() {
  static const stub_test_kernel kernel = make_kernel(fixtures::PayloadFault::none);
  return load(kernel);
}

const stub_test_kernel& load_corrupt_test_kernel() {
  static const stub_test_kernel kernel = make_kernel(fixtures::PayloadFault::corrupt);
  return load(kernel);
}

guarded_bytes::guarded_bytes(const std::vector<uint8_t>& bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One page beyond the rounded-up size, so empty input still has a data page: with 4096-byte
  // pages, 5000 bytes take 3 data pages, plus the guard.
  const size_t data_pages = (bytes.size() + page - 1) / page + 1;
  length_ = (data_pages + 1) * page;
  mapping_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    std::perror("guarded_bytes: mmap");
    std::abort();
  }
  auto* guard = static_cast<uint8_t*>(mapping_) + data_pages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    std::perror("guarded_bytes: mprotect");
    std::abort();
  }
  // Empty input puts data_ on the guard page itself, so any read through it faults.
  data_ = guard - bytes.size();
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  size_ = static_cast<uint32_t>(bytes.size());
}

guarded_bytes::~guarded_bytes() { munmap(mapping_, length_); }

std::vector<uint8_t> utf16_bytes(const std::u16string& text, bool nul) {
  std::vector<uint8_t> bytes;
  for (char16_t u : text) {
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}
