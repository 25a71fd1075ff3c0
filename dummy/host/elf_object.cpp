#include "elf_object.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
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

// What reading the names of sections and symbols may cost: together no
// more bytes than the file holds. Names may share bytes of a string table
// (each entry gives only an offset), so without a bound a small file whose
// entries all name one long string would be read, and copied, once per
// entry: quadratic in the file's size.
struct NameBudget {
  uint64_t left;
  bool exceeded = false;
};

// A NUL-terminated string at `offset` inside [table_offset, table_offset + table_size),
// taken from the budget.
std::optional<std::string> string_at(const std::vector<uint8_t>& bytes, uint64_t table_offset, uint64_t table_size,
                                     uint64_t offset, NameBudget* budget) {
  if (offset >= table_size) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(bytes.data() + table_offset + offset);
  const uint64_t room = table_size - offset;
  const uint64_t window = std::min(room, budget->left);
  const void* end = std::memchr(start, '\0', window);
  if (!end) {
    budget->exceeded = window < room;
    return std::nullopt;
  }
  const auto length = static_cast<uint64_t>(static_cast<const char*>(end) - start);
  budget->left -= length + 1;
  return std::string(start, length);
}

// `name` is `base` or one of its subsections (base + "." + anything).
bool named(const std::string& name, std::initializer_list<const char*> bases) {
  for (const char* base : bases)
    if (name == base || name.starts_with(std::string(base) + ".")) return true;
  return false;
}

// The sections a module's code and data live in, by name: each must be
// loaded, with the type and flags its contents need.
bool names_code(const std::string& name) { return named(name, {".text", ".init.text", ".exit.text"}); }
bool names_data(const std::string& name) { return named(name, {".data", ".bss", ".init.data"}); }
// Constants that hold addresses are written only while relocated.
bool names_written_data(const std::string& name) { return names_data(name) && !named(name, {".data.rel.ro"}); }
bool names_loaded_section(const std::string& name) {
  return names_code(name) || names_data(name) || named(name, {".rodata", ".gnu.linkonce.this_module"});
}
// Everything loaded but zero-initialised data comes with its bytes.
bool names_initialised_section(const std::string& name) { return names_loaded_section(name) && !named(name, {".bss"}); }
// Relocation sections are named ".rela" (or ".rel") followed by the name of
// the section they apply to.
bool names_relocations(const std::string& name) { return name.starts_with(".rel"); }

// Section types that hold bytes a module can load (gABI, "Sections",
// sh_type; SHT_X86_64_UNWIND from the x86-64 psABI).
bool loadable_type(uint32_t type) {
  switch (type) {
    case SHT_PROGBITS:
    case SHT_NOBITS:
    case SHT_NOTE:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_X86_64_UNWIND: return true;
    default: return false;
  }
}

// Why a section cannot be what its flags and name say it holds, or empty.
std::string unfit_section(const Elf64_Shdr& s, const std::string& name) {
  if (!(s.sh_flags & SHF_ALLOC) && ((s.sh_flags & (SHF_EXECINSTR | SHF_WRITE)) || names_loaded_section(name)))
    return "section " + name + " is not allocated";
  if ((s.sh_flags & SHF_ALLOC) && !loadable_type(s.sh_type))
    return "section " + name + " of type " + std::to_string(s.sh_type) + " cannot be loaded";
  // Code and initialised data zero-filled (or not loaded at all) would run
  // or be read as something other than the file holds.
  if (((s.sh_flags & SHF_EXECINSTR) || names_initialised_section(name)) && s.sh_type != SHT_PROGBITS)
    return "section " + name + " must hold its bytes in the file (type " + std::to_string(s.sh_type) + ")";
  if (names_code(name) && !(s.sh_flags & SHF_EXECINSTR)) return "section " + name + " is not executable";
  if (names_written_data(name) && !(s.sh_flags & SHF_WRITE)) return "section " + name + " is not writable";
  if (names_relocations(name) && s.sh_type != SHT_RELA && s.sh_type != SHT_REL)
    return "section " + name + " is named for relocations but is of type " + std::to_string(s.sh_type);
  return "";
}

// Where a binding can place a section's contents: allocated and not empty.
bool placed(const Elf64_Shdr& s) { return (s.sh_flags & SHF_ALLOC) && s.sh_size != 0; }

bool special_section_index(uint16_t shndx) { return shndx == SHN_UNDEF || shndx == SHN_ABS || shndx == SHN_COMMON; }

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
  // Section header 0 stands for "no section" (SHN_UNDEF) and is all zero;
  // the extended numbering that would give its fields a use is refused
  // above. Any other content would make the entry look like a section
  // (a second symbol table, say) that the loader does not take as one.
  const Elf64_Shdr null_entry{};
  if (std::memcmp(&raw[0], &null_entry, sizeof null_entry) != 0) return fail("section header 0 is not the null entry");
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

  NameBudget budget{bytes.size()};
  const std::string names_too_long = "names of sections and symbols longer together than the file";
  unsigned int symtab_index = 0;
  for (unsigned int i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr& s = raw[i];
    auto name = string_at(bytes, names.sh_offset, names.sh_size, s.sh_name, &budget);
    if (budget.exceeded) return fail(names_too_long);
    if (!name) return fail("section " + std::to_string(i) + " has an invalid name");
    object.sections_.push_back(
        {i, *name, s.sh_type, s.sh_flags, s.sh_offset, s.sh_size, s.sh_addralign, s.sh_link, s.sh_info});
    if (i != 0) {
      std::string unfit = unfit_section(s, *name);
      if (!unfit.empty()) return fail(unfit);
    }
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
    auto name = string_at(bytes, strtab.sh_offset, strtab.sh_size, sym.st_name, &budget);
    if (budget.exceeded) return fail(names_too_long);
    if (!name) return fail("symbol " + std::to_string(i) + " has an invalid name");
    // Only these bindings say how a symbol is seen (gABI, "Symbol Table",
    // STB_*); any other would be taken for one of them by the loader and
    // the binding alike, and read as something the file does not say.
    const unsigned int bind = ELF64_ST_BIND(sym.st_info);
    if (bind != STB_LOCAL && bind != STB_GLOBAL && bind != STB_WEAK)
      return fail("symbol " + (name->empty() ? std::to_string(i) : *name) + " has binding " + std::to_string(bind) +
                  ", neither local, global nor weak");
    bool special = special_section_index(sym.st_shndx);
    if (!special && sym.st_shndx >= header.e_shnum)
      return fail("symbol " + *name + " refers to a section that does not exist");
    if (!special) {
      // A symbol lies inside its section (gABI, "Symbol Values": in a
      // relocatable file st_value is an offset into the section); a
      // function starts on a byte of it.
      const Elf64_Shdr& home = raw[sym.st_shndx];
      const std::string& home_name = object.sections_[sym.st_shndx].name;
      if (home.sh_type == SHT_NULL)
        return fail("symbol " + *name + " lies in section " + std::to_string(sym.st_shndx) + ", which is not in use");
      if (sym.st_value > home.sh_size || sym.st_size > home.sh_size - sym.st_value ||
          (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value == home.sh_size))
        return fail("symbol " + (name->empty() ? home_name : *name) + " lies outside its section " + home_name);
    }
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
    const std::string& rela_name = object.sections_[i].name;
    if (s.sh_entsize != sizeof(Elf64_Rela) || s.sh_size % sizeof(Elf64_Rela) != 0)
      return fail("malformed relocation section " + rela_name);
    // A linker writes no relocation section without entries: one that
    // holds none has lost them.
    if (s.sh_size == 0) return fail("relocation section " + rela_name + " holds no relocations");
    if (s.sh_link != symtab_index) return fail("relocation section not tied to the symbol table");
    if (s.sh_info == 0 || s.sh_info >= header.e_shnum)
      return fail("relocation section for a section that does not exist");
    const Elf64_Shdr& target = raw[s.sh_info];
    const std::string& target_name = object.sections_[s.sh_info].name;
    // Its name and sh_info must agree on the section it applies to: else
    // the relocations of code could go to a section that is never loaded,
    // and the code would run unrelocated.
    if (rela_name != ".rela" + target_name)
      return fail("relocation section " + rela_name + " applies to section " + target_name);
    if (!loadable_type(target.sh_type) || target.sh_type == SHT_NOBITS)
      return fail("relocation section " + rela_name + " applies to section " + target_name +
                  ", which holds no bytes to relocate");
    for (uint64_t off = 0; off < s.sh_size; off += sizeof(Elf64_Rela)) {
      auto rela = load<Elf64_Rela>(bytes, s.sh_offset + off);
      uint32_t symbol = static_cast<uint32_t>(ELF64_R_SYM(rela.r_info));
      if (symbol >= count) return fail("relocation names a symbol that does not exist");
      // r_offset is the place's offset in the target section (gABI,
      // "Relocation"); the binding checks each field's whole width.
      if (rela.r_offset >= target.sh_size)
        return fail("relocation at offset " + std::to_string(rela.r_offset) + " lies outside section " + target_name);
      // What a loaded section refers to must be loaded too (or be an
      // import or an absolute value): else it gets the address 0.
      const ElfSymbol& named_symbol = object.symbols_[symbol];
      // Only a named undefined symbol is an import: the null symbol 0 and
      // an undefined one without a name (a section symbol whose section
      // was taken away) stand for nothing the layer can offer.
      if (placed(target) && named_symbol.shndx == SHN_UNDEF && named_symbol.name.empty())
        return fail("relocation in " + target_name + " at offset " + std::to_string(rela.r_offset) +
                    " against symbol " + std::to_string(symbol) + ", which is undefined and has no name");
      if ((target.sh_flags & SHF_ALLOC) && !special_section_index(named_symbol.shndx) &&
          !placed(raw[named_symbol.shndx])) {
        const std::string what =
            named_symbol.name.empty() ? object.sections_[named_symbol.shndx].name : named_symbol.name;
        return fail("relocation in " + target_name + " against " + what + ", which is not loaded");
      }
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
