#include "module_binding.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>

namespace host {
namespace {

constexpr std::size_t page_size = 4096;
constexpr std::size_t plt_entry_size = 16;  // jmp *slot(%rip), padded with int3
constexpr char got_symbol[] = "_GLOBAL_OFFSET_TABLE_";

std::size_t align_up(std::size_t value, std::size_t align) {
  return align <= 1 ? value : (value + align - 1) & ~(align - 1);
}

enum Group { text, rodata, data, no_group };

Group group_of(const ElfSection& s) {
  if (!(s.flags & SHF_ALLOC) || s.size == 0) return no_group;
  if (s.flags & SHF_EXECINSTR) return text;
  // Constants that hold addresses are writable only until relocated.
  if (s.name == ".data.rel.ro" || s.name.starts_with(".data.rel.ro.")) return rodata;
  if (s.flags & SHF_WRITE) return data;
  return rodata;
}

bool is_external(const ElfSymbol& symbol) {
  return symbol.shndx == SHN_UNDEF && !symbol.name.empty() && symbol.name != got_symbol;
}

}  // namespace

ModuleImage::~ModuleImage() {
  if (base_) munmap(base_, size_);
}

void* ModuleImage::symbol_address(std::string_view name) const {
  for (const Symbol& s : symbols_)
    if (s.name == name) return reinterpret_cast<void*>(s.address);
  return nullptr;
}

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
  return start >= base && length <= size_ && start - base <= size_ - length;
}

bool ModuleImage::executable(const void* address) const {
  auto at = reinterpret_cast<uintptr_t>(address);
  return at >= reinterpret_cast<uintptr_t>(base_) && at < code_end_;
}

bool ModuleImage::writable(const void* address, std::size_t length) const {
  auto start = reinterpret_cast<uintptr_t>(address);
  return start >= writable_start_ && length <= writable_end_ - writable_start_ &&
         start - writable_start_ <= writable_end_ - writable_start_ - length;
}

std::unique_ptr<ModuleImage> bind_module(const ElfObject& object,
                                         const std::function<const void*(std::string_view)>& resolve,
                                         std::string* error) {
  const auto& sections = object.sections();
  const auto& symbols = object.symbols();

  for (const ElfSection& s : sections) {
    if ((s.flags & SHF_ALLOC) && (s.flags & SHF_TLS)) {
      *error = "thread-local data is not supported (" + s.name + ")";
      return nullptr;
    }
  }
  for (const ElfSymbol& sym : symbols) {
    if (sym.shndx == SHN_COMMON) {
      *error = "common symbol " + sym.name + " (build with -fno-common)";
      return nullptr;
    }
  }

  // Which symbols need a table slot (GOT) and which imported ones a jump
  // stub (PLT).
  std::map<uint32_t, std::size_t> got_slot;  // symbol index -> slot
  std::map<uint32_t, std::size_t> plt_slot;
  for (const ElfSection& rela : sections) {
    if (rela.type != SHT_RELA || group_of(sections[rela.info]) == no_group) continue;
    for (const ElfRelocation& r : object.relocations(rela)) {
      bool external = is_external(symbols[r.symbol]);
      switch (r.type) {
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCRELX:
        case R_X86_64_REX_GOTPCRELX:
          got_slot.emplace(r.symbol, got_slot.size());
          break;
        case R_X86_64_PLT32:
          if (external) {
            got_slot.emplace(r.symbol, got_slot.size());
            plt_slot.emplace(r.symbol, plt_slot.size());
          }
          break;
        default:
          break;
      }
    }
  }

  // Layout: code and jump stubs, then constants and the slot table, then
  // data; each group starts on its own page.
  std::vector<std::size_t> offset_of(sections.size(), 0);
  std::size_t cursor = 0;
  std::size_t plt_offset = 0, got_offset = 0;
  std::size_t group_start[3] = {0, 0, 0};
  for (Group group : {text, rodata, data}) {
    cursor = align_up(cursor, page_size);
    group_start[group] = cursor;
    for (const ElfSection& s : sections) {
      if (group_of(s) != group) continue;
      cursor = align_up(cursor, s.addralign);
      offset_of[s.index] = cursor;
      if (s.size > std::numeric_limits<uint32_t>::max()) {
        *error = "section " + s.name + " too large";
        return nullptr;
      }
      cursor += s.size;
    }
    if (group == text) {
      cursor = align_up(cursor, plt_entry_size);
      plt_offset = cursor;
      cursor += plt_slot.size() * plt_entry_size;
    } else if (group == rodata) {
      cursor = align_up(cursor, 8);
      got_offset = cursor;
      cursor += got_slot.size() * 8;
    }
  }
  std::size_t total = align_up(cursor, page_size);
  if (total == 0) total = page_size;

  void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    *error = "out of memory for the module image";
    return nullptr;
  }
  auto image = std::make_unique<ModuleImage>(memory, total);
  auto* base = static_cast<uint8_t*>(memory);
  auto address_of_section = [&](unsigned int index) {
    return reinterpret_cast<uintptr_t>(base + offset_of[index]);
  };
  for (const ElfSection& s : sections) {
    if (group_of(s) == no_group) continue;
    if (s.type != SHT_NOBITS) {
      auto bytes = object.section_data(s);
      if (!bytes.empty()) std::memcpy(base + offset_of[s.index], bytes.data(), bytes.size());
    }
    image->sections_.push_back({s.name, address_of_section(s.index), s.size});
  }
  image->code_end_ = reinterpret_cast<uintptr_t>(base + group_start[rodata]);
  image->writable_start_ = reinterpret_cast<uintptr_t>(base + group_start[data]);
  image->writable_end_ = reinterpret_cast<uintptr_t>(base + total);

  // Symbol values.
  uintptr_t got_base = reinterpret_cast<uintptr_t>(base + got_offset);
  std::vector<uintptr_t> value(symbols.size(), 0);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const ElfSymbol& sym = symbols[i];
    if (sym.shndx == SHN_UNDEF) {
      if (sym.name == got_symbol) {
        value[i] = got_base;
      } else if (!sym.name.empty()) {
        const void* address = resolve(sym.name);
        if (!address && sym.bind != STB_WEAK) {
          *error = "unknown symbol " + sym.name;
          return nullptr;
        }
        value[i] = reinterpret_cast<uintptr_t>(address);
      }
    } else if (sym.shndx == SHN_ABS) {
      value[i] = sym.value;
    } else if (group_of(sections[sym.shndx]) != no_group) {
      if (sym.value > sections[sym.shndx].size) {
        *error = "symbol " + sym.name + " lies outside its section";
        return nullptr;
      }
      value[i] = address_of_section(sym.shndx) + sym.value;
      if ((sym.bind == STB_GLOBAL || sym.bind == STB_WEAK) && !sym.name.empty())
        image->symbols_.push_back({sym.name, value[i]});
    }
  }

  // The slot table and the jump stubs.
  for (const auto& [symbol, slot] : got_slot) {
    uint64_t target = value[symbol];
    std::memcpy(base + got_offset + slot * 8, &target, 8);
  }
  std::map<uint32_t, uintptr_t> plt_address;
  for (const auto& [symbol, slot] : plt_slot) {
    uint8_t* stub = base + plt_offset + slot * plt_entry_size;
    uintptr_t target_slot = got_base + got_slot.at(symbol) * 8;
    auto displacement = static_cast<int32_t>(static_cast<int64_t>(target_slot) -
                                             static_cast<int64_t>(reinterpret_cast<uintptr_t>(stub) + 6));
    stub[0] = 0xff;  // jmp *disp32(%rip)
    stub[1] = 0x25;
    std::memcpy(stub + 2, &displacement, 4);
    std::memset(stub + 6, 0xcc, plt_entry_size - 6);
    plt_address[symbol] = reinterpret_cast<uintptr_t>(stub);
  }

  // Relocations.
  for (const ElfSection& rela : sections) {
    if (rela.type != SHT_RELA) continue;
    const ElfSection& target = sections[rela.info];
    if (group_of(target) == no_group) continue;  // debugging information and the like
    for (const ElfRelocation& r : object.relocations(rela)) {
      std::size_t width = 0;
      switch (r.type) {
        case R_X86_64_NONE: continue;
        case R_X86_64_64:
        case R_X86_64_PC64:
        case R_X86_64_GOTOFF64: width = 8; break;
        default: width = 4; break;
      }
      if (r.offset > target.size || width > target.size - r.offset) {
        *error = "relocation outside section " + target.name;
        return nullptr;
      }
      uintptr_t place = address_of_section(target.index) + r.offset;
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
          result = (stub != plt_address.end() ? stub->second : s) + a - p;
          break;
        }
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCRELX:
        case R_X86_64_REX_GOTPCRELX:
          result = got_base + got_slot.at(r.symbol) * 8 + a - p;
          break;
        case R_X86_64_GOTPC32: result = got_base + a - p; break;
        case R_X86_64_32:
          result = s + a;
          is_signed32 = false;
          break;
        case R_X86_64_32S: result = s + a; break;
        default:
          *error = "unsupported relocation type " + std::to_string(r.type) + " in " + target.name;
          return nullptr;
      }
      if (width == 8) {
        std::memcpy(reinterpret_cast<void*>(place), &result, 8);
        continue;
      }
      auto as_signed = static_cast<int64_t>(result);
      bool in_range = is_signed32 ? as_signed >= INT32_MIN && as_signed <= INT32_MAX
                                  : result <= UINT32_MAX;
      if (!in_range) {
        *error = "relocation against " + symbols[r.symbol].name + " out of range in " + target.name +
                 " (modules must be position independent)";
        return nullptr;
      }
      auto narrow = static_cast<uint32_t>(result);
      std::memcpy(reinterpret_cast<void*>(place), &narrow, 4);
    }
  }

  // Protection: code read-and-execute, constants (with the slot table)
  // read-only, data read-write.
  std::size_t rodata_start = group_start[rodata], data_start = group_start[data];
  if (rodata_start > 0 && mprotect(base, rodata_start, PROT_READ | PROT_EXEC) != 0) {
    *error = "cannot protect the module's code";
    return nullptr;
  }
  if (data_start > rodata_start &&
      mprotect(base + rodata_start, data_start - rodata_start, PROT_READ) != 0) {
    *error = "cannot protect the module's constants";
    return nullptr;
  }
  return image;
}

}  // namespace host
