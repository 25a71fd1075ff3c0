// Fuzz harness of the payload road: decompress_and_place_kernel on a gzip
// member with the build constants the image would carry beside it. The
// input is a 20-byte preamble (decompressed_length and memory_footprint
// as little-endian 32-bit words, the relocation span as a 64-bit word, a
// 32-bit slot number for the virtual address) followed by the member. The
// output buffer has exactly the size those constants claim, so the
// sanitizers catch any access beyond it. The relocation span stays within
// the memory footprint, as in every image (kimage derives both from the
// kernel's segments; the relocation check trusts the span as the image's
// own constant). A halt (a refused ELF image or relocation table) ends the
// run of that input, as the boot would end.
#include <setjmp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot_heap.h"
#include "decompress_and_place.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "kernel_link_layout.h"
#include "payload_state.h"

namespace {

// Buffers above this are not worth an execution's time.
constexpr uint32_t largest_buffer = 8u << 20;

jmp_buf halted;

void ignore_message(const char*) {}

template <typename T>
T load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t preamble = 20;
  if (size < preamble || size - preamble > UINT32_MAX) return 0;
  const uint32_t decompressed_length = load<uint32_t>(data);
  const uint32_t memory_footprint = load<uint32_t>(data + 4);
  const uint64_t relocation_span = load<uint64_t>(data + 8);
  const uint32_t slot = load<uint32_t>(data + 16) % 64;
  const uint32_t buffer_size = decompressed_length > memory_footprint ? decompressed_length : memory_footprint;
  if (buffer_size == 0 || buffer_size > largest_buffer || relocation_span > memory_footprint) return 0;
  // The member in a buffer of its own length, as the image carries it.
  std::vector<uint8_t> member(data + preamble, data + size);

  fake_hardware_reset();
  reset_payload_state();
  fake_image_payload_set(member, decompressed_length, memory_footprint, relocation_span);
  boot_heap_reset();

  // Page aligned: nothing on the road depends on the output's alignment,
  // and a 2 MiB alignment would make every execution map and poison
  // megabytes around a buffer of a few KiB.
  void* output = nullptr;
  if (posix_memalign(&output, 0x1000, buffer_size) != 0) return 0;
  fake_cpu().on_halt = [] { longjmp(halted, 1); };
  if (setjmp(halted) == 0)
    decompress_and_place_kernel(output, kernel_link_physical + uint64_t{slot} * 0x200000, ignore_message);
  fake_cpu().on_halt = nullptr;
  std::free(output);
  return 0;
}
