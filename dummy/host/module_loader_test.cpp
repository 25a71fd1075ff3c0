// The loader's checks of a module's symbol versions on a large table:
// every import is looked up among the version entries, so a file with tens
// of thousands of each must be checked in O(n log n), not by a walk
// through the table per import.
#include "module_loader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "exported_symbols.h"
#include "module.h"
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

// `records` parameter records that all name one string of 100 000 bytes.
std::vector<uint8_t> module_with_parameters(std::size_t records) {
  const std::string info = std::string("name=many") + '\0' + "vermagic=" + vermagic() + '\0';
  std::vector<uint8_t> versions = test::version_entry(module_layout_crc(), module_layout_symbol);
  const std::vector<uint8_t> ops = test::version_entry(find_exported_symbol("param_ops_int")->crc, "param_ops_int");
  versions.insert(versions.end(), ops.begin(), ops.end());
  std::vector<uint8_t> name(100000, 'p');
  name.push_back(0);
  enum : uint32_t { sym_name = 1, sym_ops, sym_value };
  std::vector<test::TestRelocation> relocations;
  for (std::size_t i = 0; i < records; ++i) {
    const uint64_t record = i * sizeof(kernel_param);
    relocations.push_back({3, record + offsetof(kernel_param, name), R_X86_64_64, sym_name, 0});
    relocations.push_back({3, record + offsetof(kernel_param, ops), R_X86_64_64, sym_ops, 0});
    relocations.push_back({3, record + offsetof(kernel_param, arg), R_X86_64_64, sym_value, 0});
  }
  return test::build_elf_object(
      {{".rodata", SHT_PROGBITS, SHF_ALLOC, name, 1},
       {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(4, 0), 4},
       {"__param", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(records * sizeof(kernel_param), 0), 8},
       {".modinfo", SHT_PROGBITS, SHF_ALLOC, std::vector<uint8_t>(info.begin(), info.end()), 1},
       {"__versions", SHT_PROGBITS, SHF_ALLOC, versions, 8}},
      {{"name", STB_LOCAL, STT_OBJECT, 1, 0},
       {"param_ops_int", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0},
       {"value", STB_LOCAL, STT_OBJECT, 2, 0}},
      relocations);
}

// Each record's name was read whole however many records shared it: 200
// records of one 100 000-byte name read 20 MB from a module of 100 KB, and
// the reading grew with the product of the two.
TEST(ModuleLoaderChecks, BoundWhatReadingParameterNamesCosts) {
  std::string why;
  EXPECT_EQ(check_module_image(module_with_parameters(1), "one", true, &why), 0) << why;
  EXPECT_EQ(check_module_image(module_with_parameters(200), "many", true, &why), -ENOEXEC);
  EXPECT_EQ(why, "many: names of the parameter records longer together than the module");
}

}  // namespace
}  // namespace host
