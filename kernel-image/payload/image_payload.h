// Where decompress_and_place_kernel finds what it inflates: the gzip member
// the image carries (compressed_length bytes at _head + payload_offset) and
// the relocation span the image tools generated beside the build
// constants. Host tests choose both through fake_image_payload.h.
#pragma once

#include <stdint.h>

const uint8_t* image_payload();

// Offsets [0, span] from the kernel's start may hold relocated fields.
uint64_t image_relocation_span();
