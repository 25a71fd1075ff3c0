/*
 * Holds the address of the test's bytes and the relocation span in two globals, and writes the
 * three sizes into the shared build constants. The bytes are not copied; before the first call the
 * getters return null and 0.
 */
#include "fake_image_payload.h"

#include "fake_hardware.h"
#include "image_payload.h"

namespace {

const uint8_t* fake_payload = nullptr;
uint64_t fake_span = 0;

}  // namespace

void fake_image_payload_set(std::span<const uint8_t> member, uint32_t decompressed_length, uint64_t memory_footprint,
                            uint64_t relocation_span) {
  build_constant_record& c = fake_build_constants();
  c.compressed_length = static_cast<uint32_t>(member.size());
  c.decompressed_length = decompressed_length;
  c.memory_footprint = memory_footprint;
  fake_payload = member.data();
  fake_span = relocation_span;
}

const uint8_t* image_payload() { return fake_payload; }

uint64_t image_relocation_span() { return fake_span; }
