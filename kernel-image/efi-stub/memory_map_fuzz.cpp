// Fuzz harness of the firmware memory map's conversion into the boot
// record's e820 table, and of the setup_data chain the extension joins.
// The input is the descriptor size (a selector byte: 40 to 96 bytes), the
// extension's capacity (a byte), a count of setup_data nodes already in
// the chain (a byte), then the map's descriptors as the firmware lays them
// out. Map and extension sit in allocations of exactly their size.
// Unaccepted memory the stub cannot accept halts, as the boot would; the
// halt ends that input.
#include <setjmp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "e820_conversion.h"
#include "fake_hardware.h"
#include "setup_data_chain.h"
#include "stub_test_harness.h"

namespace {

jmp_buf halted;

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t descriptor_size = 40 + 8 * (data[0] % 8);
  const uint64_t capacity = data[1];
  const unsigned earlier_nodes = data[2] % 4;
  const size_t map_size = (size - 3) / descriptor_size * descriptor_size;
  if (map_size > UINT32_MAX) return 0;

  reset_stub_and_fake_hardware();
  auto record = std::make_unique<boot_parameter_record>();
  std::memset(record.get(), 0, sizeof *record);
  std::vector<uint8_t> map(data + 3, data + 3 + map_size);
  const uint64_t address = reinterpret_cast<uintptr_t>(map.data());
  record->efi_info.efi_memmap = static_cast<uint32_t>(address);
  record->efi_info.efi_memmap_hi = static_cast<uint32_t>(address >> 32);
  record->efi_info.efi_memdesc_size = descriptor_size;
  record->efi_info.efi_memmap_size = static_cast<uint32_t>(map_size);

  // Nodes a loader put in the chain before the stub ran.
  std::vector<std::unique_ptr<setup_data>> earlier;
  for (unsigned i = 0; i < earlier_nodes; ++i) {
    earlier.push_back(std::make_unique<setup_data>());
    std::memset(earlier.back().get(), 0, sizeof(setup_data));
    earlier.back()->type = 0x100 + i;
    append_setup_data(record.get(), earlier.back().get());
  }

  std::vector<uint8_t> extension_bytes(e820_extension_bytes(capacity));
  const e820_extension extension{reinterpret_cast<setup_data*>(extension_bytes.data()), capacity};
  fake_cpu().on_halt = [] { longjmp(halted, 1); };
  if (setjmp(halted) != 0) {
    fake_cpu().on_halt = nullptr;
    return 0;
  }
  const efi_status status = convert_memory_map_to_e820(record.get(), extension);
  fake_cpu().on_halt = nullptr;
  check(record->e820_entries <= 128);

  // Walk the chain: the earlier nodes in order, then at most the extension.
  unsigned nodes = 0;
  bool extension_linked = false;
  for (uint64_t at = record->hdr.setup_data; at != 0; at = reinterpret_cast<setup_data*>(at)->next) {
    check(++nodes <= earlier_nodes + 1);
    if (reinterpret_cast<setup_data*>(at) == extension.node) extension_linked = true;
  }
  if (efi_failed(status)) check(!extension_linked);
  unlink_setup_data(record.get(), extension.node);
  for (auto& node : earlier) unlink_setup_data(record.get(), node.get());
  check(record->hdr.setup_data == 0);
  return 0;
}
