/*
 * Reduces a linked ELF file to a flat run of bytes starting at _head and a map of symbol offsets
 * from that same point. The symbols are collected first, because _head and image_initialised_end
 * bound everything that follows. Run-time relocations are then refused, and last the section
 * contents are copied to their places.
 */
#include "linked_image.h"

#include <elf.h>

#include <cstring>

#include "elf64_file.h"
#include "image_file.h"

namespace kimage {

uint64_t LinkedImage::offset(const std::string& name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) throw ImageError("the linked image has no symbol " + name);
  return it->second;
}

LinkedImage read_linked_image(std::span<const uint8_t> bytes) {
  // A position-independent executable; the linker marks one linked at a
  // non-zero base as an ordinary executable.
  uint16_t type = bytes.size() >= sizeof(Elf64_Ehdr) ? read_at<Elf64_Ehdr>(bytes, 0).e_type : ET_NONE;
  // A file of another type, or one too short for a header, is handed over with ET_DYN as the
  // expected type, which leaves the verdict to Elf64File.
  Elf64File elf(bytes, type == ET_EXEC ? ET_EXEC : ET_DYN);
  LinkedImage image;

  // Symbols, by value.
  std::map<std::string, uint64_t> values;
  for (const Elf64_Shdr& section : elf.section_headers()) {
    if (section.sh_type != SHT_SYMTAB) continue;
    if (section.sh_link >= elf.section_headers().size()) throw ImageError("symbol table without names");
    std::span<const uint8_t> table = elf.section_contents(section);
    std::span<const uint8_t> names = elf.section_contents(elf.section_headers()[section.sh_link]);
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= table.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol = read_at<Elf64_Sym>(table, at);
      if (symbol.st_name == 0 || symbol.st_name >= names.size() || symbol.st_shndx == SHN_UNDEF) continue;
      const char* name = reinterpret_cast<const char*>(names.data()) + symbol.st_name;
      // strnlen stops at the end of the string table if the last name has no terminator. emplace
      // keeps the first value when a name occurs more than once.
      values.emplace(std::string(name, strnlen(name, names.size() - symbol.st_name)), symbol.st_value);
    }
  }
  auto value = [&](const char* name) {
    auto it = values.find(name);
    if (it == values.end()) throw ImageError(std::string("the linked image has no symbol ") + name);
    return it->second;
  };
  const uint64_t head = value("_head");
  const uint64_t end = value("image_initialised_end");
  if (end < head) throw ImageError("image_initialised_end lies below _head");
  // Symbols below _head are dropped, since the unsigned subtraction would wrap. Those past
  // image_initialised_end are kept, so an offset may lie beyond the end of bytes.
  for (const auto& [name, address] : values)
    if (address >= head) image.symbols[name] = address - head;

  // Nothing may ask for relocation when the image runs.
  for (const Elf64_Shdr& section : elf.section_headers()) {
    bool relocations = section.sh_type == SHT_RELA || section.sh_type == SHT_REL || section.sh_type == SHT_RELR;
    // An empty table, or one that is not loaded, asks nothing of the running image and is let
    // through.
    if (relocations && (section.sh_flags & SHF_ALLOC) && section.sh_size != 0)
      throw ImageError("the linked image needs run-time relocations (" + elf.section_name(section) +
                       "): it is not position independent");
  }

  // The file's bytes: every allocated section with contents below the end
  // of the initialised data.
  image.bytes.assign(end - head, 0);
  for (const Elf64_Shdr& section : elf.section_headers()) {
    if (!(section.sh_flags & SHF_ALLOC) || section.sh_type == SHT_NOBITS || section.sh_size == 0) continue;
    if (section.sh_addr >= end) continue;
    // The size is compared with the room left instead of adding it to the address, so a huge size
    // cannot wrap. With end at 0x5000, a section at 0x4800 has 0x800 bytes of room and one of
    // 0x900 is refused. Gaps between sections keep the zeros from assign.
    if (section.sh_addr < head || section.sh_size > end - section.sh_addr)
      throw ImageError("section " + elf.section_name(section) + " straddles the image's file part");
    std::span<const uint8_t> contents = elf.section_contents(section);
    std::memcpy(image.bytes.data() + (section.sh_addr - head), contents.data(), contents.size());
  }
  return image;
}

}  // namespace kimage
