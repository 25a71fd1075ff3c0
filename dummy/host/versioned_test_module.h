#pragma once
// Builds, in memory, a module file whose symbol-version table and imports
// are as large as a test or benchmark asks: module information ("name",
// "vermagic"), a version table and undefined symbols, no code. What the
// loader's checks of versions cost grows with it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "elf_test_object.h"
#include "exported_symbols.h"
#include "module.h"

namespace host::test {

inline std::vector<uint8_t> version_entry(uint64_t crc, const std::string& name) {
  modversion_info entry{};
  entry.crc = crc;
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name - 1));
  std::vector<uint8_t> bytes(sizeof entry);
  std::memcpy(bytes.data(), &entry, sizeof entry);
  return bytes;
}

// A module named "many" with `imports` imports, each of an interface the
// layer offers, and a version table of `versions` entries: "module_layout",
// then entries for names the layer does not offer (each as long as an
// offered one, so telling them apart takes reading them), and the offered
// interfaces last, where a walk from the start finds them only after all
// the others. Without `version_last`, the last offered interface has no
// entry.
inline std::vector<uint8_t> versioned_module(std::size_t imports, std::size_t versions, bool version_last = true) {
  const std::vector<ExportedSymbol>& offered = exported_symbols();
  const std::string info = std::string("name=many") + '\0' + "vermagic=" + vermagic() + '\0';
  std::vector<uint8_t> table = version_entry(module_layout_crc(), module_layout_symbol);
  const std::size_t named = version_last ? offered.size() : offered.size() - 1;
  for (std::size_t i = 1; i + named < versions; ++i) {
    std::string other = offered[i % offered.size()].name;
    other.back() = other.back() == 'X' ? 'Y' : 'X';
    const std::vector<uint8_t> entry = version_entry(i, other);
    table.insert(table.end(), entry.begin(), entry.end());
  }
  for (std::size_t i = 0; i < named; ++i) {
    const std::vector<uint8_t> entry = version_entry(offered[i].crc, offered[i].name);
    table.insert(table.end(), entry.begin(), entry.end());
  }
  std::vector<TestSymbol> symbols;
  for (std::size_t i = 0; i < imports; ++i)
    symbols.push_back({offered[(imports - 1 - i) % offered.size()].name, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  return build_elf_object({{".modinfo", SHT_PROGBITS, SHF_ALLOC, std::vector<uint8_t>(info.begin(), info.end()), 1},
                           {"__versions", SHT_PROGBITS, SHF_ALLOC, table, 8}},
                          symbols, {});
}

}  // namespace host::test
