// Inflates the payload's gzip member into the output buffer with zlib's
// raw inflate. Its memory (stream record and zlib's state) comes from the
// boot heap; the output buffer itself serves as inflate's history, so zlib
// keeps no window of its own.
#pragma once

#include <stdint.h>

#include "early_console.h"

// Returns true when the deflate stream ended. Failures of the gzip layer
// and of the allocations are reported through callback ("Not a gzip
// file", "header error", "read error", "uncompression error", "Out of
// memory while allocating z_stream", "Out of memory while allocating
// workspace"); an initialisation failure of zlib returns false without a
// message. Whatever was allocated is freed before returning.
// decompressed_length 0 leaves the output length unbounded.
bool inflate_payload(const uint8_t* member, uint32_t compressed_length, uint8_t* output, uint32_t decompressed_length,
                     error_callback callback);
