#pragma once
// The information a module file carries about itself: "key=value" strings
// in the section ".modinfo" and the symbol-version table "__versions".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf_object.h"

namespace host {

struct SymbolVersion {
  uint64_t crc;
  std::string name;
  uint64_t file_offset;  // where the entry lies in the file
};

struct ModuleInfo {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  bool has_versions = false;
  std::vector<SymbolVersion> versions;

  // The first value of a key, or none.
  std::optional<std::string> get(const std::string& key) const;
  // Every value of a key, in file order.
  std::vector<std::string> all(const std::string& key) const;
  // The first entry for a symbol, or null; through the index that
  // read_module_info builds, so checking every import stays O(n log n).
  const SymbolVersion* version_of(std::string_view symbol) const;

  // Entry number in `versions` by name, the first of each name.
  std::map<std::string, std::size_t, std::less<>> version_index;
};

// Reads both sections; a missing ".modinfo" or a malformed section is an
// error (with a reason in *error).
std::optional<ModuleInfo> read_module_info(const ElfObject& object, std::string* error);

}  // namespace host
