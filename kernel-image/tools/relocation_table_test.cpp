/*
 * Runs ELF files through layout analysis and relocation extraction, and checks which fields are
 * listed, which are counted as skipped and which make the kernel refused. Most inputs come from
 * the conforming fixture kernel with its relocations changed; two tests instead patch section
 * headers in the written bytes, to reach states such as a cut-off entry. The encoder is tested on
 * hand-made lists, and the last test uses a linked probe whose own symbols tell where its fields
 * lie.
 */
#include "relocation_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "file_io.h"
#include "kernel_fixtures.h"

namespace {

using fixtures::FixtureKernel;
using fixtures::FixtureRelocation;
using fixtures::FixtureSymbol;
using testing::ElementsAre;
using testing::HasSubstr;

// Link-time addresses of the fixture's code and data. The code starts at the link base, and the
// relocation span ends at data + 0x2000, as the refusal text below shows.
constexpr uint64_t text = 0xffffffff81000000, data = 0xffffffff81200000;

// The layout analysis runs first because extraction needs the relocation span. The lists hold
// plain numbers, so they outlive the local ELF object.
kimage::RelocationLists extract(const std::vector<uint8_t>& bytes) {
  kimage::Elf64File elf(bytes);
  return kimage::extract_relocations(elf, kimage::analyse_kernel_layout(elf));
}

// Gives the refusal as text, so that a kernel wrongly accepted fails the comparison with a
// readable "(accepted)". Exceptions of other types pass through and fail the test.
std::string refusal(const FixtureKernel& kernel) {
  try {
    extract(fixtures::write_fixture_elf(kernel));
  } catch (const kimage::KernelRejected& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(RelocationTable, ListsAbsoluteFieldsAndSkipsTheRest) {
  kimage::RelocationLists lists = extract(fixtures::write_fixture_elf(fixtures::conforming_kernel()));
  // The field at data + 0x1ff8 is the last place for 8 bytes: it ends exactly at the span's end,
  // data + 0x2000.
  EXPECT_THAT(lists.fields64, ElementsAre(uint32_t(text + 0x100), uint32_t(data + 0x10), uint32_t(data + 0x1ff8)));
  EXPECT_THAT(lists.fields32, ElementsAre(uint32_t(text + 0x200), uint32_t(data + 0x20)));
  // With the five listed fields these two make up the fixture's seven relocations.
  EXPECT_EQ(lists.skipped_pc_relative, 1u);
  EXPECT_EQ(lists.skipped_absolute, 1u);
}

TEST(RelocationTable, SkippedKinds) {
  FixtureKernel k = fixtures::conforming_kernel();
  // Replaces the fixture's relocations, so the counts below come from these seven alone: three
  // PC-relative, one R_X86_64_NONE that is counted nowhere, two against undefined or absolute
  // symbols, and one that is listed.
  k.relocations = {
      {text + 0x500, R_X86_64_PLT32},
      {text + 0x508, R_X86_64_PC64},
      {text + 0x510, R_X86_64_PC16},
      {text + 0x520, R_X86_64_NONE},
      {text + 0x528, R_X86_64_64, FixtureSymbol::undefined},
      {text + 0x530, R_X86_64_32S, FixtureSymbol::absolute},
      {text + 0x538, R_X86_64_64},
  };
  kimage::RelocationLists lists = extract(fixtures::write_fixture_elf(k));
  EXPECT_THAT(lists.fields64, ElementsAre(uint32_t(text + 0x538)));
  EXPECT_THAT(lists.fields32, ElementsAre());
  EXPECT_EQ(lists.skipped_pc_relative, 3u);
  EXPECT_EQ(lists.skipped_absolute, 2u);
}

TEST(RelocationTable, RelocationsTheDecompressorCannotApplyAreRefused) {
  struct Case {
    const char* name;
    std::vector<FixtureRelocation> extra;
    const char* reason;
  };
  // The span ends at data + 0x2000. Eight bytes from data + 0x1ffc would reach 0x2004 and four
  // from 0x1ffe would reach 0x2002, so both cross it although they start inside. The last case
  // puts a 32-bit field into the second half of the fixture's 64-bit field at text + 0x100.
  const Case cases[] = {
      {"in the zero-initialised memory",
       {{data + 0x2010, R_X86_64_64}},
       "relocation at 0xffffffff81202010 lies outside the relocation span [0xffffffff81000000, 0xffffffff81202000)"},
      {"64-bit field across the span's end", {{data + 0x1ffc, R_X86_64_64}}, "lies outside the relocation span"},
      {"32-bit field across the span's end", {{data + 0x1ffe, R_X86_64_32S}}, "lies outside the relocation span"},
      {"below the image", {{text - 0x1000, R_X86_64_64}}, "lies outside the relocation span"},
      {"GOT-relative", {{text + 0x600, R_X86_64_REX_GOTPCRELX}}, "relocation type 42 at 0xffffffff81000600"},
      {"16-bit absolute", {{text + 0x600, R_X86_64_16}}, "cannot be applied by the decompressor"},
      {"two relocations on one field",
       {{text + 0x104, R_X86_64_32}},
       "two relocations touch the same bytes at 0xffffffff81000104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureKernel k = fixtures::conforming_kernel();
    // Added to relocations that are accepted on their own, so the refusal is due to the extra one.
    k.relocations.insert(k.relocations.end(), c.extra.begin(), c.extra.end());
    EXPECT_THAT(refusal(k), HasSubstr(c.reason));
  }
  FixtureKernel k = fixtures::conforming_kernel();
  // Leaves out the relocation section itself, which is refused, unlike a section that is there but
  // empty.
  k.relocation_section = false;
  EXPECT_THAT(refusal(k), HasSubstr("link it with --emit-relocs"));
}

// A section of size 0 fits the file wherever its header puts it; it must
// read as empty there, without a view that starts past the file's end or
// wraps around the address range.
TEST(RelocationTable, EmptySectionsAnywhereReadAsEmpty) {
  FixtureKernel k = fixtures::conforming_kernel();
  k.relocations.clear();
  const std::vector<uint8_t> written = fixtures::write_fixture_elf(k);
  const struct {
    const char* name;
    uint64_t offset;  // of the empty relocation section and symbol table
  } cases[] = {
      {"at the file's end", written.size()},
      {"one byte past the end", written.size() + 1},
      {"far past the end", uint64_t{1} << 40},
      {"near the top of the address range", ~uint64_t{0} - 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = written;
    Elf64_Ehdr h;
    // Copied out instead of cast, since the byte buffer promises no alignment for the ELF
    // structures.
    std::memcpy(&h, bytes.data(), sizeof h);
    for (unsigned i = 0; i < h.e_shnum; ++i) {
      Elf64_Shdr s;
      std::memcpy(&s, bytes.data() + h.e_shoff + i * sizeof s, sizeof s);
      if (s.sh_type != SHT_RELA && s.sh_type != SHT_SYMTAB) continue;
      s.sh_offset = c.offset;
      s.sh_size = 0;
      std::memcpy(bytes.data() + h.e_shoff + i * sizeof s, &s, sizeof s);
    }
    kimage::Elf64File elf(bytes);
    // Addresses are compared as integers because ordering pointers that may not point into the
    // same array has no defined meaning.
    const auto file_start = reinterpret_cast<uintptr_t>(bytes.data());
    unsigned empty = 0;
    for (const Elf64_Shdr& s : elf.section_headers()) {
      if (s.sh_type != SHT_RELA && s.sh_type != SHT_SYMTAB) continue;
      ++empty;
      const std::span<const uint8_t> contents = elf.section_contents(s);
      EXPECT_TRUE(contents.empty());
      const auto at = reinterpret_cast<uintptr_t>(contents.data());
      // A null start is allowed, as is the position one past the last byte; both are valid for an
      // empty view.
      EXPECT_TRUE(at == 0 || (at >= file_start && at - file_start <= bytes.size())) << std::hex << at - file_start;
    }
    // One relocation section and one symbol table: confirms that the loop above did look at both
    // patched headers.
    EXPECT_EQ(empty, 2u);
    // Must be accepted: size 0 is a whole number of entries and of symbols, and the empty section
    // still counts as found.
    const kimage::RelocationLists lists = extract(bytes);
    EXPECT_THAT(lists.fields64, ElementsAre());
    EXPECT_THAT(lists.fields32, ElementsAre());
  }
}

// One field of the relocation section's header edited: a size that cuts an
// entry, or a symbol table that is some other section. Either would drop
// relocations without a word (with sh_size 1, all of them).
TEST(RelocationTable, ARelocationSectionThatCannotBeReadWholeIsRefused) {
  const std::vector<uint8_t> written = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  Elf64_Ehdr h;
  std::memcpy(&h, written.data(), sizeof h);
  // Zero can stand for "not found" because section 0 is ELF's reserved null section. For the code
  // and the string table the first match is kept.
  unsigned rela_index = 0, text_index = 0, names_index = 0;
  for (unsigned i = 0; i < h.e_shnum; ++i) {
    Elf64_Shdr s;
    std::memcpy(&s, written.data() + h.e_shoff + i * sizeof s, sizeof s);
    if (s.sh_type == SHT_RELA) rela_index = i;
    if (s.sh_type == SHT_PROGBITS && !text_index) text_index = i;
    if (s.sh_type == SHT_STRTAB && !names_index) names_index = i;
  }
  ASSERT_NE(rela_index, 0u);
  const uint64_t rela_at = h.e_shoff + rela_index * sizeof(Elf64_Shdr);
  Elf64_Shdr rela;
  std::memcpy(&rela, written.data() + rela_at, sizeof rela);
  // Seven entries of 24 bytes are 168 (0xa8), from which the sizes expected below follow: one less
  // is 0xa7, and three and a half entries are 84 (0x54).
  ASSERT_EQ(rela.sh_size, 7 * sizeof(Elf64_Rela));
  const std::string symbols_of = "relocation section .rela.fixture names section ";
  const struct {
    const char* name;
    std::function<void(Elf64_Shdr&)> edit;
    std::string reason;
  } cases[] = {
      {"one byte", [](auto& s) { s.sh_size = 1; },
       "relocation section .rela.fixture is 0x1 bytes long, not a whole number of 24-byte entries"},
      {"one byte short", [](auto& s) { s.sh_size -= 1; }, "is 0xa7 bytes long, not a whole number"},
      {"half an entry", [](auto& s) { s.sh_size = 3 * sizeof(Elf64_Rela) + 12; }, "is 0x54 bytes long"},
      {"symbols from the code", [&](auto& s) { s.sh_link = text_index; },
       symbols_of + std::to_string(text_index) + " as its symbol table, which is no table of whole 24-byte symbols"},
      {"symbols from a string table", [&](auto& s) { s.sh_link = names_index; },
       symbols_of + std::to_string(names_index) + " as its symbol table"},
      {"symbols from itself", [&](auto& s) { s.sh_link = rela_index; },
       symbols_of + std::to_string(rela_index) + " as its symbol table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = written;
    // Starts from the untouched header, so a case differs from the accepted file in one field
    // only.
    Elf64_Shdr s = rela;
    c.edit(s);
    std::memcpy(bytes.data() + rela_at, &s, sizeof s);
    std::string reason = "(accepted)";
    try {
      extract(bytes);
    } catch (const kimage::KernelRejected& e) {
      reason = e.what();
    }
    EXPECT_THAT(reason, HasSubstr(c.reason));
  }
}

TEST(RelocationTable, EncodedLayoutEndsWithThe32BitList) {
  kimage::RelocationLists lists;
  lists.fields64 = {0x81000010, 0x81000020};
  lists.fields32 = {0x81000008};
  std::vector<uint8_t> bytes = kimage::encode_relocation_table(lists);
  std::vector<uint32_t> words(bytes.size() / 4);
  // Reads the words in the host's byte order, which matches the table's on a little-endian host.
  std::memcpy(words.data(), bytes.data(), bytes.size());
  // The table ends with the last 32-bit entry and has no closing zero, since the decompressor
  // starts from that word.
  EXPECT_THAT(words, ElementsAre(0u, 0x81000010u, 0x81000020u, 0u, 0x81000008u));
}

// The probe's reference table knows what kind each of its fields is.
TEST(RelocationTable, TheProbesReferencesLandInTheRightLists) {
  std::vector<uint8_t> bytes = kimage::read_whole_file(PROBE_ELF);
  // Not done through extract, because the ELF object is needed again below to look up the symbols.
  kimage::Elf64File elf(bytes);
  kimage::RelocationLists lists = kimage::extract_relocations(elf, kimage::analyse_kernel_layout(elf));
  std::map<std::string, uint64_t> symbols;
  for (const Elf64_Shdr& s : elf.section_headers()) {
    if (s.sh_type != SHT_SYMTAB) continue;
    std::span<const uint8_t> table = elf.section_contents(s);
    // A symbol table's sh_link names the string table that holds its names; st_name is an offset
    // into it.
    std::span<const uint8_t> names = elf.section_contents(elf.section_headers()[s.sh_link]);
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= table.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym = kimage::read_at<Elf64_Sym>(table, at);
      // Symbols of the same name overwrite one another, so the last one in the table counts.
      symbols[reinterpret_cast<const char*>(names.data()) + sym.st_name] = sym.st_value;
    }
  }
  // The binary search relies on the sorted order extract_relocations gives its lists. The address
  // is cut to its low 32 bits, the form in which the lists hold it.
  auto in = [](const std::vector<uint32_t>& list, uint64_t address) {
    return std::binary_search(list.begin(), list.end(), static_cast<uint32_t>(address));
  };
  // Records of 16 bytes (64-bit field, PC-relative word, padding) and of
  // 8 bytes (32-bit field, PC-relative word).
  for (uint64_t r = symbols.at("probe_references64"); r < symbols.at("probe_references64_end"); r += 16) {
    // The record's first 8 bytes must be listed as a 64-bit field, while the PC-relative word at
    // offset 8 may appear in neither list.
    EXPECT_TRUE(in(lists.fields64, r)) << std::hex << r;
    EXPECT_FALSE(in(lists.fields32, r + 8) || in(lists.fields64, r + 8)) << std::hex << r + 8;
  }
  // Signed and unsigned references are held in separate probe tables but must both land in the one
  // 32-bit list.
  for (const char* list : {"probe_references32s", "probe_references32"}) {
    for (uint64_t r = symbols.at(list); r < symbols.at(std::string(list) + "_end"); r += 8) {
      EXPECT_TRUE(in(lists.fields32, r)) << list << std::hex << r;
      EXPECT_FALSE(in(lists.fields32, r + 4) || in(lists.fields64, r + 4)) << std::hex << r + 4;
    }
  }
  EXPECT_TRUE(in(lists.fields64, symbols.at("probe_text_reference")));
  // A field of the same width, but its value does not move with the kernel; listing it would make
  // the decompressor change it.
  EXPECT_FALSE(in(lists.fields64, symbols.at("probe_absolute_reference")));
}

}  // namespace
