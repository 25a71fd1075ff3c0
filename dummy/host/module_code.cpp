#include "module_code.h"

#include <elf.h>

#include <cstdint>
#include <string_view>

namespace host {
namespace {

// Sections the loader reads for its checks only: they hold no code.
bool is_code_section(const ElfSection& section) {
  return (section.flags & SHF_ALLOC) && section.name != ".modinfo" && section.name != "__versions";
}

// Each field with its length, so no two field sequences share a text.
void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

void put(std::string& out, uint64_t number) { put(out, std::to_string(number)); }

// A symbol by what it means rather than by its index: its name, kind,
// binding, value, and the section it lies in by name (or the special
// section number: undefined, absolute, common).
void put_symbol(std::string& out, const ElfObject& object, const ElfSymbol& symbol) {
  put(out, symbol.name);
  put(out, symbol.type);
  put(out, symbol.bind);
  put(out, symbol.value);
  if (symbol.shndx != SHN_UNDEF && symbol.shndx < SHN_LORESERVE && symbol.shndx < object.sections().size()) {
    put(out, "section");
    put(out, object.sections()[symbol.shndx].name);
  } else {
    put(out, "special");
    put(out, symbol.shndx);
  }
}

}  // namespace

std::string module_code(const ElfObject& object) {
  std::string out;
  const auto& sections = object.sections();
  for (const ElfSection& section : sections) {
    if (!is_code_section(section)) continue;
    put(out, "section");
    put(out, section.name);
    put(out, section.type);
    put(out, section.flags);
    put(out, section.addralign);
    put(out, section.size);
    const auto bytes = object.section_data(section);
    put(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  for (const ElfSection& rela : sections) {
    if (rela.type != SHT_RELA || rela.info >= sections.size() || !is_code_section(sections[rela.info])) continue;
    put(out, "relocations");
    put(out, sections[rela.info].name);
    for (const ElfRelocation& r : object.relocations(rela)) {
      put(out, r.offset);
      put(out, r.type);
      put(out, static_cast<uint64_t>(r.addend));
      put_symbol(out, object, object.symbols()[r.symbol]);
    }
  }
  for (const ElfSymbol& symbol : object.symbols()) {
    if (symbol.bind != STB_GLOBAL && symbol.bind != STB_WEAK) continue;
    put(out, "global");
    put_symbol(out, object, symbol);
  }
  return out;
}

}  // namespace host
