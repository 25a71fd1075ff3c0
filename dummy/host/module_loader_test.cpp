// The loader's checks of a module's symbol versions on a large table:
// every import is looked up among the version entries, so a file with tens
// of thousands of each must be checked in O(n log n), not by a walk
// through the table per import.
#include "module_loader.h"

#include <gtest/gtest.h>

#include <string>

#include "error_numbers.h"
#include "exported_symbols.h"
#include "versioned_test_module.h"

namespace host {
namespace {

using test::versioned_module;

TEST(ModuleLoaderChecks, VersionTheImportsOfALargeTable) {
  // 80 000 imports against 80 000 entries: a walk through the table for
  // each import makes 6.4e9 name comparisons.
  std::string why;
  EXPECT_EQ(check_module_image(versioned_module(80000, 80000), "large", true, &why), 0) << why;
  const std::string last = exported_symbols().back().name;
  EXPECT_EQ(check_module_image(versioned_module(80000, 80000, false), "large", true, &why), -EINVAL);
  EXPECT_EQ(why, "many: no symbol version for " + last);
}

}  // namespace
}  // namespace host
