/*
 * Parses an ELF64 file once, keeping copies of its headers and leaving section contents as views
 * into the caller's bytes. The constructor holds the header tables, sections and segments to the
 * file's length and throws KernelRejected at the first mismatch. The accessors lean on those
 * checks, so a section header passed to them has to come from the same file.
 */
#include "elf64_file.h"

#include <algorithm>
#include <cstring>

namespace kimage {
namespace {

// True when [offset, offset + count * size) lies inside a file of length.
bool table_fits(uint64_t offset, uint64_t count, uint64_t size, uint64_t length) {
  if (count == 0) return true;
  if (offset > length) return false;
  // Dividing avoids the overflow that count * size could have. With length 1000, offset 900 and
  // size 56, 100 / 56 gives 1: one entry fits, two do not.
  return count <= (length - offset) / size;
}

}  // namespace

Elf64File::Elf64File(std::span<const uint8_t> bytes, uint16_t type) : bytes_(bytes) {
  // The length is tested first, so neither the comparison nor the header copy reads past a short
  // file.
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    throw KernelRejected("not an ELF file (bad magic)");
  header_ = read_at<Elf64_Ehdr>(bytes, 0);
  if (header_.e_ident[EI_CLASS] != ELFCLASS64) throw KernelRejected("not a 64-bit ELF file");
  if (header_.e_ident[EI_DATA] != ELFDATA2LSB) throw KernelRejected("not a little-endian ELF file");
  if (header_.e_machine != EM_X86_64)
    throw KernelRejected("not an x86-64 ELF file (machine " + std::to_string(header_.e_machine) + ")");
  if (header_.e_type != type)
    throw KernelRejected(std::string(type == ET_EXEC ? "not an executable ELF file" : "unexpected ELF file type") +
                         " (type " + std::to_string(header_.e_type) + ")");

  // The table is read in steps of the struct's size, so a different entry size would misplace the
  // entries after the first.
  if (header_.e_phnum != 0 && header_.e_phentsize != sizeof(Elf64_Phdr))
    throw KernelRejected("unexpected program header size " + std::to_string(header_.e_phentsize));
  if (!table_fits(header_.e_phoff, header_.e_phnum, sizeof(Elf64_Phdr), bytes.size()))
    throw KernelRejected("program header table lies outside the file");
  for (unsigned i = 0; i < header_.e_phnum; ++i)
    program_headers_.push_back(read_at<Elf64_Phdr>(bytes, header_.e_phoff + i * sizeof(Elf64_Phdr)));

  if (header_.e_shnum != 0) {
    if (header_.e_shentsize != sizeof(Elf64_Shdr))
      throw KernelRejected("unexpected section header size " + std::to_string(header_.e_shentsize));
    if (!table_fits(header_.e_shoff, header_.e_shnum, sizeof(Elf64_Shdr), bytes.size()))
      throw KernelRejected("section header table lies outside the file");
    for (unsigned i = 0; i < header_.e_shnum; ++i)
      section_headers_.push_back(read_at<Elf64_Shdr>(bytes, header_.e_shoff + i * sizeof(Elf64_Shdr)));
    for (unsigned i = 0; i < section_headers_.size(); ++i) {
      const Elf64_Shdr& s = section_headers_[i];
      // NOBITS sections take no room in the file, so their size is not held to its length.
      if (s.sh_type != SHT_NOBITS && !table_fits(s.sh_offset, s.sh_size, 1, bytes.size()))
        throw KernelRejected("section " + std::to_string(i) + " lies outside the file");
    }
  }

  for (unsigned i = 0; i < program_headers_.size(); ++i) {
    const Elf64_Phdr& p = program_headers_[i];
    // Only the part stored in the file is checked; p_memsz is not looked at here.
    if (!table_fits(p.p_offset, p.p_filesz, 1, bytes.size()))
      throw KernelRejected("segment " + std::to_string(i) + " lies outside the file");
  }
}

std::span<const uint8_t> Elf64File::section_contents(const Elf64_Shdr& section) const {
  // An empty section passes the bounds check wherever its offset points
  // (even past the file's end, or near the top of the address range): it
  // reads as empty without forming a pointer there.
  if (section.sh_type == SHT_NOBITS || section.sh_size == 0) return {};
  return bytes_.subspan(section.sh_offset, section.sh_size);
}

std::string Elf64File::section_name(const Elf64_Shdr& section) const {
  if (header_.e_shstrndx == SHN_UNDEF || header_.e_shstrndx >= section_headers_.size()) return "";
  std::span<const uint8_t> names = section_contents(section_headers_[header_.e_shstrndx]);
  if (section.sh_name >= names.size()) return "";
  const char* start = reinterpret_cast<const char*>(names.data()) + section.sh_name;
  // A name without a terminating NUL stops at the end of the string table.
  return std::string(start, strnlen(start, names.size() - section.sh_name));
}

uint64_t Elf64File::header_tables_end() const {
  uint64_t end = sizeof(Elf64_Ehdr);
  // The constructor has found this table inside the file, so the sum cannot wrap. Two headers of
  // 56 bytes at offset 64 end at 176.
  if (header_.e_phnum != 0)
    end = std::max<uint64_t>(end, header_.e_phoff + uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr));
  return end;
}

}  // namespace kimage
