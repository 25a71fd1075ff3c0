/*
 * Runs copy_memory_checked inside one buffer and compares the bytes with memmove's result, the
 * returned pointer with dest, and the fake console's transcript with the expected number of
 * warnings.
 */
#include "checked_copy.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_hardware.h"

namespace {

// The transcript holds the message with two newlines on either side, which the call in
// copy_memory_checked does not pass.
const std::string overlap_warning = "\n\nAvoiding potentially unsafe overlapping memcpy()!\n\n";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct copy_case {
  const char* name;
  size_t src;
  size_t dst;
  size_t n;
  bool warns;
};

TEST(CopyMemoryChecked, MovesAndWarnsOnlyWhenAForwardCopyWouldReadItsOwnOutput) {
  // The limit is strict: a distance of 8 with 16 bytes warns, 16 with 16 does not, and a length of
  // 0 never does.
  const copy_case cases[] = {
      {"sixteen bytes up by eight", 0, 8, 16, true},
      {"up by one", 4, 5, 30, true},
      {"up by exactly the length", 0, 16, 16, false},
      {"down, overlapping", 8, 0, 16, false},
      {"same place", 8, 8, 16, false},
      {"disjoint", 0, 40, 10, false},
      {"empty", 0, 1, 0, false},
  };
  for (const auto& c : cases) {
    // Clears the transcript, so a warning from an earlier row is not counted again.
    fake_hardware_reset();
    std::vector<unsigned char> buffer(64), expected(64);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = expected[i] = static_cast<unsigned char>(i + 1);
    memmove(expected.data() + c.dst, expected.data() + c.src, c.n);
    EXPECT_EQ(copy_memory_checked(buffer.data() + c.dst, buffer.data() + c.src, c.n), buffer.data() + c.dst);
    EXPECT_EQ(buffer, expected) << c.name;
    EXPECT_EQ(occurrences(fake_console_transcript(), overlap_warning), c.warns ? 1u : 0u) << c.name;
  }
}

}  // namespace
