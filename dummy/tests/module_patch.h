#pragma once
// Single-field edits of a module file, made where the file's own tables say
// the field lies: the scenarios patch the built module with them.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/elf_object.h"
#include "host/module.h"
#include "host/module_info.h"

namespace dummy_test {

// Patches of a module copy. Each takes the bytes and the information read
// from them (with file offsets).
using Patch = std::function<void(std::vector<uint8_t>&, const host::ElfObject&, const host::ModuleInfo&)>;

// The named section's header, changed in the file.
inline Patch section_header(const std::string& name, std::function<void(Elf64_Shdr&, const host::ElfObject&)> change) {
  return [name, change](auto& bytes, const host::ElfObject& object, const auto&) {
    const host::ElfSection* section = object.find_section(name);
    ASSERT_NE(section, nullptr) << name;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    Elf64_Shdr shdr;
    const std::size_t at = header.e_shoff + section->index * sizeof shdr;
    std::memcpy(&shdr, bytes.data() + at, sizeof shdr);
    change(shdr, object);
    std::memcpy(bytes.data() + at, &shdr, sizeof shdr);
  };
}

// The named symbol's table entry, changed in the file (the first symbol of
// that name).
inline Patch symbol(const std::string& name, std::function<void(Elf64_Sym&, const host::ElfObject&)> change) {
  return [name, change](auto& bytes, const host::ElfObject& object, const auto&) {
    const host::ElfSection* symtab = object.find_section(".symtab");
    ASSERT_NE(symtab, nullptr);
    const auto& symbols = object.symbols();
    auto it = std::find_if(symbols.begin(), symbols.end(), [&](const host::ElfSymbol& s) { return s.name == name; });
    ASSERT_NE(it, symbols.end()) << name;
    Elf64_Sym sym;
    const std::size_t at = symtab->offset + static_cast<std::size_t>(it - symbols.begin()) * sizeof sym;
    std::memcpy(&sym, bytes.data() + at, sizeof sym);
    change(sym, object);
    std::memcpy(bytes.data() + at, &sym, sizeof sym);
  };
}

// The first entry of a relocation section that `pick` chooses, changed in
// the file.
inline Patch relocation(const std::string& section, std::function<bool(const Elf64_Rela&, const host::ElfObject&)> pick,
                        std::function<void(Elf64_Rela&, const host::ElfObject&)> change) {
  return [section, pick, change](auto& bytes, const host::ElfObject& object, const auto&) {
    const host::ElfSection* rela = object.find_section(section);
    ASSERT_NE(rela, nullptr) << section;
    for (uint64_t at = rela->offset; at < rela->offset + rela->size; at += sizeof(Elf64_Rela)) {
      Elf64_Rela entry;
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      if (!pick(entry, object)) continue;
      change(entry, object);
      std::memcpy(bytes.data() + at, &entry, sizeof entry);
      return;
    }
    FAIL() << "no entry of " << section << " to change";
  };
}

// The two entries of a relocation section that `first` and `second` pick,
// each moved into the other's place in the table.
inline Patch swap_relocations(const std::string& section,
                              std::function<bool(const Elf64_Rela&, const host::ElfObject&)> first,
                              std::function<bool(const Elf64_Rela&, const host::ElfObject&)> second) {
  return [section, first, second](auto& bytes, const host::ElfObject& object, const auto&) {
    const host::ElfSection* rela = object.find_section(section);
    ASSERT_NE(rela, nullptr) << section;
    uint64_t first_at = 0, second_at = 0;
    for (uint64_t at = rela->offset; at < rela->offset + rela->size; at += sizeof(Elf64_Rela)) {
      Elf64_Rela entry;
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      if (!first_at && first(entry, object)) first_at = at;
      if (!second_at && second(entry, object)) second_at = at;
    }
    ASSERT_TRUE(first_at && second_at) << "no two entries of " << section << " to swap";
    std::swap_ranges(bytes.begin() + first_at, bytes.begin() + first_at + sizeof(Elf64_Rela),
                     bytes.begin() + second_at);
  };
}

// Several patches, in order.
inline Patch all_of(std::vector<Patch> patches) {
  return [patches](auto& bytes, const host::ElfObject& object, const host::ModuleInfo& info) {
    for (const Patch& patch : patches) patch(bytes, object, info);
  };
}

inline unsigned int index_of(const host::ElfObject& object, const std::string& section) {
  const host::ElfSection* found = object.find_section(section);
  EXPECT_NE(found, nullptr) << section;
  return found ? found->index : 0;
}

// The section symbol of the named section.
inline uint32_t section_symbol(const host::ElfObject& object, const std::string& section) {
  const unsigned int index = index_of(object, section);
  const auto& symbols = object.symbols();
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (symbols[i].type == STT_SECTION && symbols[i].shndx == index) return static_cast<uint32_t>(i);
  ADD_FAILURE() << "no section symbol for " << section;
  return 0;
}

// The table entry of the named section's section symbol, changed in the
// file.
inline Patch section_symbol_entry(const std::string& section,
                                  std::function<void(Elf64_Sym&, const host::ElfObject&)> change) {
  return [section, change](auto& bytes, const host::ElfObject& object, const auto&) {
    const host::ElfSection* symtab = object.find_section(".symtab");
    ASSERT_NE(symtab, nullptr);
    Elf64_Sym sym;
    const std::size_t at = symtab->offset + section_symbol(object, section) * sizeof sym;
    std::memcpy(&sym, bytes.data() + at, sizeof sym);
    change(sym, object);
    std::memcpy(bytes.data() + at, &sym, sizeof sym);
  };
}

// Picks a relocation against the named symbol.
inline std::function<bool(const Elf64_Rela&, const host::ElfObject&)> against(const std::string& name) {
  return [name](const Elf64_Rela& entry, const host::ElfObject& object) {
    return object.symbols()[ELF64_R_SYM(entry.r_info)].name == name;
  };
}

// Picks a relocation against something in the code.
inline bool against_code(const Elf64_Rela& entry, const host::ElfObject& object) {
  return object.symbols()[ELF64_R_SYM(entry.r_info)].shndx == index_of(object, ".text");
}

// The variable of the first parameter record (its field at offset 0x18)
// made the record's own field at `offset`.
inline Patch parameter_into_its_record(int64_t offset) {
  return relocation(
      ".rela__param", [](const Elf64_Rela& r, const auto&) { return r.r_offset == offsetof(kernel_param, arg); },
      [offset](Elf64_Rela& r, const host::ElfObject& object) {
        r.r_info = ELF64_R_INFO(section_symbol(object, "__param"), ELF64_R_TYPE(r.r_info));
        r.r_addend = offset;
      });
}

// The file with one patch applied (parsed first, so the patch finds its
// fields).
inline std::vector<uint8_t> patched(std::vector<uint8_t> bytes, const Patch& patch) {
  std::string why;
  auto object = host::ElfObject::parse(bytes, &why);
  EXPECT_TRUE(object) << why;
  auto info = object ? host::read_module_info(*object, &why) : std::nullopt;
  EXPECT_TRUE(info) << why;
  if (object && info) patch(bytes, *object, *info);
  return bytes;
}

}  // namespace dummy_test
