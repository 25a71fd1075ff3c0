// Host stand-in for the payload the image carries (image_payload.h): tests
// point it at a gzip member of their own, with the build constants the
// image carries beside it.
#pragma once

#include <stdint.h>

#include <span>

// The payload is `member` (kept alive by the caller): image_payload()
// returns its bytes and image_relocation_span() the span, and
// fake_build_constants() (fake_hardware.h) gets its compressed length, the
// decompressed length and the memory footprint. Call it after
// fake_hardware_reset, which clears the build constants.
void fake_image_payload_set(std::span<const uint8_t> member, uint32_t decompressed_length, uint64_t memory_footprint,
                            uint64_t relocation_span);
