#pragma once
// A checked view of an x86-64 ELF relocatable object (a module file): its
// sections, symbols and relocations. Parsing refuses anything that points
// outside the file, so later stages can index freely.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

struct ElfSection {
  unsigned int index;
  std::string name;
  uint32_t type;
  uint64_t flags;
  uint64_t offset;  // in the file
  uint64_t size;
  uint64_t addralign;
  uint32_t link;
  uint32_t info;
};

struct ElfSymbol {
  std::string name;
  uint64_t name_offset;  // file offset of the name
  uint8_t bind;
  uint8_t type;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};

struct ElfRelocation {
  uint64_t offset;  // in the target section
  uint32_t type;
  uint32_t symbol;
  int64_t addend;
};

class ElfObject {
 public:
  // Null, with a reason in *error, unless bytes hold a well-formed object.
  static std::optional<ElfObject> parse(std::vector<uint8_t> bytes, std::string* error);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  const ElfSection* find_section(const std::string& name) const;
  // The section's bytes in the file (empty for sections without file data).
  std::span<const uint8_t> section_data(const ElfSection& section) const;
  // The entries of a relocation section (SHT_RELA), each checked to name a
  // symbol that exists.
  const std::vector<ElfRelocation>& relocations(const ElfSection& rela) const { return relocations_[rela.index]; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<std::vector<ElfRelocation>> relocations_;  // by section index
};

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string* error);

}  // namespace host
