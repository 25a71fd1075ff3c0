#include "support/json_write.hpp"

#include <gtest/gtest.h>

namespace malven::json {
namespace {

// JSON for a terminal: no raw control character, and a JSON reader reads
// the same values.
TEST(JsonForTerminal, Table) {
  struct Case {
    const char* what;
    std::string value;
    std::string expected;  // the compact text for {"v": value}
  };
  const Case cases[] = {
      {"plain text and backslashes", "a\\b \"c\"", R"({"v":"a\\b \"c\""})"},
      {"escape and line feed, escaped by the writer", "\x1b[2J\n", R"({"v":"\u001b[2J\n"})"},
      {"DEL", "a\x7f", R"({"v":"a\u007f"})"},
      {"the C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f", R"({"v":"\u0080\u009b\u009f"})"},
      {"U+00A0 and later stay", "\xc2\xa0\xc3\xa9", "{\"v\":\"\xc2\xa0\xc3\xa9\"}"},
  };
  for (const Case& c : cases) {
    Object o;
    o["v"] = c.value;
    const std::string text = for_terminal(to_compact(o));
    EXPECT_EQ(text, c.expected) << c.what;
    EXPECT_EQ(Object::parse(text)["v"], c.value) << c.what;
  }
}

}  // namespace
}  // namespace malven::json
