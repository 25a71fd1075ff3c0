#pragma once
// The information a module file carries about itself: "key=value" strings
// in the section ".modinfo" and the symbol-version table "__versions".
#include <cstdint>
#include <optional>
#include <string>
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
  const SymbolVersion* version_of(const std::string& symbol) const;
};

// Reads both sections; a missing ".modinfo" or a malformed section is an
// error (with a reason in *error).
std::optional<ModuleInfo> read_module_info(const ElfObject& object, std::string* error);

}  // namespace host
