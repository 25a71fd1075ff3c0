#include "inplace_decompression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "file_io.h"
#include "gzip_member.h"
#include "payload_builder.h"

namespace {

constexpr uint64_t MiB = 0x100000;

std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Payload {
  const char* name;
  std::vector<uint8_t> inflated;
};

std::vector<Payload> payloads() {
  Payload probe{"probe kernel", {}};
  std::vector<uint8_t> elf = kimage::read_whole_file(PROBE_ELF);
  probe.inflated = kimage::build_payload(kimage::Elf64File(elf)).plan.inflated;
  return {
      {"zeros", std::vector<uint8_t>(8 * MiB, 0)},
      {"random", random_bytes(2 * MiB, 1)},
      {"random then zeros", concat(random_bytes(1 * MiB, 2), std::vector<uint8_t>(6 * MiB, 0))},
      {"zeros then random", concat(std::vector<uint8_t>(6 * MiB, 0), random_bytes(1 * MiB, 3))},
      probe,
  };
}

kimage::OutputNeeds needs_of(const std::vector<uint8_t>& inflated) {
  return {inflated.size(), (inflated.size() + 2 * MiB - 1) / (2 * MiB) * (2 * MiB)};
}

// An image whose code starts right after the payload, with room to spare
// above it.
kimage::WindowLayout layout_for(const std::vector<uint8_t>& member, uint64_t code_gap = 0x40) {
  kimage::WindowLayout layout{};
  layout.payload_offset = 0x2f0;
  layout.code_offset = (layout.payload_offset + member.size() + 63) / 64 * 64 + code_gap;
  layout.memory_size = layout.code_offset + 0x48000;
  return layout;
}

// Does what the decompressor does, on the host: the member inside the moved
// image at the window's top, a raw inflate from the window's start that
// reads it in place. The inflate is fed so that it never writes at or past
// the first unread payload byte (zlib reports where that is after each
// call); it fails when it cannot go on without doing so. True when the
// output is the payload, written without ever reaching unread payload, and
// the moved code (a pattern here) is untouched.
bool inflates_in_place(const std::vector<uint8_t>& member, const std::vector<uint8_t>& expected,
                       const kimage::WindowLayout& layout, uint64_t init_size) {
  std::vector<uint8_t> window(init_size, 0);
  const uint64_t copy_base = init_size - layout.memory_size;
  std::fill(window.begin() + static_cast<long>(copy_base + layout.code_offset), window.end(), 0xcc);
  uint8_t* payload = window.data() + copy_base + layout.payload_offset;
  std::copy(member.begin(), member.end(), payload);

  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = payload + 10;
  stream.avail_in = static_cast<uInt>(member.size() - 10);
  stream.next_out = window.data();
  bool done = false;
  while (!done) {
    const uint64_t produced = stream.total_out;
    if (stream.next_in <= stream.next_out || produced >= expected.size()) break;
    uint64_t room = std::min<uint64_t>(stream.next_in - stream.next_out, expected.size() - produced);
    stream.avail_out = static_cast<uInt>(room);
    int ret = inflate(&stream, Z_NO_FLUSH);
    if (ret == Z_STREAM_END)
      done = true;
    else if (ret != Z_OK)
      break;
  }
  const uint64_t produced = stream.total_out;
  inflateEnd(&stream);
  if (!done || produced != expected.size()) return false;
  if (!std::equal(expected.begin(), expected.end(), window.begin())) return false;
  return std::all_of(window.begin() + static_cast<long>(copy_base + layout.code_offset), window.end(),
                     [](uint8_t b) { return b == 0xcc; });
}

TEST(InplaceDecompression, TheMinimalInitSizeHoldsAndOnePageLessDoesNot) {
  for (const Payload& p : payloads()) {
    SCOPED_TRACE(p.name);
    const std::vector<uint8_t> member = kimage::gzip_member(p.inflated);
    const kimage::InflateProfile profile = kimage::profile_inflate(member);
    EXPECT_EQ(profile.inflated_length, p.inflated.size());
    const kimage::WindowLayout layout = layout_for(member);
    const kimage::OutputNeeds needs = needs_of(p.inflated);

    const uint64_t init_size = kimage::minimal_init_size(profile, layout, needs);
    EXPECT_EQ(init_size % 4096, 0u);
    EXPECT_GE(init_size, needs.output_size);
    EXPECT_EQ(kimage::check_init_size(member, layout, needs, init_size), "");
    EXPECT_TRUE(inflates_in_place(member, p.inflated, layout, init_size));
    EXPECT_NE(kimage::check_init_size(member, layout, needs, init_size - 4096), "");
  }
}

TEST(InplaceDecompression, OutputThatWouldOvertakeTheInputIsCaughtAndCannotBeAvoided) {
  // Every payload but the incompressible one: their output runs far ahead
  // of their input. The moved code lies well above the payload, so only the
  // payload's own bytes are at stake.
  for (const Payload& p : payloads()) {
    if (std::string(p.name) == "random") continue;
    SCOPED_TRACE(p.name);
    const std::vector<uint8_t> member = kimage::gzip_member(p.inflated);
    const kimage::InflateProfile profile = kimage::profile_inflate(member);
    ASSERT_GE(profile.lead, 1 * MiB);
    const kimage::WindowLayout layout = layout_for(member, 32 * MiB);
    const kimage::OutputNeeds needs{p.inflated.size(), 0};
    const uint64_t init_size = kimage::minimal_init_size(profile, layout, needs);
    const uint64_t short_size = init_size - 64 * 1024;

    EXPECT_TRUE(inflates_in_place(member, p.inflated, layout, init_size));
    std::string failure = kimage::check_init_size(member, layout, needs, short_size);
    EXPECT_NE(failure.find("overwrite unread payload"), std::string::npos) << failure;
    EXPECT_FALSE(inflates_in_place(member, p.inflated, layout, short_size));
  }
}

TEST(InplaceDecompression, TheWindowMustHoldTheCodeTheClaimAndTheEntry) {
  const std::vector<uint8_t> random = random_bytes(2 * MiB, 4);
  const std::vector<uint8_t> member = kimage::gzip_member(random);
  const kimage::WindowLayout layout = layout_for(member);
  const kimage::OutputNeeds needs = needs_of(random);
  const uint64_t init_size = kimage::minimal_init_size(kimage::profile_inflate(member), layout, needs);
  const uint64_t copy_base = init_size - layout.memory_size;
  struct Case {
    const char* name;
    kimage::OutputNeeds needs;
    uint64_t init_size;
    const char* failure;
  } cases[] = {
      {"placement writes past the moved code",
       {copy_base + layout.code_offset + 1, needs.output_size},
       init_size,
       "past the moved code"},
      {"the kernel claims more than the window",
       {needs.write_extent, init_size + 2 * MiB},
       init_size,
       "smaller than the kernel's output size"},
      {"smaller than the image itself", needs, layout.memory_size - 4096, "smaller than the image's memory size"},
      {"the move would overwrite the entry", needs, layout.memory_size + layout.payload_offset - 1,
       "would overwrite the entry code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure = kimage::check_init_size(member, layout, c.needs, c.init_size);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

TEST(InplaceDecompression, RefusesWhatIsNoWholeMember) {
  const std::vector<uint8_t> good = kimage::gzip_member(std::vector<uint8_t>(100000, 7));
  std::vector<uint8_t> bad_magic = good;
  bad_magic[1] = 0;
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> corrupt = good;
  corrupt[10] |= 0x06;  // reserved block type
  std::vector<uint8_t> endless_name = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3};
  endless_name.resize(40, 'a');
  for (const auto& member : {bad_magic, cut, corrupt, endless_name})
    EXPECT_THROW(kimage::profile_inflate(member), kimage::InplaceError);
  // A file name is skipped like the image's reader does.
  std::vector<uint8_t> named = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3, 'k', 0};
  named.insert(named.end(), good.begin() + 10, good.end());
  EXPECT_EQ(kimage::profile_inflate(named).inflated_length, 100000u);
}

}  // namespace
