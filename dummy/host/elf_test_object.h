/*
 * Assembles the file front to back in one growing buffer: room for the ELF header, the given
 * sections, the relocation sections, the symbol table, the two string tables and last the section
 * headers. Section headers are collected on the side as each piece is placed, so their order in
 * that list is the section index. The ELF header is filled in at the end, when the place of the
 * section headers is known. Inputs aren't validated, so callers must pass indexes that exist.
 */
#pragma once
// Builds small x86-64 relocatable objects in memory for tests: sections
// with their bytes, symbols, and relocations against them.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace host::test {

// `align` goes only into the section header. The bytes are placed without padding, so the file
// offset need not be a multiple of it.
struct TestSection {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = SHF_ALLOC;
  std::vector<uint8_t> data;  // for SHT_NOBITS only its size counts
  uint64_t align = 1;
};

struct TestSymbol {
  std::string name;
  uint8_t bind = STB_GLOBAL;
  uint8_t type = STT_NOTYPE;
  // Stored as given, so special values such as SHN_UNDEF work too.
  uint16_t shndx = SHN_UNDEF;  // 1 = the first TestSection
  uint64_t value = 0;
};

struct TestRelocation {
  unsigned int section;  // 1 = the first TestSection
  uint64_t offset;
  uint32_t type;
  uint32_t symbol;  // 1 = the first TestSymbol
  int64_t addend;
};

// Section indexes: 0 null, 1..n the given sections, then one ".rela" per
// relocated section, ".symtab", ".strtab", ".shstrtab".
inline std::vector<uint8_t> build_elf_object(const std::vector<TestSection>& sections,
                                             const std::vector<TestSymbol>& symbols,
                                             const std::vector<TestRelocation>& relocations) {
  std::vector<uint8_t> out(sizeof(Elf64_Ehdr), 0);
  // Entry 0 is the null section that ELF requires. The symbol list and both string tables likewise
  // start with an empty entry, which is why the callers' indexes count from 1.
  std::vector<Elf64_Shdr> headers(1, Elf64_Shdr{});
  std::string shstrtab(1, '\0');
  auto add_name = [&shstrtab](const std::string& name) {
    auto at = static_cast<uint32_t>(shstrtab.size());
    shstrtab += name + '\0';
    return at;
  };
  // Pads with zeros up to `align`, copies the bytes and returns their file offset. `align` must
  // not be 0. Growing the buffer may move it, so no pointer into `out` may be kept across a call.
  auto append = [&out](const void* data, std::size_t size, std::size_t align) {
    while (out.size() % align) out.push_back(0);
    std::size_t at = out.size();
    out.resize(at + size);
    // An empty vector may give a null pointer, which memcpy must not get even for size 0.
    if (size) std::memcpy(out.data() + at, data, size);
    return at;
  };

  for (const TestSection& s : sections) {
    Elf64_Shdr h{};
    h.sh_name = add_name(s.name);
    h.sh_type = s.type;
    h.sh_flags = s.flags;
    h.sh_addralign = s.align;
    h.sh_size = s.data.size();
    // A section without file data gets the current end of the file as its offset and adds no
    // bytes, though its header still states the size.
    h.sh_offset = s.type == SHT_NOBITS ? out.size() : append(s.data.data(), s.data.size(), 1);
    headers.push_back(h);
  }
  std::size_t symtab_index = headers.size() + 0;
  std::vector<unsigned int> relocated;
  for (const TestRelocation& r : relocations)
    if (std::find(relocated.begin(), relocated.end(), r.section) == relocated.end()) relocated.push_back(r.section);
  // Relocation headers must link to the symbol table before it is written, so its index is worked
  // out ahead: with two sections and one of them relocated, 3 + 1 = 4.
  symtab_index += relocated.size();

  for (unsigned int target : relocated) {
    std::vector<Elf64_Rela> entries;
    for (const TestRelocation& r : relocations)
      if (r.section == target) entries.push_back({r.offset, ELF64_R_INFO(r.symbol, r.type), r.addend});
    Elf64_Shdr h{};
    // `target` counts from 1 while the vector counts from 0. A relocation for section 0 would
    // index outside it.
    h.sh_name = add_name(".rela" + sections[target - 1].name);
    h.sh_type = SHT_RELA;
    h.sh_flags = SHF_INFO_LINK;
    h.sh_link = static_cast<uint32_t>(symtab_index);
    h.sh_info = target;
    h.sh_entsize = sizeof(Elf64_Rela);
    h.sh_addralign = 8;
    h.sh_size = entries.size() * sizeof(Elf64_Rela);
    h.sh_offset = append(entries.data(), h.sh_size, 8);
    headers.push_back(h);
  }

  std::string strtab(1, '\0');
  std::vector<Elf64_Sym> syms(1, Elf64_Sym{});
  for (const TestSymbol& s : symbols) {
    Elf64_Sym sym{};
    sym.st_name = static_cast<uint32_t>(strtab.size());
    strtab += s.name + '\0';
    sym.st_info = ELF64_ST_INFO(s.bind, s.type);
    sym.st_shndx = s.shndx;
    sym.st_value = s.value;
    syms.push_back(sym);
  }
  Elf64_Shdr symtab{};
  symtab.sh_name = add_name(".symtab");
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_link = static_cast<uint32_t>(symtab_index + 1);
  symtab.sh_info = 1;
  symtab.sh_entsize = sizeof(Elf64_Sym);
  symtab.sh_addralign = 8;
  symtab.sh_size = syms.size() * sizeof(Elf64_Sym);
  symtab.sh_offset = append(syms.data(), symtab.sh_size, 8);
  headers.push_back(symtab);

  Elf64_Shdr strings{};
  strings.sh_name = add_name(".strtab");
  strings.sh_type = SHT_STRTAB;
  strings.sh_addralign = 1;
  strings.sh_size = strtab.size();
  strings.sh_offset = append(strtab.data(), strtab.size(), 1);
  headers.push_back(strings);

  Elf64_Shdr names{};
  // The table's own name has to be added before its size is taken and its bytes are copied, or it
  // would be left out.
  names.sh_name = add_name(".shstrtab");
  names.sh_type = SHT_STRTAB;
  names.sh_addralign = 1;
  names.sh_size = shstrtab.size();
  names.sh_offset = append(shstrtab.data(), shstrtab.size(), 1);
  headers.push_back(names);

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = static_cast<uint16_t>(headers.size());
  header.e_shstrndx = static_cast<uint16_t>(headers.size() - 1);
  header.e_shoff = append(headers.data(), headers.size() * sizeof(Elf64_Shdr), 8);
  // Fills the space reserved at the start, after the last append, so out.data() is final.
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

}  // namespace host::test
