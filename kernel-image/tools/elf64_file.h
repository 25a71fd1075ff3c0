// Read-only view of an ELF64 little-endian x86-64 file held in memory.
// Construction checks the structure (header, program and section header
// tables inside the file); what a kernel proper must look like beyond
// that is checked by kernel_layout.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kimage {

// A file that is not a usable ELF64 x86-64 executable, or a kernel that
// breaks the image's conventions. what() is the message for the user.
class KernelRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Elf64File {
 public:
  // Keeps a reference to bytes; they must outlive the view. type is the
  // ELF file type required (an executable kernel proper, or the linked
  // image, a position-independent ET_DYN).
  explicit Elf64File(std::span<const uint8_t> bytes, uint16_t type = ET_EXEC);

  std::span<const uint8_t> bytes() const { return bytes_; }
  const Elf64_Ehdr& header() const { return header_; }
  const std::vector<Elf64_Phdr>& program_headers() const { return program_headers_; }
  const std::vector<Elf64_Shdr>& section_headers() const { return section_headers_; }

  // Contents of a section that occupies file space (empty for NOBITS and
  // for a section of size 0, wherever its offset points).
  std::span<const uint8_t> section_contents(const Elf64_Shdr& section) const;
  // Name of a section from the section-name string table ("" when absent).
  std::string section_name(const Elf64_Shdr& section) const;

  // End of the header tables: the ELF header and the program headers.
  uint64_t header_tables_end() const;

 private:
  std::span<const uint8_t> bytes_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Phdr> program_headers_;
  std::vector<Elf64_Shdr> section_headers_;
};

// Copies a T out of bytes at offset; the caller has checked the bounds.
// (The host is little-endian like the files it reads.)
template <typename T>
T read_at(std::span<const uint8_t> bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace kimage
