/*
 * Checks how package texts become Module records, and how those records are ordered, cleared of
 * duplicates, written as JSON and read back. Four of the five tests walk a table of literal rows
 * and put the row's input into the failure message, so one broken row can be told from the others.
 * Parsed and read records are compared with operator==, which wants identical texts, while the
 * order has a test of its own, because two records may rank equal and still differ.
 */
#include "inspect/package_record.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "support/json_read.hpp"

namespace malven {
namespace {

TEST(ParseEvr, PackageTextsWithAndWithoutArchitecture) {
  struct Case {
    const char* text;
    const char* name;
    const char* rpm_evr;
  };
  // The first row shows the cut: "shim-x64-15.8-3.x86_64" loses ".x86_64", the name ends at the
  // first minus sign (shim), and the version starts after the second minus sign from the end
  // (15.8-3), so "x64" lands in neither field. The noarch row keeps everything behind its first
  // minus sign, architecture included.
  const Case cases[] = {
      {"shim-x64-15.8-3.x86_64", "shim", "15.8-3"},
      {"grub2-efi-x64-2.06-94.x86_64", "grub2", "2.06-94"},
      {"grub2-efi-x64-1:2.06-94.x86_64", "grub2", "1:2.06-94"},  // the epoch stays in the version
      {"shim-15.8-3.x86_64", "shim", "15.8-3"},
      {"grub2-2.12-28", "grub2", "2.12-28"},
      {"grub2-common-2.12-1.noarch", "grub2", "common-2.12-1.noarch"},
      {"nominus", "nominus", ""},
      {"", "", ""},
      // Ends in x86_64 without the period or the two minus signs expected:
      // read like any other text, never a crash.
      {"x86_64", "x86_64", ""},
      {"foo.x86_64", "foo.x86_64", ""},
      {"foo-1.x86_64", "foo", "1.x86_64"},
      {"foo-1-2x86_64", "foo", "1-2x86_64"},
      {"-1.x86_64", "", "1.x86_64"},
      {"-1-2.x86_64", "", "1-2"},
  };
  for (const auto& c : cases) {
    Module m = packagesystem::parse_evr(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.rpm_evr, c.rpm_evr) << c.text;
  }
}

TEST(ParseEvrVec, SortedWithoutExactDuplicates) {
  struct Case {
    const char* text;
    std::vector<Module> expected;
  };
  // "b-2,,a-1" has three pieces, and the empty middle one becomes a record with two empty fields
  // that sorts first. In "a-1.10,a-1.9" the digits compare as numbers, 9 before 10, where a plain
  // text comparison would put "1.10" first.
  const std::vector<Case> cases = {
      {"a-1,a-1,b-2", {{"a", "1"}, {"b", "2"}}},
      {"", {{"", ""}}},
      {"b-2,,a-1", {{"", ""}, {"a", "1"}, {"b", "2"}}},
      {"shim-x64-15.8-3.x86_64,grub2-efi-x64-2.06-94.x86_64", {{"grub2", "2.06-94"}, {"shim", "15.8-3"}}},
      {"a-1.10,a-1.9", {{"a", "1.9"}, {"a", "1.10"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(packagesystem::parse_evr_vec(c.text), c.expected) << c.text;

  // Equal in the order but different texts: both stay.
  auto kept = packagesystem::parse_evr_vec("a-1.07,a-1.7");
  // Must stop the test on failure, since the next lines index both elements.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0] <=> kept[1], std::weak_ordering::equivalent);
  EXPECT_NE(kept[0], kept[1]);
}

TEST(ModuleOrder, NameByBytesThenVersion) {
  struct Case {
    Module a, b;
    int expected;
  };
  // The first two rows give the smaller name the larger version (9 against 1), so they fail if the
  // version is ever compared before the name.
  const Case cases[] = {
      {{"grub2", "9"}, {"grub2x", "1"}, -1},  // a proper prefix first
      {{"grub2", "9"}, {"shim", "1"}, -1},
      {{"Shim", "1"}, {"grub2", "1"}, -1},  // bytes: upper case first
      {{"grub2", "2.06-94"}, {"grub2", "2.12-1"}, -1},
      {{"grub2", "2.06-94"}, {"grub2", "2.06-94"}, 0},
      {{"grub2", "1.07"}, {"grub2", "1.7"}, 0},
      {{"grub2", "2.06-95"}, {"grub2", "2.06-94"}, 1},
  };
  for (const auto& c : cases) {
    auto o = c.a <=> c.b;
    // A std::weak_ordering compares only with a literal 0, so it is folded into -1, 0 or 1 to
    // match the table's int.
    int got = o < 0 ? -1 : (o > 0 ? 1 : 0);
    EXPECT_EQ(got, c.expected) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(ModuleJson, WrittenAsNameThenVersion) {
  EXPECT_EQ(json::to_compact(module_to_json({"grub2", "2.06-94"})), R"({"name":"grub2","rpm_evr":"2.06-94"})");
  EXPECT_EQ(json::to_compact(module_list_to_json(std::nullopt)), "null");
  EXPECT_EQ(json::to_compact(module_list_to_json(std::vector<Module>{{"a", "1"}, {"b", "2"}})),
            R"([{"name":"a","rpm_evr":"1"},{"name":"b","rpm_evr":"2"}])");
  // An empty list and an absent one stay apart in the JSON: "[]" here, "null" for std::nullopt
  // above.
  EXPECT_EQ(json::to_compact(module_list_to_json(std::vector<Module>{})), "[]");
  EXPECT_EQ((Module{"grub2", "2.06-94"}).debug(), R"(Module { name: "grub2", rpm_evr: "2.06-94" })");
}

TEST(ModuleJson, ReadingAcceptsObjectsAndPairsAndNamesEveryFault) {
  struct Good {
    const char* text;
    std::optional<std::vector<Module>> expected;
  };
  const std::vector<Good> good = {
      {"null", std::nullopt},
      {"[]", std::vector<Module>{}},
      {R"([{"name":"grub2","rpm_evr":"2.06-94"}])", std::vector<Module>{{"grub2", "2.06-94"}}},
      {R"([{"rpm_evr":"1","extra":{"x":[1,2]},"name":"a"}])", std::vector<Module>{{"a", "1"}}},
      {R"([["shim","15.8-3"],{"name":"a","rpm_evr":"1"}])", std::vector<Module>{{"shim", "15.8-3"}, {"a", "1"}}},
  };
  for (const auto& g : good) EXPECT_EQ(read_module_list(json::parse(g.text)), g.expected) << g.text;

  struct Bad {
    const char* text;
    const char* message;  // the start of the error text, before the position
  };
  // Each text stops at the word "column", so the rows pin the line and the wording but not the
  // exact column number.
  const Bad bads[] = {
      {R"([{"name":"a"}])", "missing field `rpm_evr` at line 1 column"},
      {R"([{"rpm_evr":"1"}])", "missing field `name` at line 1 column"},
      {R"([{"name":"a","name":"b","rpm_evr":"1"}])", "duplicate field `name` at line 1 column"},
      {R"([["a"]])", "invalid length 1, expected struct Module with 2 elements at line 1 column"},
      {R"(["a"])", "invalid type: string \"a\", expected struct Module at line 1 column"},
      {R"({"name":"a","rpm_evr":"1"})", "invalid type: map, expected a sequence at line 1 column"},
      {R"([{"name":1,"rpm_evr":"1"}])", "invalid type: integer `1`, expected a string at line 1 column"},
  };
  for (const auto& b : bads) {
    Error e = error_of([&] { (void)read_module_list(json::parse(b.text)); });
    // With start position 0, rfind can match only at the beginning, so a result of 0 means that
    // the error text starts with the message.
    EXPECT_EQ(e.full().rfind(b.message, 0), 0u) << b.text << " -> " << e.full();
  }
}

}  // namespace
}  // namespace malven
