// Whether the decompressor can inflate the payload inside its own window.
//
// The image moves itself to the top of the window [output, output +
// init_size) and inflates from the window's bottom upwards while it reads
// the payload inside the moved copy from low to high. Output may overwrite
// payload bytes that have been read, but never one that is still to be
// read, and never the moved code (or anything above it). init_size is
// chosen so that this holds, by replaying the inflate of this very payload
// and watching how far the output runs ahead of the input.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace kimage {

class InplaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where things lie in the image's memory, from _head.
struct WindowLayout {
  uint64_t payload_offset;  // the gzip member
  uint64_t code_offset;     // first code after the payload; code, data, stack, heap and tables above
  uint64_t memory_size;     // the image's whole memory (what sits at the window's top)
};

// What the decompressor writes from the window's start: the inflated data,
// and the segments it places (up to their file contents' end).
struct OutputNeeds {
  uint64_t write_extent;  // highest byte written, + 1
  uint64_t output_size;   // what it claims: max(inflated, footprint) in 2 MiB units
};

// How the inflate of one gzip member proceeds, replayed with zlib in steps
// of a few KiB of output.
struct InflateProfile {
  uint64_t inflated_length = 0;
  // The most the output ever ran ahead of the payload bytes not yet read,
  // counted from the member's first byte and including a safety margin: the
  // member's start must lie at least this far above the window's start.
  uint64_t lead = 0;
};

// Replays the inflate of member (gzip header with an optional file name,
// raw deflate data). Throws InplaceError when it is not a whole, valid
// member.
InflateProfile profile_inflate(std::span<const uint8_t> member);

// The smallest init_size (4 KiB aligned) for which the window holds the
// moved image above everything the decompressor writes, the inflate never
// overtakes its input, the move never overwrites the entry code still
// running, and the kernel proper's claim fits.
uint64_t minimal_init_size(const InflateProfile& profile, const WindowLayout& layout, const OutputNeeds& needs);

// The proof for a given init_size: replays the inflate again and checks
// every step against the window. Empty when it holds, otherwise what breaks
// first.
std::string check_init_size(std::span<const uint8_t> member, const WindowLayout& layout, const OutputNeeds& needs,
                            uint64_t init_size);

}  // namespace kimage
