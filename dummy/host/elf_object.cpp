#include "elf_object.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace host {
namespace {

template <typename T>
T load(const std::vector<uint8_t>& bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// A NUL-terminated string at `offset` inside [table_offset, table_offset + table_size).
std::optional<std::string> string_at(const std::vector<uint8_t>& bytes, uint64_t table_offset, uint64_t table_size,
                                     uint64_t offset) {
  if (offset >= table_size) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(bytes.data() + table_offset + offset);
  const void* end = std::memchr(start, '\0', table_size - offset);
  if (!end) return std::nullopt;
  return std::string(start, static_cast<const char*>(end));
}

// The names of the sections a module's code and data live in: each must
// be loaded.
bool names_loaded_section(const std::string& name) {
  for (const char* base : {".text", ".data", ".rodata", ".bss", ".init.text", ".exit.text", ".init.data"})
    if (name == base || name.starts_with(std::string(base) + ".")) return true;
  return name == ".gnu.linkonce.this_module";
}

}  // namespace

std::optional<ElfObject> ElfObject::parse(std::vector<uint8_t> bytes, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<ElfObject> {
    *error = why;
    return std::nullopt;
  };
  if (bytes.size() < sizeof(Elf64_Ehdr)) return fail("file too short for an ELF header");
  auto header = load<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_ident[EI_VERSION] != EV_CURRENT)
    return fail("not a 64-bit little-endian ELF file");
  if (header.e_type != ET_REL) return fail("not a relocatable object");
  if (header.e_machine != EM_X86_64) return fail("not an x86-64 object");
  if (header.e_shentsize != sizeof(Elf64_Shdr)) return fail("unexpected section header size");
  if (header.e_shnum == 0 || header.e_shnum >= SHN_LORESERVE) return fail("unsupported number of sections");
  if (!fits(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), bytes.size()))
    return fail("section headers outside the file");
  if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) return fail("no section name table");

  ElfObject object;
  std::vector<Elf64_Shdr> raw(header.e_shnum);
  for (unsigned int i = 0; i < header.e_shnum; ++i) {
    raw[i] = load<Elf64_Shdr>(bytes, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr));
    const Elf64_Shdr& s = raw[i];
    if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && !fits(s.sh_offset, s.sh_size, bytes.size()))
      return fail("section " + std::to_string(i) + " outside the file");
    if (s.sh_addralign > 1 && (s.sh_addralign & (s.sh_addralign - 1)) != 0)
      return fail("section " + std::to_string(i) + " has an invalid alignment");
    if (s.sh_addralign > 4096) return fail("section " + std::to_string(i) + " alignment too large");
  }
  const Elf64_Shdr& names = raw[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB) return fail("section name table is not a string table");

  // Every byte of the file belongs to one thing at most: a section whose
  // offset points at the headers or at another section's bytes would be
  // loaded (and run) as something it is not.
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, sizeof(Elf64_Ehdr)},
                                                       {header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)}};
  for (const Elf64_Shdr& s : raw)
    if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && s.sh_size != 0) ranges.emplace_back(s.sh_offset, s.sh_size);
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].second)
      return fail("sections overlap in the file at offset " + std::to_string(ranges[i].first));

  unsigned int symtab_index = 0;
  for (unsigned int i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr& s = raw[i];
    auto name = string_at(bytes, names.sh_offset, names.sh_size, s.sh_name);
    if (!name) return fail("section " + std::to_string(i) + " has an invalid name");
    object.sections_.push_back(
        {i, *name, s.sh_type, s.sh_flags, s.sh_offset, s.sh_size, s.sh_addralign, s.sh_link, s.sh_info});
    if (!(s.sh_flags & SHF_ALLOC) && ((s.sh_flags & (SHF_EXECINSTR | SHF_WRITE)) || names_loaded_section(*name)))
      return fail("section " + *name + " is not allocated");
    if (s.sh_type == SHT_SYMTAB) {
      if (symtab_index) return fail("more than one symbol table");
      symtab_index = i;
    }
  }
  if (!symtab_index) return fail("no symbol table");

  const Elf64_Shdr& symtab = raw[symtab_index];
  if (symtab.sh_entsize != sizeof(Elf64_Sym) || symtab.sh_size % sizeof(Elf64_Sym) != 0)
    return fail("malformed symbol table");
  if (symtab.sh_link == 0 || symtab.sh_link >= header.e_shnum || raw[symtab.sh_link].sh_type != SHT_STRTAB)
    return fail("symbol table without a string table");
  const Elf64_Shdr& strtab = raw[symtab.sh_link];
  uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
  for (uint64_t i = 0; i < count; ++i) {
    auto sym = load<Elf64_Sym>(bytes, symtab.sh_offset + i * sizeof(Elf64_Sym));
    auto name = string_at(bytes, strtab.sh_offset, strtab.sh_size, sym.st_name);
    if (!name) return fail("symbol " + std::to_string(i) + " has an invalid name");
    bool special = sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_COMMON;
    if (!special && sym.st_shndx >= header.e_shnum)
      return fail("symbol " + *name + " refers to a section that does not exist");
    // Code runs only from allocated, executable sections.
    if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC &&
        (special || (raw[sym.st_shndx].sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR)) &&
        sym.st_shndx != SHN_UNDEF)
      return fail("function " + *name + " lies outside executable code");
    object.symbols_.push_back({*name, strtab.sh_offset + sym.st_name, static_cast<uint8_t>(ELF64_ST_BIND(sym.st_info)),
                               static_cast<uint8_t>(ELF64_ST_TYPE(sym.st_info)), sym.st_shndx, sym.st_value,
                               sym.st_size});
  }

  object.relocations_.resize(header.e_shnum);
  for (unsigned int i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr& s = raw[i];
    if (s.sh_type == SHT_REL) return fail("relocations without addends are not supported");
    if (s.sh_type != SHT_RELA) continue;
    if (s.sh_entsize != sizeof(Elf64_Rela) || s.sh_size % sizeof(Elf64_Rela) != 0)
      return fail("malformed relocation section " + object.sections_[i].name);
    if (s.sh_link != symtab_index) return fail("relocation section not tied to the symbol table");
    if (s.sh_info == 0 || s.sh_info >= header.e_shnum)
      return fail("relocation section for a section that does not exist");
    for (uint64_t off = 0; off < s.sh_size; off += sizeof(Elf64_Rela)) {
      auto rela = load<Elf64_Rela>(bytes, s.sh_offset + off);
      uint32_t symbol = static_cast<uint32_t>(ELF64_R_SYM(rela.r_info));
      if (symbol >= count) return fail("relocation names a symbol that does not exist");
      object.relocations_[i].push_back(
          {rela.r_offset, static_cast<uint32_t>(ELF64_R_TYPE(rela.r_info)), symbol, rela.r_addend});
    }
  }
  object.bytes_ = std::move(bytes);
  return object;
}

const ElfSection* ElfObject::find_section(const std::string& name) const {
  for (const ElfSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::span<const uint8_t> ElfObject::section_data(const ElfSection& section) const {
  if (section.type == SHT_NOBITS || section.type == SHT_NULL) return {};
  return {bytes_.data() + section.offset, section.size};
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace host
