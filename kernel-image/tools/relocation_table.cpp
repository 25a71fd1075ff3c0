/*
 * Turns the relocations a linker left in the kernel's ELF file into the table the decompressor
 * reads. extract_relocations walks the sections, lets classify decide what becomes of an entry,
 * checks the fields to be listed against the image's bounds and each other, and returns sorted
 * lists; encode_relocation_table then writes these out as words. An input that cannot be handled
 * ends in KernelRejected, so the caller gets no partial lists.
 */
#include "relocation_table.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "hex_text.h"
#include "kernel_conventions.h"

namespace kimage {
namespace {

enum class Kind { skip_none, pc_relative, field64, field32, unsupported };

// PC-relative fields need no adjustment because both ends of the distance move together. The
// signed and unsigned 32-bit kinds share one result: both are 4-byte fields to which the same
// displacement is added.
Kind classify(uint32_t type) {
  switch (type) {
    case R_X86_64_NONE: return Kind::skip_none;
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PC64:
    case R_X86_64_PLT32: return Kind::pc_relative;
    case R_X86_64_64: return Kind::field64;
    case R_X86_64_32:
    case R_X86_64_32S: return Kind::field32;
    default:
      // GOT-relative, TLS, 8/16-bit absolute...: the fields they leave
      // behind cannot be adjusted from a list of addresses.
      return Kind::unsupported;
  }
}

// Kept beside the result lists so that fields of both widths can be checked for overlap in one
// sequence.
struct Field {
  uint64_t offset;  // from the image start
  unsigned width;
};

}  // namespace

RelocationLists extract_relocations(const Elf64File& elf, const KernelLayout& layout) {
  RelocationLists lists;
  std::vector<Field> fields;
  bool found_relocations = false;
  const auto& sections = elf.section_headers();
  for (unsigned si = 0; si < sections.size(); ++si) {
    const Elf64_Shdr& rela = sections[si];
    if (rela.sh_type == SHT_REL)
      throw KernelRejected("section " + elf.section_name(rela) + " holds REL relocations; x86-64 uses RELA");
    if (rela.sh_type != SHT_RELA) continue;
    // sh_info is the index of the section the relocations apply to and sh_link that of their
    // symbol table; both are used as indices below.
    if (rela.sh_info >= sections.size() || rela.sh_link >= sections.size())
      throw KernelRejected("relocation section " + elf.section_name(rela) + " names a missing section");
    if (!(sections[rela.sh_info].sh_flags & SHF_ALLOC)) continue;  // debugging information
    // Set before the entries are read, so a relocation section with no entries still counts as
    // found.
    found_relocations = true;
    const std::string where = elf.section_name(rela);
    if (rela.sh_entsize != sizeof(Elf64_Rela))
      throw KernelRejected("relocation section " + where + " has entries of size " + std::to_string(rela.sh_entsize));
    // Part of an entry would be dropped without a word, and with it the
    // fields it names: the section must hold whole entries.
    if (rela.sh_size % sizeof(Elf64_Rela) != 0)
      throw KernelRejected("relocation section " + where + " is " + hex(rela.sh_size) +
                           " bytes long, not a whole number of " + std::to_string(sizeof(Elf64_Rela)) + "-byte entries");
    // Symbols read from any other section would decide at random which
    // fields count as absolute and are left out.
    const Elf64_Shdr& symtab = sections[rela.sh_link];
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_entsize != sizeof(Elf64_Sym) ||
        symtab.sh_size % sizeof(Elf64_Sym) != 0)
      throw KernelRejected("relocation section " + where + " names section " + std::to_string(rela.sh_link) +
                           " as its symbol table, which is no table of whole " + std::to_string(sizeof(Elf64_Sym)) +
                           "-byte symbols");
    std::span<const uint8_t> symbols = elf.section_contents(symtab);
    std::span<const uint8_t> entries = elf.section_contents(rela);

    for (uint64_t at = 0; at < entries.size(); at += sizeof(Elf64_Rela)) {
      Elf64_Rela r = read_at<Elf64_Rela>(entries, at);
      uint32_t type = ELF64_R_TYPE(r.r_info);
      uint64_t sym = ELF64_R_SYM(r.r_info);
      Kind kind = classify(type);
      if (kind == Kind::skip_none) continue;
      if (kind == Kind::pc_relative) {
        ++lists.skipped_pc_relative;
        continue;
      }
      if (kind == Kind::unsupported)
        throw KernelRejected(where + ": relocation type " + std::to_string(type) + " at " + hex(r.r_offset) +
                             " cannot be applied by the decompressor");

      // Fields that hold an absolute value stay as linked.
      uint16_t symbol_section = SHN_UNDEF;
      // Symbol 0 is ELF's null symbol: it leaves SHN_UNDEF in place, and the entry is counted
      // among the absolute ones.
      if (sym != 0) {
        // The symbol's end must lie within the table: with two symbols (48 bytes), index 1 needs
        // 48 and passes, index 2 needs 72 and is refused.
        if ((sym + 1) * sizeof(Elf64_Sym) > symbols.size())
          throw KernelRejected(where + ": relocation at " + hex(r.r_offset) + " names a missing symbol");
        symbol_section = read_at<Elf64_Sym>(symbols, sym * sizeof(Elf64_Sym)).st_shndx;
      }
      if (symbol_section == SHN_UNDEF || symbol_section == SHN_ABS) {
        ++lists.skipped_absolute;
        continue;
      }

      unsigned width = kind == Kind::field64 ? 8 : 4;
      // Wraps around for an address below the link base, which is why the condition tests the
      // address itself first.
      uint64_t offset = r.r_offset - link_virtual_base;
      // Compares the room left instead of adding offset and width, which could overflow. With a
      // span of 0x202000, offset 0x201ffc leaves 4 bytes: enough for a 32-bit field, not for a
      // 64-bit one.
      if (r.r_offset < link_virtual_base || offset > layout.relocation_span || layout.relocation_span - offset < width)
        throw KernelRejected(where + ": relocation at " + hex(r.r_offset) +
                             " lies outside the relocation span [0xffffffff81000000, " +
                             hex(link_virtual_base + layout.relocation_span) + ")");
      fields.push_back({offset, width});
      (kind == Kind::field64 ? lists.fields64 : lists.fields32).push_back(static_cast<uint32_t>(r.r_offset));
    }
  }

  if (!found_relocations)
    throw KernelRejected("no relocation sections for the kernel's code and data: link it with --emit-relocs");

  // Once sorted, comparing neighbours is enough: if no field begins before the one ahead of it
  // ends, no two overlap. An 8-byte field at 0x100 ends at 0x108, so another at 0x100 or 0x104 is
  // refused.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < fields.size(); ++i)
    if (fields[i].offset < fields[i - 1].offset + fields[i - 1].width)
      throw KernelRejected("two relocations touch the same bytes at " + hex(link_virtual_base + fields[i].offset));
  // Entries were collected section by section, in whatever order the file holds them; the table
  // needs increasing addresses.
  std::sort(lists.fields64.begin(), lists.fields64.end());
  std::sort(lists.fields32.begin(), lists.fields32.end());
  return lists;
}

// Read backwards, the zero in front of a list marks its end, so both zeros are written even for
// empty lists, which give 8 bytes.
std::vector<uint8_t> encode_relocation_table(const RelocationLists& lists) {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * (lists.fields64.size() + lists.fields32.size() + 2));
  auto put = [&bytes](uint32_t word) {
    // Shifting out the low byte first gives little-endian words whatever the host's byte order.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  };
  put(0);
  for (uint32_t f : lists.fields64) put(f);
  put(0);
  for (uint32_t f : lists.fields32) put(f);
  return bytes;
}

}  // namespace kimage
