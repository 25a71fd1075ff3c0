#include "inplace_decompression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "hex_text.h"

namespace kimage {
namespace {

// Output produced per replay step. The proof treats the whole step as if
// it was written before any of the step's input was read, so it errs on
// the safe side by up to this much.
constexpr uInt step_size = 4096;
// zlib reads a few bytes ahead of what it has decoded (its bit buffer, and
// bytes it hands back at the end of its fast loop to read again later);
// the image's single call and this replay may differ by that much.
constexpr uint64_t read_ahead_margin = 64;

constexpr uint64_t page_size = 4096;

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Where the deflate data starts: after the 10-byte header and, when FLG
// bit 3 is set, the NUL-terminated file name (the only flag the image's
// reader honours).
uint64_t deflate_start(std::span<const uint8_t> member) {
  if (member.size() < 18 || member[0] != 0x1f || member[1] != 0x8b || member[2] != 8)
    throw InplaceError("the payload is not a gzip member");
  uint64_t at = 10;
  if (member[3] & 0x08) {
    while (at < member.size() && member[at] != 0) ++at;
    if (at == member.size()) throw InplaceError("the payload's file name runs to its end");
    ++at;
  }
  return at;
}

// Calls step(out_before, in_before, out_after) for every replay step, in
// order; positions count from the member's first byte (input) and from the
// output's start. Returns the inflated length.
uint64_t replay(std::span<const uint8_t> member,
                const std::function<void(uint64_t in_before, uint64_t out_after)>& step) {
  const uint64_t start = deflate_start(member);
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw InplaceError("zlib: inflateInit2 failed");
  std::vector<uint8_t> buffer(step_size);
  stream.next_in = const_cast<Bytef*>(member.data() + start);
  stream.avail_in = static_cast<uInt>(member.size() - start);
  uint64_t out = 0;
  int ret = Z_OK;
  while (ret == Z_OK) {
    const uint64_t in_before = start + stream.total_in;
    stream.next_out = buffer.data();
    stream.avail_out = step_size;
    ret = inflate(&stream, Z_NO_FLUSH);
    out = stream.total_out;
    if (ret == Z_OK || ret == Z_STREAM_END) {
      step(in_before, out);
    } else if (ret == Z_BUF_ERROR && stream.avail_in == 0) {
      inflateEnd(&stream);
      throw InplaceError("the payload's deflate data ends early");
    }
  }
  inflateEnd(&stream);
  if (ret != Z_STREAM_END) throw InplaceError("the payload's deflate data is corrupt");
  return out;
}

}  // namespace

InflateProfile profile_inflate(std::span<const uint8_t> member) {
  InflateProfile profile;
  uint64_t lead = 0;
  profile.inflated_length = replay(member, [&](uint64_t in_before, uint64_t out_after) {
    if (out_after + read_ahead_margin > in_before) lead = std::max(lead, out_after + read_ahead_margin - in_before);
  });
  profile.lead = lead;
  return profile;
}

uint64_t minimal_init_size(const InflateProfile& profile, const WindowLayout& layout, const OutputNeeds& needs) {
  // Distance of the moved image's start (copy base) from the window's start.
  uint64_t copy_base = 0;
  // The member, read from low to high, stays ahead of the output.
  if (profile.lead > layout.payload_offset) copy_base = std::max(copy_base, profile.lead - layout.payload_offset);
  // Everything written stays below the moved code.
  if (needs.write_extent > layout.code_offset) copy_base = std::max(copy_base, needs.write_extent - layout.code_offset);
  // The move copies upwards from the loaded image at the window's start
  // (or above it): the entry code doing the copy lies below the payload
  // and must not be overwritten while it runs.
  copy_base = std::max(copy_base, layout.payload_offset);
  uint64_t init_size = std::max(copy_base + layout.memory_size, needs.output_size);
  return align_up(init_size, page_size);
}

std::string check_init_size(std::span<const uint8_t> member, const WindowLayout& layout, const OutputNeeds& needs,
                            uint64_t init_size) {
  if (init_size < layout.memory_size)
    return "init_size " + hex(init_size) + " is smaller than the image's memory size " + hex(layout.memory_size);
  if (init_size < needs.output_size)
    return "init_size " + hex(init_size) + " is smaller than the kernel's output size " + hex(needs.output_size);
  const uint64_t copy_base = init_size - layout.memory_size;
  if (copy_base < layout.payload_offset)
    return "the moved image (at " + hex(copy_base) + " in the window) would overwrite the entry code";
  if (needs.write_extent > copy_base + layout.code_offset)
    return "the decompressor writes up to " + hex(needs.write_extent) + " in the window, past the moved code at " +
           hex(copy_base + layout.code_offset);
  const uint64_t payload = copy_base + layout.payload_offset;
  std::string failure;
  try {
    replay(member, [&](uint64_t in_before, uint64_t out_after) {
      if (failure.empty() && out_after + read_ahead_margin > payload + in_before)
        failure = "the inflate would overwrite unread payload: output reaches " + hex(out_after) +
                  " in the window while payload byte " + hex(in_before) + " (at " + hex(payload + in_before) +
                  ") is still to be read";
    });
  } catch (const InplaceError& e) {
    return e.what();
  }
  return failure;
}

}  // namespace kimage
