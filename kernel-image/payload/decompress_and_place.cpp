#include "decompress_and_place.h"

#include "boot_heap.h"
#include "elf_placement.h"
#include "image_constants.h"
#include "image_payload.h"
#include "kernel_link_layout.h"
#include "kernel_relocation.h"
#include "payload_inflate.h"

uint64_t decompress_and_place_kernel(void* output, uint64_t virtual_address, error_callback callback) {
  boot_heap_set_up_if_unset();
  if (!output) {
    callback("Out of memory while allocating output buffer");
    return decompress_failed;
  }
  const build_constant_record& constants = image_build_constants();
  // A length of 0 would let inflate write without bound and leave the ELF
  // reader with nothing to read: the output was sized from a length the
  // image does not state, so nothing is inflated.
  if (constants.decompressed_length == 0) {
    callback("The payload's decompressed length is 0 (unknown): the kernel cannot be placed");
    return decompress_failed;
  }
  auto* out = static_cast<uint8_t*>(output);
  if (!inflate_payload(image_payload(), constants.compressed_length, out, constants.decompressed_length, callback))
    return decompress_failed;

  const uint64_t decompressed = constants.decompressed_length;
  const uint64_t buffer = decompressed > constants.memory_footprint ? decompressed : constants.memory_footprint;
  const placed_kernel kernel = place_elf_segments(out, decompressed, buffer);

  const uint64_t entry_offset = kernel.entry - kernel_link_physical;
  const uint64_t delta = virtual_address - kernel_link_physical;
  if (delta == 0) return entry_offset;
  relocate_kernel(out, decompressed, kernel.image_extent, image_relocation_span(), delta);
  return entry_offset;
}
