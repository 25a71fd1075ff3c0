// The header of the payload's gzip member (RFC 1952). Only what the image
// needs is read: the magic and method, and a file name to skip when FLG
// bit 3 (FNAME) is set. MTIME, XFL and OS are ignored, as are the other
// flags, and the trailer is not read at all.
#pragma once

#include <stdint.h>

enum class gzip_header_result {
  ok,
  not_gzip,      // at most 9 bytes, or not 0x1f 0x8b 0x08
  header_error,  // the file name runs to the end of the input
};

// On ok, *deflate_offset is where the raw deflate data starts.
gzip_header_result parse_gzip_header(const uint8_t* member, uint32_t length, uint32_t* deflate_offset);
