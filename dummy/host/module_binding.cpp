/*
 * Turns a parsed relocatable ELF object into runnable code and data in a mapping of its own. The
 * object is checked first, then table slots are counted, because the slot table and jump stubs
 * share the mapping with the sections and must be part of the layout. After that the sections are
 * copied, symbols get their addresses, slots and stubs are filled from those, and relocations are
 * applied. Page protection comes last. A step that fails leaves a reason in *error, and
 * bind_module returns null.
 */
#include "module_binding.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace host {
namespace {

// Protection works on whole pages, so the groups of sections are separated at this granularity.
constexpr std::size_t page_size = 4096;
constexpr std::size_t plt_entry_size = 16;  // jmp *slot(%rip), padded with int3
constexpr char got_symbol[] = "_GLOBAL_OFFSET_TABLE_";

// The alignment must be a power of two for the mask to work; 0 and 1 both mean no constraint, as
// in ELF section headers. For example, 4097 aligned to 4096 gives 8192.
std::size_t align_up(std::size_t value, std::size_t align) {
  return align <= 1 ? value : (value + align - 1) & ~(align - 1);
}

// The first three values index Layout::group_start and give the order of the groups in memory.
// no_group is not a valid index there.
enum Group { text, rodata, data, no_group };

// The order of the tests matters: an executable section counts as text even if it is also
// writable, and .data.rel.ro is recognised before its write flag would put it with the data.
// Sections that are empty or not loaded take no space in the image.
Group group_of(const ElfSection& s) {
  if (!(s.flags & SHF_ALLOC) || s.size == 0) return no_group;
  if (s.flags & SHF_EXECINSTR) return text;
  // Constants that hold addresses are writable only until relocated.
  if (s.name == ".data.rel.ro" || s.name.starts_with(".data.rel.ro.")) return rodata;
  if (s.flags & SHF_WRITE) return data;
  return rodata;
}

// The nameless undefined symbol at index 0 of an ELF symbol table is no import, and the slot
// table's own symbol is answered by the binding itself, so neither is looked up outside.
bool is_external(const ElfSymbol& symbol) {
  return symbol.shndx == SHN_UNDEF && !symbol.name.empty() && symbol.name != got_symbol;
}

}  // namespace

// Every address handed out by this image becomes invalid here, including functions and data of the
// module that others still point to.
ModuleImage::~ModuleImage() {
  if (base_) munmap(base_, size_);
}

// Finds only global and weak symbols that the module defines; local symbols and imports are not in
// the map.
void* ModuleImage::symbol_address(std::string_view name) const {
  auto found = symbols_.find(name);
  return found != symbols_.end() ? reinterpret_cast<void*>(found->second) : nullptr;
}

// The first section of that name wins, since ELF allows several. *size is written only when one is
// found.
void* ModuleImage::section_address(const std::string& name, std::size_t* size) const {
  for (const Section& s : sections_) {
    if (s.name == name) {
      *size = s.size;
      return reinterpret_cast<void*>(s.address);
    }
  }
  return nullptr;
}

bool ModuleImage::contains(const void* address, std::size_t length) const {
  auto start = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(base_);
  // Written with subtractions so that nothing can wrap: length is compared with size_ first, which
  // keeps size_ - length from going below zero. With a size of 8192 and a length of 8, the last
  // accepted offset is 8184.
  return start >= base && length <= size_ && start - base <= size_ - length;
}

bool ModuleImage::executable(const void* address) const {
  auto at = reinterpret_cast<uintptr_t>(address);
  // code_end_ is the start of the constants, so jump stubs and the padding of the last code page
  // count as executable too. Without any code it equals the base and nothing passes.
  return at >= reinterpret_cast<uintptr_t>(base_) && at < code_end_;
}

bool ModuleImage::writable(const void* address, std::size_t length) const {
  auto start = reinterpret_cast<uintptr_t>(address);
  // The same wrap-free comparison as in contains, over the range from the data group to the
  // image's end, padding included.
  return start >= writable_start_ && length <= writable_end_ - writable_start_ &&
         start - writable_start_ <= writable_end_ - writable_start_ - length;
}

namespace {

using Resolver = std::function<const void*(std::string_view)>;

// Refuses what the layer cannot bind: thread-local data and common symbols.
bool check_bindable(const ElfObject& object, std::string* error) {
  for (const ElfSection& s : object.sections()) {
    if ((s.flags & SHF_ALLOC) && (s.flags & SHF_TLS)) {
      *error = "thread-local data is not supported (" + s.name + ")";
      return false;
    }
  }
  for (const ElfSymbol& sym : object.symbols()) {
    // A common symbol has no section; its reserved index would otherwise be used by symbol_values
    // to look one up.
    if (sym.shndx == SHN_COMMON) {
      *error = "common symbol " + sym.name + " (build with -fno-common)";
      return false;
    }
  }
  return true;
}

// Refuses relocations of one section whose fields share a byte: the one
// applied last would overwrite part of the other's result (or of the
// instruction after a widened field), and what runs would be neither.
bool check_relocation_places(const ElfObject& object, std::string* error) {
  const auto& sections = object.sections();
  std::vector<std::vector<std::pair<uint64_t, std::size_t>>> places(sections.size());  // by target section
  for (const ElfSection& rela : sections) {
    // The type is tested first because info names a target section only in relocation sections.
    if (rela.type != SHT_RELA || group_of(sections[rela.info]) == no_group) continue;
    for (const ElfRelocation& r : object.relocations(rela))
      if (std::size_t width = relocation_field_width(r.type)) places[rela.info].emplace_back(r.offset, width);
  }
  for (std::size_t target = 0; target < places.size(); ++target) {
    auto& fields = places[target];
    std::sort(fields.begin(), fields.end());
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // After sorting, comparing neighbours is enough: if a field reaches into any later one, it
      // also reaches into the next. An 8-byte field at 13 and a field at 17 are 4 apart, less than
      // 8, so they clash; two fields at one offset are 0 apart.
      if (fields[i].first - fields[i - 1].first < fields[i - 1].second) {
        *error = "relocations at offsets " + std::to_string(fields[i - 1].first) + " and " +
                 std::to_string(fields[i].first) + " of " + sections[target].name + " write over each other";
        return false;
      }
    }
  }
  return true;
}

struct Slots {
  std::map<uint32_t, std::size_t> got;  // symbol index -> slot
  std::map<uint32_t, std::size_t> plt;
};

// Which symbols need a table slot (GOT) and which imported ones a jump
// stub (PLT).
Slots assign_slots(const ElfObject& object) {
  const auto& sections = object.sections();
  const auto& symbols = object.symbols();
  Slots slots;
  for (const ElfSection& rela : sections) {
    if (rela.type != SHT_RELA || group_of(sections[rela.info]) == no_group) continue;
    for (const ElfRelocation& r : object.relocations(rela)) {
      bool external = is_external(symbols[r.symbol]);
      switch (r.type) {
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCRELX:
        // The size is read before the insertion, so a new symbol gets the next free number, while
        // a symbol seen before keeps its slot. The numbers therefore run without gaps from 0.
        case R_X86_64_REX_GOTPCRELX: slots.got.emplace(r.symbol, slots.got.size()); break;
        case R_X86_64_PLT32:
          // An import may lie more than 2 GiB from the image, out of reach of a 32-bit branch, so
          // it goes through a stub, and the stub needs a slot to jump through. The module's own
          // functions are reached directly.
          if (external) {
            slots.got.emplace(r.symbol, slots.got.size());
            slots.plt.emplace(r.symbol, slots.plt.size());
          }
          break;
        default: break;
      }
    }
  }
  return slots;
}

// Offsets from the image's start.
struct Layout {
  // Sections that are not loaded keep 0, which is also a valid offset, so callers check group_of
  // before using an entry.
  std::vector<std::size_t> section_offset;  // by section index
  std::size_t group_start[3] = {0, 0, 0};   // by Group
  std::size_t plt_offset = 0;
  std::size_t got_offset = 0;
  std::size_t total = 0;  // whole pages
};

// Layout: code and jump stubs, then constants and the slot table, then
// data; each group starts on its own page.
std::optional<Layout> lay_out(const ElfObject& object, const Slots& slots, std::string* error) {
  const auto& sections = object.sections();
  Layout layout;
  layout.section_offset.assign(sections.size(), 0);
  std::size_t cursor = 0;
  // Example: 48 bytes of code with one stub, two slots and 8 bytes of data. The stub goes to 48,
  // the code group ends at 64, the slots start at 4096 and end at 4112, the data starts at 8192
  // and ends at 8200, and the total is 12288.
  for (Group group : {text, rodata, data}) {
    cursor = align_up(cursor, page_size);
    layout.group_start[group] = cursor;
    for (const ElfSection& s : sections) {
      if (group_of(s) != group) continue;
      cursor = align_up(cursor, s.addralign);
      layout.section_offset[s.index] = cursor;
      // The size comes from the object, so it is checked before it is added to the cursor.
      if (s.size > std::numeric_limits<uint32_t>::max()) {
        *error = "section " + s.name + " too large";
        return std::nullopt;
      }
      cursor += s.size;
    }
    if (group == text) {
      cursor = align_up(cursor, plt_entry_size);
      layout.plt_offset = cursor;
      cursor += slots.plt.size() * plt_entry_size;
    } else if (group == rodata) {
      cursor = align_up(cursor, 8);
      layout.got_offset = cursor;
      cursor += slots.got.size() * 8;
    }
  }
  layout.total = align_up(cursor, page_size);
  // An object with nothing to load still gets one page, because mmap refuses a length of zero.
  if (layout.total == 0) layout.total = page_size;
  return layout;
}

// The layout applied to the image's memory.
struct Placement {
  // Both references point at objects owned by the caller, so a Placement must not outlive them.
  const ElfObject& object;
  const Layout& layout;
  uint8_t* base;

  uintptr_t section_address(unsigned int index) const {
    return reinterpret_cast<uintptr_t>(base + layout.section_offset[index]);
  }
  uintptr_t got_base() const { return reinterpret_cast<uintptr_t>(base + layout.got_offset); }
};

// Copies the allocated sections into place; what the image records of them.
std::vector<ModuleImage::Section> copy_sections(const Placement& placed) {
  std::vector<ModuleImage::Section> copied;
  for (const ElfSection& s : placed.object.sections()) {
    if (group_of(s) == no_group) continue;
    // Sections without file contents, such as .bss, need no copy: the fresh anonymous mapping is
    // already zero.
    if (s.type != SHT_NOBITS) {
      auto bytes = placed.object.section_data(s);
      if (!bytes.empty()) std::memcpy(placed.base + placed.layout.section_offset[s.index], bytes.data(), bytes.size());
    }
    // Recorded for sections without contents as well, since apply_relocations expects a record for
    // every section that was placed.
    copied.push_back({s.index, s.name, placed.section_address(s.index), s.size});
  }
  return copied;
}

// Symbol values (by symbol index): imports through `resolve`, defined
// symbols at their place in the image. The defined global ones also go to
// *defined.
std::optional<std::vector<uintptr_t>> symbol_values(const Placement& placed, const Resolver& resolve,
                                                    std::map<std::string, uintptr_t, std::less<>>* defined,
                                                    std::string* error) {
  const auto& sections = placed.object.sections();
  const auto& symbols = placed.object.symbols();
  // Zero stays for the nameless symbol and for symbols in sections that are not loaded.
  std::vector<uintptr_t> value(symbols.size(), 0);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const ElfSymbol& sym = symbols[i];
    if (sym.shndx == SHN_UNDEF) {
      if (sym.name == got_symbol) {
        value[i] = placed.got_base();
      } else if (!sym.name.empty()) {
        const void* address = resolve(sym.name);
        // A weak import may stay unresolved; its value is then a null address, which the module
        // can test for. A missing strong import ends the binding.
        if (!address && sym.bind != STB_WEAK) {
          *error = "unknown symbol " + sym.name;
          return std::nullopt;
        }
        value[i] = reinterpret_cast<uintptr_t>(address);
      }
    } else if (sym.shndx == SHN_ABS) {
      // An absolute value does not move with the image, so no base is added.
      value[i] = sym.value;
    } else if (group_of(sections[sym.shndx]) != no_group) {
      // A value equal to the size is allowed, because labels that mark the end of a section lie
      // exactly there.
      if (sym.value > sections[sym.shndx].size) {
        *error = "symbol " + sym.name + " lies outside its section";
        return std::nullopt;
      }
      value[i] = placed.section_address(sym.shndx) + sym.value;
      // emplace keeps the first definition of a name. Local symbols stay out, as their names need
      // not be unique.
      if ((sym.bind == STB_GLOBAL || sym.bind == STB_WEAK) && !sym.name.empty()) defined->emplace(sym.name, value[i]);
    }
  }
  return value;
}

// Fills the slot table and writes the jump stubs; where each stub lies, by
// symbol index.
std::map<uint32_t, uintptr_t> fill_slots_and_stubs(const Placement& placed, const Slots& slots,
                                                   const std::vector<uintptr_t>& value) {
  uint8_t* base = placed.base;
  // Slots can belong to imports or to the module's own symbols; in both cases the final address
  // goes in, so the symbol values must be complete by now.
  for (const auto& [symbol, slot] : slots.got) {
    uint64_t target = value[symbol];
    std::memcpy(base + placed.layout.got_offset + slot * 8, &target, 8);
  }
  std::map<uint32_t, uintptr_t> plt_address;
  for (const auto& [symbol, slot] : slots.plt) {
    uint8_t* stub = base + placed.layout.plt_offset + slot * plt_entry_size;
    uintptr_t target_slot = placed.got_base() + slots.got.at(symbol) * 8;
    // The processor counts the displacement from the end of the 6-byte jump. A stub at offset 48
    // that uses the slot at 4104 gets 4104 - 54 = 4050.
    auto displacement = static_cast<int32_t>(static_cast<int64_t>(target_slot) -
                                             static_cast<int64_t>(reinterpret_cast<uintptr_t>(stub) + 6));
    stub[0] = 0xff;  // jmp *disp32(%rip)
    stub[1] = 0x25;
    std::memcpy(stub + 2, &displacement, 4);
    // The rest of the entry is int3, so execution that strays into it traps.
    std::memset(stub + 6, 0xcc, plt_entry_size - 6);
    plt_address[symbol] = reinterpret_cast<uintptr_t>(stub);
  }
  return plt_address;
}

// Applies the relocations of every allocated section, counting them in
// the image's record of the section.
bool apply_relocations(const Placement& placed, const Slots& slots, const std::vector<uintptr_t>& value,
                       const std::map<uint32_t, uintptr_t>& plt_address, std::vector<ModuleImage::Section>* copied,
                       std::string* error) {
  const auto& sections = placed.object.sections();
  const auto& symbols = placed.object.symbols();
  const uintptr_t got_base = placed.got_base();
  // Where each placed section's record lies, by section index.
  std::vector<std::size_t> copied_position(sections.size(), 0);
  // Records exist only for placed sections, so their positions differ from the section indices
  // that relocations use.
  for (std::size_t i = 0; i < copied->size(); ++i) copied_position[(*copied)[i].index] = i;
  for (const ElfSection& rela : sections) {
    if (rela.type != SHT_RELA) continue;
    const ElfSection& target = sections[rela.info];
    if (group_of(target) == no_group) continue;  // debugging information and the like
    std::size_t* applied = &(*copied)[copied_position[target.index]].relocations;
    for (const ElfRelocation& r : placed.object.relocations(rela)) {
      // Counted before the width is looked at, so entries that write nothing are included.
      ++*applied;
      const std::size_t width = relocation_field_width(r.type);
      if (width == 0) continue;
      // The offset is compared first, so the subtraction cannot wrap.
      if (r.offset > target.size || width > target.size - r.offset) {
        *error = "relocation outside section " + target.name;
        return false;
      }
      uintptr_t place = placed.section_address(target.index) + r.offset;
      // Relocation arithmetic is modulo 2^64; the range checks below
      // decide whether a 32-bit field can hold the result.
      uint64_t s = value[r.symbol];
      uint64_t p = place;
      uint64_t a = static_cast<uint64_t>(r.addend);
      uint64_t result;
      bool is_signed32 = true;
      switch (r.type) {
        case R_X86_64_64: result = s + a; break;
        case R_X86_64_PC64: result = s + a - p; break;
        case R_X86_64_GOTOFF64: result = s + a - got_base; break;
        case R_X86_64_PC32: result = s + a - p; break;
        case R_X86_64_PLT32: {
          auto stub = plt_address.find(r.symbol);
          // Only imports have a stub. A call to one of the module's own functions uses its address
          // and saves the indirect jump.
          result = (stub != plt_address.end() ? stub->second : s) + a - p;
          break;
        }
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCRELX:
        // at() relies on assign_slots having reserved a slot for these same three types, so the
        // two lists must be changed together.
        case R_X86_64_REX_GOTPCRELX: result = got_base + slots.got.at(r.symbol) * 8 + a - p; break;
        case R_X86_64_GOTPC32: result = got_base + a - p; break;
        // The processor zero-extends this field, so it must fit as an unsigned number;
        // R_X86_64_32S is sign-extended and is checked as signed.
        case R_X86_64_32:
          result = s + a;
          is_signed32 = false;
          break;
        case R_X86_64_32S: result = s + a; break;
        default: *error = "unsupported relocation type " + std::to_string(r.type) + " in " + target.name; return false;
      }
      if (width == 8) {
        std::memcpy(reinterpret_cast<void*>(place), &result, 8);
        continue;
      }
      auto as_signed = static_cast<int64_t>(result);
      // A result of 0xfffffffc fits the unsigned field but not a signed one, where it is
      // 4294967292 and above INT32_MAX. A result of -4 passes only the signed check.
      bool in_range = is_signed32 ? as_signed >= INT32_MIN && as_signed <= INT32_MAX : result <= UINT32_MAX;
      if (!in_range) {
        *error = "relocation against " + symbols[r.symbol].name + " out of range in " + target.name +
                 " (modules must be position independent)";
        return false;
      }
      auto narrow = static_cast<uint32_t>(result);
      // Copied bytewise because the place need not be aligned.
      std::memcpy(reinterpret_cast<void*>(place), &narrow, 4);
    }
  }
  return true;
}

// Protection: code read-and-execute, constants (with the slot table)
// read-only, data read-write.
bool protect(const Placement& placed, std::string* error) {
  std::size_t rodata_start = placed.layout.group_start[rodata], data_start = placed.layout.group_start[data];
  // A group without contents gives an empty range, which is skipped. The data group needs no call,
  // as the mapping was created read-write.
  if (rodata_start > 0 && mprotect(placed.base, rodata_start, PROT_READ | PROT_EXEC) != 0) {
    *error = "cannot protect the module's code";
    return false;
  }
  if (data_start > rodata_start && mprotect(placed.base + rodata_start, data_start - rodata_start, PROT_READ) != 0) {
    *error = "cannot protect the module's constants";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ModuleImage> bind_module(const ElfObject& object, const Resolver& resolve, std::string* error) {
  // What cannot be bound is refused before any memory is taken.
  if (!check_bindable(object, error) || !check_relocation_places(object, error)) return nullptr;
  Slots slots = assign_slots(object);
  std::optional<Layout> layout = lay_out(object, slots, error);
  if (!layout) return nullptr;

  void* memory = mmap(nullptr, layout->total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    *error = "out of memory for the module image";
    return nullptr;
  }
  // The image owns the mapping from here on, so each later return of null unmaps it through the
  // destructor.
  auto image = std::make_unique<ModuleImage>(memory, layout->total);
  Placement placed{object, *layout, static_cast<uint8_t*>(memory)};
  image->sections_ = copy_sections(placed);
  image->code_end_ = reinterpret_cast<uintptr_t>(placed.base + layout->group_start[rodata]);
  image->writable_start_ = reinterpret_cast<uintptr_t>(placed.base + layout->group_start[data]);
  image->writable_end_ = reinterpret_cast<uintptr_t>(placed.base + layout->total);

  // Fills the image's symbol table as it goes; should a later step fail, the table goes away with
  // the image.
  std::optional<std::vector<uintptr_t>> value = symbol_values(placed, resolve, &image->symbols_, error);
  if (!value) return nullptr;
  std::map<uint32_t, uintptr_t> plt_address = fill_slots_and_stubs(placed, slots, *value);
  if (!apply_relocations(placed, slots, *value, plt_address, &image->sections_, error)) return nullptr;
  // Relocations write into code and constants: protect only afterwards.
  if (!protect(placed, error)) return nullptr;
  return image;
}

std::size_t relocation_field_width(uint32_t type) {
  switch (type) {
    case R_X86_64_NONE: return 0;
    case R_X86_64_64:
    case R_X86_64_PC64:
    case R_X86_64_GOTOFF64: return 8;
    // Unknown types also count as 4 bytes wide. They thus reach the switch in apply_relocations
    // and are refused there; a width of 0 would skip them silently.
    default: return 4;
  }
}

}  // namespace host
