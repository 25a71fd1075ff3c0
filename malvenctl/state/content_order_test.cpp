/*
 * Checks how installed content orders against an offer, in one table that covers package lists,
 * plain version texts and records where only one side has a list. The helpers build records with a
 * default timestamp on both sides, so a result can come only from the lists or the texts.
 */
#include "state/content_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace malven {
namespace {

// The default text is the same for both sides. If the comparison fell back to texts, such a pair
// would be equal, so a "less" or "greater" row proves that the lists were used.
ContentMetadata with_list(std::vector<Module> modules, std::string version = "text") {
  return ContentMetadata{Timestamp{}, std::move(version), std::move(modules)};
}

ContentMetadata text_only(std::string version) {
  return ContentMetadata{Timestamp{}, std::move(version), std::nullopt};
}

// Turns the ordering into a word, so that a failed row prints something readable.
const char* name_of(std::weak_ordering o) {
  if (o < 0) return "less";
  if (o > 0) return "greater";
  return "equal";
}

TEST(CanUpgradeTo, PackageListsPositionByPosition) {
  struct Case {
    const char* what;
    ContentMetadata installed;
    ContentMetadata offered;
    const char* expected;
  };
  // The rows with one list missing give that list a version that could mislead: installed a-1
  // against the text a-2 is less, while the unused list entry a 0.1 would have made it greater. In
  // the sorting row b-1,a-2 becomes a-2,b-1, which matches the first two offered packages, and the
  // extra c-1 then makes the offer newer.
  const std::vector<Case> cases = {
      {"a newer first package", with_list({{"a", "1.0"}, {"b", "2.0"}}), with_list({{"a", "1.1"}, {"b", "2.0"}}),
       "less"},
      {"a later position where the installed package is older wins", with_list({{"a", "1.1"}, {"b", "2.0"}}),
       with_list({{"a", "1.0"}, {"b", "2.1"}}), "less"},
      {"only older packages offered", with_list({{"a", "1.1"}, {"b", "2.0"}}), with_list({{"a", "1.0"}, {"b", "2.0"}}),
       "greater"},
      {"a package more on offer", with_list({{"a", "1.0"}}), with_list({{"a", "1.0"}, {"b", "1.0"}}), "less"},
      {"a package fewer on offer", with_list({{"a", "1.0"}, {"b", "1.0"}}), with_list({{"a", "1.0"}}), "greater"},
      {"shorter installed list after a greater position", with_list({{"a", "2.0"}}),
       with_list({{"a", "1.0"}, {"b", "1.0"}}), "less"},
      {"names order first", with_list({{"a", "1.0"}}), with_list({{"b", "1.0"}}), "less"},
      {"names order first, the other way", with_list({{"b", "1.0"}}), with_list({{"a", "9.0"}}), "greater"},
      {"two empty lists", with_list({}), with_list({}), "equal"},
      {"an empty installed list", with_list({}), with_list({{"a", "1"}}), "less"},
      {"version comparison, not text comparison", with_list({{"a", "1.9"}}), with_list({{"a", "1.10"}}), "less"},
      {"equal versions written differently", with_list({{"a", "1.07"}}), with_list({{"a", "1.7"}}), "equal"},
      {"both lists are used even when the texts are equal", with_list({{"a", "1"}}, "same"),
       with_list({{"a", "2"}}, "same"), "less"},
      {"identical texts without lists, not parsed", text_only("b-1,a-2"), text_only("b-1,a-2"), "equal"},
      {"texts parsed as package lists", text_only("grub2-2.06-94"), text_only("grub2-2.12-1"), "less"},
      {"texts parsed and sorted before comparing", text_only("b-1,a-2"), text_only("a-2,b-1,c-1"), "less"},
      {"texts that differ only in package order", text_only("b-1,a-2"), text_only("a-2,b-1"), "equal"},
      {"installed without a list: the offered list is not used", text_only("a-1"), with_list({{"a", "0.1"}}, "a-2"),
       "less"},
      {"offered without a list: the installed list is not used", with_list({{"a", "9"}}, "a-3"), text_only("a-2"),
       "greater"},
      {"one list missing, identical texts", with_list({{"a", "1"}}, "a-1"), text_only("a-1"), "equal"},
      {"rpm package texts with architecture", text_only("grub2-efi-x64-2.06-94.x86_64,shim-x64-15.8-3.x86_64"),
       text_only("grub2-efi-x64-2.06-95.x86_64,shim-x64-15.8-3.x86_64"), "less"},
  };
  for (const auto& c : cases) {
    // Compares the characters, since the two pointers need not be the same for equal words.
    EXPECT_STREQ(name_of(can_upgrade_to(c.installed, c.offered)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace malven
