/*
 * Reads an ELF file's headers again and compares them with the image bound from it, giving the
 * first difference as text or an empty string. view_of gathers sections and symbols, then
 * declared_relocations works out how many relocations each section should get and which bytes they
 * write. With these, compare_section checks placement, rights and contents, compare_symbols the
 * global symbols, and compare_parameters the bound parameter records. The order matters: the later
 * steps use indices and sizes that the earlier ones have checked.
 */
#include "image_fidelity.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "module.h"
#include "module_binding.h"

namespace host {
namespace {

// Testing the offset first keeps total - offset from wrapping, where offset + size could wrap and
// pass. With a total of 100, offset 90 and size 20 fail, as only 10 bytes remain.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

template <typename T>
std::optional<T> read(std::span<const uint8_t> file, uint64_t offset) {
  if (!fits(offset, sizeof(T), file.size())) return std::nullopt;
  T value;
  // Copied rather than cast, since an offset taken from the file need not be aligned for T.
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// A bad table or offset gives the same empty string as an empty name. A last string without a
// terminator ends where the table ends.
std::string string_at(std::span<const uint8_t> file, const Elf64_Shdr& table, uint32_t offset) {
  if (!fits(table.sh_offset, table.sh_size, file.size()) || offset >= table.sh_size) return "";
  const char* start = reinterpret_cast<const char*>(file.data() + table.sh_offset + offset);
  return std::string(start, strnlen(start, table.sh_size - offset));
}

// The file's tables as its headers give them.
struct FileView {
  std::vector<Elf64_Shdr> sections;
  std::vector<std::string> section_names;
  std::vector<Elf64_Sym> symbols;
  std::vector<std::string> symbol_names;

  // A section that holds code or data: in use (gABI: SHT_NULL marks an
  // inactive header), allocated and not empty.
  bool holds_contents(uint64_t index) const {
    // Reserved indices such as SHN_ABS normally lie beyond the section count, so symbols that use
    // them count as having no contents.
    if (index == SHN_UNDEF || index >= sections.size()) return false;
    const Elf64_Shdr& s = sections[index];
    return s.sh_type != SHT_NULL && (s.sh_flags & SHF_ALLOC) && s.sh_size != 0;
  }
  // The name counts as well as the type, so a section called ".rel..." is read as relocations
  // whatever its type says. The index must be below the section count.
  bool names_relocations(unsigned int index) const {
    const Elf64_Shdr& s = sections[index];
    return s.sh_type == SHT_RELA || s.sh_type == SHT_REL || section_names[index].starts_with(".rel");
  }
  std::string symbol_label(const Elf64_Sym& symbol, const std::string& name) const {
    if (!name.empty() || symbol.st_shndx >= sections.size()) return name;
    // Section symbols usually have no name of their own, so a message names their section instead.
    return section_names[symbol.st_shndx];
  }
};

std::optional<FileView> view_of(std::span<const uint8_t> file, std::string* why) {
  auto header = read<Elf64_Ehdr>(file, 0);
  // The headers are read at a fixed stride, so the entry size must match. A file without sections
  // fails here too, as no index is below 0.
  if (!header || header->e_shentsize != sizeof(Elf64_Shdr) || header->e_shstrndx >= header->e_shnum) {
    *why = "the file's header cannot be read";
    return std::nullopt;
  }
  FileView view;
  for (unsigned int i = 0; i < header->e_shnum; ++i) {
    auto s = read<Elf64_Shdr>(file, header->e_shoff + uint64_t{i} * sizeof(Elf64_Shdr));
    if (!s) {
      *why = "section header " + std::to_string(i) + " lies outside the file";
      return std::nullopt;
    }
    view.sections.push_back(*s);
  }
  // Names can be looked up only after all headers are read, because the table that holds them may
  // come after the sections it names.
  const Elf64_Shdr& names = view.sections[header->e_shstrndx];
  const Elf64_Shdr* symtab = nullptr;
  for (const Elf64_Shdr& s : view.sections) {
    view.section_names.push_back(string_at(file, names, s.sh_name));
    if (s.sh_type == SHT_SYMTAB && !symtab) symtab = &s;
  }
  if (!symtab || symtab->sh_link >= view.sections.size()) {
    *why = "the file has no symbol table";
    return std::nullopt;
  }
  const Elf64_Shdr& strings = view.sections[symtab->sh_link];
  // A partial entry at the end of the symbol table is ignored.
  for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab->sh_size; at += sizeof(Elf64_Sym)) {
    auto symbol = read<Elf64_Sym>(file, symtab->sh_offset + at);
    if (!symbol) {
      *why = "the symbol table lies outside the file";
      return std::nullopt;
    }
    view.symbols.push_back(*symbol);
    // Symbols and names grow together, so one index serves both vectors.
    view.symbol_names.push_back(string_at(file, strings, symbol->st_name));
  }
  return view;
}

// Per section: the relocations the file declares for it and the bytes they
// write.
struct Declared {
  std::vector<std::size_t> relocations;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> written;  // [start, end) of each field
  // Kept aside rather than returned at once, so that a difference in a placed section is reported
  // before it.
  std::string unresolvable;  // the first relocation naming what the image cannot hold
};

std::optional<Declared> declared_relocations(std::span<const uint8_t> file, const FileView& view, std::string* why) {
  const std::size_t count = view.sections.size();
  Declared declared;
  declared.relocations.assign(count, 0);
  declared.written.resize(count);

  for (unsigned int i = 0; i < count; ++i) {
    if (!view.names_relocations(i)) continue;
    const Elf64_Shdr& rela = view.sections[i];
    const std::string& name = view.section_names[i];
    // By its name, the section it applies to (".rela" + that name).
    if (name.starts_with(".rela")) {
      // For example ".rela.text" gives ".text".
      const std::string named = name.substr(5);
      for (unsigned int j = 0; j < count; ++j) {
        // The check goes by name, not index: where several sections share the name, sh_info may
        // give any of them. An sh_info beyond the section count is refused before it is used as an
        // index.
        if (view.holds_contents(j) && view.section_names[j] == named &&
            (rela.sh_info >= count || view.section_names[rela.sh_info] != named)) {
          *why = "relocations named for " + named + " apply to section " +
                 (rela.sh_info < count ? view.section_names[rela.sh_info] : std::to_string(rela.sh_info));
          return std::nullopt;
        }
      }
    }
    // Relocations of sections that are not loaded, such as debug data, have no place in the image
    // and are not counted. The name check must come first: a ".rela.text" whose sh_info is 0 would
    // otherwise be dropped here without a word.
    if (!view.holds_contents(rela.sh_info)) continue;
    const unsigned int target = rela.sh_info;
    const Elf64_Shdr& section = view.sections[target];
    if (rela.sh_size % sizeof(Elf64_Rela) != 0) {
      *why = "relocation section " + name + " ends in a partial entry";
      return std::nullopt;
    }
    for (uint64_t at = 0; at < rela.sh_size; at += sizeof(Elf64_Rela)) {
      auto entry = read<Elf64_Rela>(file, rela.sh_offset + at);
      if (!entry) {
        *why = "relocation section " + name + " lies outside the file";
        return std::nullopt;
      }
      // Counted before the field's offset is looked at, so an entry whose offset lies past the
      // section still adds to the total that compare_section expects.
      ++declared.relocations[target];
      const uint64_t symbol = ELF64_R_SYM(entry->r_info);
      if (symbol >= view.symbols.size()) {
        *why = "a relocation of " + view.section_names[target] + " names no symbol";
        return std::nullopt;
      }
      const Elf64_Sym& sym = view.symbols[symbol];
      // Undefined and absolute symbols need no section; one defined in a section must have that
      // section loaded.
      if (sym.st_shndx != SHN_UNDEF && sym.st_shndx != SHN_ABS && !view.holds_contents(sym.st_shndx) &&
          declared.unresolvable.empty())
        declared.unresolvable = "a relocation of " + view.section_names[target] + " names " +
                                view.symbol_label(sym, view.symbol_names[symbol]) + ", which has no place in the image";
      // An import is an undefined symbol with a name: symbol 0 or an
      // unnamed undefined one would resolve to the address 0.
      if (sym.st_shndx == SHN_UNDEF && view.symbol_names[symbol].empty() && declared.unresolvable.empty())
        declared.unresolvable = "a relocation of " + view.section_names[target] + " names symbol " +
                                std::to_string(symbol) + ", which is undefined and has no name";
      const uint64_t width = relocation_field_width(static_cast<uint32_t>(ELF64_R_TYPE(entry->r_info)));
      // A field that runs over the section's end is cut there: in a section of 16 bytes, offset 12
      // with width 8 gives [12, 16). An offset past the end writes nothing that could be compared.
      if (entry->r_offset < section.sh_size)
        declared.written[target].emplace_back(entry->r_offset,
                                              entry->r_offset + std::min(width, section.sh_size - entry->r_offset));
    }
  }
  // compare_section walks each list once from front to back, so the fields must be in order of
  // their start.
  for (auto& fields : declared.written) std::sort(fields.begin(), fields.end());
  return declared;
}

// Needs placed.index to name a section that holds contents, which the caller checks first. The
// equal sizes established here let the byte comparison below use the file's size for both sides.
std::string compare_section(std::span<const uint8_t> file, const FileView& view, const Declared& declared,
                            const ModuleImage& image, const ModuleImage::Section& placed) {
  const Elf64_Shdr& s = view.sections[placed.index];
  const std::string name = "section " + view.section_names[placed.index];
  if (placed.size != s.sh_size)
    return name + " is placed with " + std::to_string(placed.size) + " bytes, the file gives " +
           std::to_string(s.sh_size);
  if (s.sh_addralign > 1 && placed.address % s.sh_addralign != 0) return name + " is placed misaligned";
  const auto* at = reinterpret_cast<const uint8_t*>(placed.address);
  // Executable must agree in both directions, while writable is refused only when the file does
  // not ask for it: a section the file calls writable may be read-only in the image.
  if (image.executable(at) != ((s.sh_flags & SHF_EXECINSTR) != 0))
    return name + (image.executable(at) ? " is executable in the image only" : " is not executable in the image");
  if (image.writable(at, placed.size) && !(s.sh_flags & SHF_WRITE)) return name + " is writable in the image only";
  if (placed.relocations != declared.relocations[placed.index])
    return name + " had " + std::to_string(placed.relocations) + " relocations applied, the file declares " +
           std::to_string(declared.relocations[placed.index]);
  // Zero-initialised data comes from fresh memory; what the file holds
  // (no more than the file's size) must be in the image as it is, apart
  // from the fields the relocations write.
  if (s.sh_type == SHT_NOBITS) return "";
  if (!fits(s.sh_offset, s.sh_size, file.size())) return name + " lies outside the file";
  const uint8_t* expected = file.data() + s.sh_offset;
  // First byte not yet compared or skipped.
  uint64_t from = 0;
  auto compare_up_to = [&](uint64_t to) -> std::string {
    for (; from < to; ++from)
      if (at[from] != expected[from]) return name + " differs from the file at offset " + std::to_string(from);
    return "";
  };
  // Compares the gaps between relocated fields. With fields [4, 8) and [8, 12) in 16 bytes, bytes
  // 0 to 3 are compared, then 12 to 15 by the last call. Fields may overlap: the maximum keeps the
  // position from moving back into bytes already skipped.
  for (const auto& [start, end] : declared.written[placed.index]) {
    std::string difference = compare_up_to(std::max(from, start));
    if (!difference.empty()) return difference;
    from = std::max(from, end);
  }
  return compare_up_to(s.sh_size);
}

// Works from the file's symbols to the image, so each one checked must be found at its section's
// address plus its value. Returns the first mismatch, or an empty string.
std::string compare_symbols(const FileView& view, const ModuleImage& image) {
  std::map<unsigned int, uintptr_t> section_address;  // by index in the file
  for (const ModuleImage::Section& placed : image.sections()) section_address.emplace(placed.index, placed.address);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < view.symbols.size(); ++i) {
    const Elf64_Sym& sym = view.symbols[i];
    const std::string& name = view.symbol_names[i];
    const uint8_t bind = ELF64_ST_BIND(sym.st_info);
    // Local symbols are not compared, nor are those without a name.
    if ((bind != STB_GLOBAL && bind != STB_WEAK) || name.empty()) continue;
    const bool entry_point = name == "init_module" || name == "cleanup_module";
    // Imports, absolute symbols and symbols of empty or unloaded sections have no address to
    // compare. Only an entry point may not be among them, since it has to be code of this module.
    if (!view.holds_contents(sym.st_shndx)) {
      if (entry_point) return "entry point " + name + " has no place in the image";
      continue;
    }
    const Elf64_Shdr& s = view.sections[sym.st_shndx];
    // The value is tested first so that the subtraction cannot wrap. In a section of 16 bytes a
    // data symbol of value 16 and size 0 is allowed, as an end marker, but a function there would
    // have no code.
    if (sym.st_value > s.sh_size || sym.st_size > s.sh_size - sym.st_value ||
        (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value == s.sh_size))
      return "symbol " + name + " lies outside its section " + view.section_names[sym.st_shndx];
    // Comes after the range check, so a repeated name is still held to its own section's bounds.
    if (!seen.insert(name).second) continue;  // the image gives the first of a name
    auto home = section_address.find(sym.st_shndx);
    if (home == section_address.end()) return "symbol " + name + " lies in a section the image lacks";
    void* expected = reinterpret_cast<char*>(home->second) + sym.st_value;
    if (image.symbol_address(name) != expected) return "symbol " + name + " is not at its place in the image";
    // Tested at the expected address, which the line above has shown to be the one the image
    // gives.
    if ((entry_point || ELF64_ST_TYPE(sym.st_info) == STT_FUNC) && !image.executable(expected))
      return "function " + name + " is not in the image's code";
    // Whatever its symbol type, an entry point is called: it must start on
    // a byte of the code its section holds, not on what the image places
    // after it (padding, jump stubs).
    if (entry_point && (!(s.sh_flags & SHF_EXECINSTR) || sym.st_value >= s.sh_size))
      return "entry point " + name + " is not on a byte of the module's code";
  }
  return "";
}

// Sections the loader reads for itself, whatever the module's code does.
bool is_metadata_section(const std::string& name) {
  return name == "__param" || name == ".modinfo" || name == "__versions";
}

// The parameter records as bound: a parameter whose value the loader
// would write over a record (its own or another's) or over the module's
// description changes what the loader reads next.
std::string compare_parameters(const ModuleImage& image) {
  // Every section named "__param" is searched, and each record against all sections of the image,
  // so a pointer into another section's records is found too.
  for (const ModuleImage::Section& records : image.sections()) {
    if (records.name != "__param") continue;
    // A rest shorter than one record is ignored.
    for (std::size_t at = 0; at + sizeof(kernel_param) <= records.size; at += sizeof(kernel_param)) {
      uintptr_t arg = 0;
      // Taken from the image, not the file, because only there have the relocations filled in the
      // pointer.
      std::memcpy(&arg, reinterpret_cast<const uint8_t*>(records.address) + at + offsetof(kernel_param, arg),
                  sizeof arg);
      // The value is taken as an int of 4 bytes. A pointer 2 bytes below a section overlaps it, as
      // 2 is less than 4; one 4 bytes below ends just before it. The subtraction is reached only
      // when the section starts above the pointer, so it cannot wrap.
      for (const ModuleImage::Section& section : image.sections())
        if (is_metadata_section(section.name) && arg < section.address + section.size &&
            (section.address <= arg || section.address - arg < sizeof(int)))
          return "parameter record " + std::to_string(at / sizeof(kernel_param)) + " of __param points into section " +
                 section.name;
    }
  }
  return "";
}

}  // namespace

std::string image_differs_from_file(std::span<const uint8_t> file, const ModuleImage& image) {
  std::string why;
  std::optional<FileView> view = view_of(file, &why);
  if (!view) return why;
  std::optional<Declared> declared = declared_relocations(file, *view, &why);
  if (!declared) return why;

  // Marks what the image holds, so that the comparison works both ways: nothing placed that the
  // file does not load, and nothing left out.
  std::vector<bool> placed(view->sections.size(), false);
  for (const ModuleImage::Section& section : image.sections()) {
    // Also guards the indexing below, since an index beyond the file's sections holds no contents.
    if (!view->holds_contents(section.index))
      return "section " + section.name + " is placed, but the file gives it nothing to load";
    placed[section.index] = true;
    std::string difference = compare_section(file, *view, *declared, image, section);
    if (!difference.empty()) return difference;
  }
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (view->holds_contents(i) && !placed[i]) return "section " + view->section_names[i] + " is not placed";
  // Reported only once all sections agree.
  if (!declared->unresolvable.empty()) return declared->unresolvable;
  std::string difference = compare_symbols(*view, image);
  if (!difference.empty()) return difference;
  return compare_parameters(image);
}

}  // namespace host
