// Host stand-in for the payload the image carries (image_payload.h): tests
// point it at a gzip member of their own and set the relocation span; the
// lengths and footprint come from fake_build_constants() (fake_hardware.h).
#pragma once

#include <stdint.h>

void fake_image_payload_set(const uint8_t* member, uint64_t relocation_span);
