/*
 * Builds small valid objects in memory, breaks one thing at a time in the raw bytes, and checks
 * what ElfObject::parse makes of them. The helpers read an ELF structure out of the byte vector,
 * let a test change a field, and write it back to the same place. Two plain tests cover a good
 * object and an excess of symbol names. The parameterized suite runs a table of damages, each
 * applied to a fresh small_object() and matched against the reason parse reports. The helpers rely
 * on fixed section and symbol indexes, so the table and small_object() must change together.
 */
#include "elf_object.h"

#include <gtest/gtest.h>

#include <functional>

#include "elf_test_object.h"

namespace host {
namespace {

using test::build_elf_object;

// The base object for the good case and for the damage table. The builder puts .text at file
// offset 64, straight after the ELF header, .data at 65 to 72, the relocation at 80, the symbols
// at 104 and the section headers at 248, for 696 bytes in total. Its one relocation fills the 8
// bytes of .data with the address of symbol 2, "imported".
std::vector<uint8_t> small_object() {
  return build_elf_object({{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, {0xc3}, 16},
                           {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(8, 0), 8}},
                          {{"entry", STB_GLOBAL, STT_FUNC, 1, 0}, {"imported", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0}},
                          {{2, 0, R_X86_64_64, 2, 0}});
}

// Copies the header out, since a byte vector can't be read as a struct directly. At least 64 bytes
// must be present, and changes to the copy reach the file only through put_header().
Elf64_Ehdr header_of(const std::vector<uint8_t>& bytes) {
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// Once e_shoff has been changed this way, the section helpers look for the table at the new place,
// so edit section headers or symbols first.
void put_header(std::vector<uint8_t>& bytes, const Elf64_Ehdr& h) { std::memcpy(bytes.data(), &h, sizeof h); }

// Finds the table through e_shoff of the current bytes and checks no bounds: the file header must
// still be intact and index must be below e_shnum. Index 0 is the null entry.
Elf64_Shdr section_header(const std::vector<uint8_t>& bytes, unsigned int index) {
  Elf64_Shdr s;
  std::memcpy(&s, bytes.data() + header_of(bytes).e_shoff + index * sizeof s, sizeof s);
  return s;
}

// Overwrites the header in place and moves no section bytes, so a changed offset or size makes the
// header disagree with the file, which is what the damages want.
void put_section_header(std::vector<uint8_t>& bytes, unsigned int index, const Elf64_Shdr& s) {
  std::memcpy(bytes.data() + header_of(bytes).e_shoff + index * sizeof s, &s, sizeof s);
}

// Entries of the symbol table, section 4 of small_object().
Elf64_Sym symbol(const std::vector<uint8_t>& bytes, unsigned int index) {
  Elf64_Sym sym;
  std::memcpy(&sym, bytes.data() + section_header(bytes, 4).sh_offset + index * sizeof sym, sizeof sym);
  return sym;
}

// Index 0 is the null symbol, so in small_object() 1 is "entry" and 2 is "imported".
void put_symbol(std::vector<uint8_t>& bytes, unsigned int index, const Elf64_Sym& sym) {
  std::memcpy(bytes.data() + section_header(bytes, 4).sh_offset + index * sizeof sym, &sym, sizeof sym);
}

// The first relocation entry, of section 3 of small_object(), with its
// symbol index set to `symbol`.
void set_first_relocation_symbol(std::vector<uint8_t>& bytes, uint32_t symbol) {
  const Elf64_Shdr s = section_header(bytes, 3);
  Elf64_Rela r;
  std::memcpy(&r, bytes.data() + s.sh_offset, sizeof r);
  // r_info holds the symbol in its upper 32 bits and the type in the lower 32. The type is carried
  // over so that the symbol is the only thing that changes.
  r.r_info = ELF64_R_INFO(symbol, ELF64_R_TYPE(r.r_info));
  std::memcpy(bytes.data() + s.sh_offset, &r, sizeof r);
}

TEST(ElfObject, ReadsSectionsSymbolsAndRelocations) {
  std::string why;
  auto object = ElfObject::parse(small_object(), &why);
  ASSERT_TRUE(object) << why;
  const ElfSection* text = object->find_section(".text");
  // The ASSERT forms stop the test here, because the lines after them dereference the pointer or
  // index into the result.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(object->section_data(*text).size(), 1u);
  EXPECT_EQ(object->section_data(*text)[0], 0xc3);
  // The null symbol is kept in the list, so two given symbols make three, and the indexes used by
  // relocations apply to symbols() unchanged.
  ASSERT_EQ(object->symbols().size(), 3u);
  EXPECT_EQ(object->symbols()[1].name, "entry");
  EXPECT_EQ(object->symbols()[2].shndx, SHN_UNDEF);
  const ElfSection* rela = object->find_section(".rela.data");
  ASSERT_NE(rela, nullptr);
  ASSERT_EQ(object->relocations(*rela).size(), 1u);
  EXPECT_EQ(object->relocations(*rela)[0].type, static_cast<uint32_t>(R_X86_64_64));
  EXPECT_EQ(object->relocations(*rela)[0].symbol, 2u);
}

// A hundred symbols that all name one string of a thousand bytes: each
// name was read and copied once per symbol, 100 KB from a file of 4 KB (a
// file of 300 KB took 500 MB this way).
TEST(ElfObject, RefusesNamesLongerTogetherThanTheFile) {
  // The long name comes first, which places it at offset 1 of the string table, after the leading
  // zero byte.
  std::vector<test::TestSymbol> symbols = {{std::string(1000, 'a'), STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0}};
  for (int i = 0; i < 99; ++i) symbols.push_back({"s", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  std::vector<uint8_t> bytes =
      build_elf_object({{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, {0xc3}, 16}}, symbols, {});
  std::string why;
  // The untouched file must pass, so that the later refusal can only come from the renamed
  // symbols. Its symbol names add up to 1000 + 99 = 1099 bytes in a file of 4056.
  ASSERT_TRUE(ElfObject::parse(bytes, &why)) << why;
  // Without relocations the symbol table is section 2, not 4, so symbol() and put_symbol() can't
  // be used in this test.
  const Elf64_Shdr symtab = section_header(bytes, 2);
  // Symbol 1 already has the long name and 0 is the null entry, so the loop renames 2 to 100. The
  // names then come to 100 * 1000 = 100000 bytes while the file keeps its size.
  for (unsigned int i = 2; i <= symbols.size(); ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, bytes.data() + symtab.sh_offset + i * sizeof sym, sizeof sym);
    sym.st_name = 1;
    std::memcpy(bytes.data() + symtab.sh_offset + i * sizeof sym, &sym, sizeof sym);
  }
  EXPECT_FALSE(ElfObject::parse(bytes, &why));
  EXPECT_EQ(why, "names of sections and symbols longer together than the file");
}

// One row of the table. `what` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores. `apply` edits the bytes in place, and `reason` is a fragment of
// the expected error.
struct Damage {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> apply;
  const char* reason;
};

class ElfObjectDamage : public ::testing::TestWithParam<Damage> {};

// Looks for the reason as a substring, so a row need not spell out the whole message. Checking the
// reason as well as the refusal shows that the intended check fired and not some other one that
// the damage also trips.
TEST_P(ElfObjectDamage, IsRefusedWithItsReason) {
  std::vector<uint8_t> bytes = small_object();
  GetParam().apply(bytes);
  std::string why;
  EXPECT_FALSE(ElfObject::parse(bytes, &why));
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

// Section indexes of small_object: 1 .text, 2 .data, 3 .rela.data,
// 4 .symtab, 5 .strtab, 6 .shstrtab.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfObjectDamage,
    ::testing::Values(Damage{"short", [](auto& b) { b.resize(40); }, "too short"},
                      Damage{"magic", [](auto& b) { b[0] = 0; }, "not an ELF file"},
                      Damage{"class", [](auto& b) { b[EI_CLASS] = ELFCLASS32; }, "64-bit little-endian"},
                      Damage{"type",
                             [](auto& b) {
                               auto h = header_of(b);
                               h.e_type = ET_DYN;
                               put_header(b, h);
                             },
                             "not a relocatable"},
                      Damage{"machine",
                             [](auto& b) {
                               auto h = header_of(b);
                               h.e_machine = EM_386;
                               put_header(b, h);
                             },
                             "not an x86-64"},
                      Damage{"headers_outside",
                             [](auto& b) {
                               auto h = header_of(b);
                               // Leaves 10 bytes after the table's start, too few for even one
                               // 64-byte section header.
                               h.e_shoff = b.size() - 10;
                               put_header(b, h);
                             },
                             "section headers outside"},
                      Damage{"header_count_overflow",
                             [](auto& b) {
                               auto h = header_of(b);
                               // The offset is 2^64 - 9. Adding the table's 7 * 64 = 448 bytes in
                               // 64 bits wraps round to 439, which lies inside the 696-byte file,
                               // so comparing the plain sum with the file size would accept it.
                               h.e_shoff = ~0ull - 8;
                               put_header(b, h);
                             },
                             "section headers outside"},
                      Damage{"section_outside",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               s.sh_size = 1ull << 40;
                               put_section_header(b, 1, s);
                             },
                             "section 1 outside"},
                      // .data's offset pointing at the code: its bytes
                      // would be taken for the data and the other way round.
                      Damage{"sections_overlap",
                             [](auto& b) {
                               auto s = section_header(b, 2);
                               s.sh_offset = section_header(b, 1).sh_offset;
                               put_section_header(b, 2, s);
                             },
                             "sections overlap in the file"},
                      Damage{"section_over_the_header",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               // The one byte of .text now lies within the 64-byte ELF header, so
                               // the header has to count as an occupied range along with the
                               // sections.
                               s.sh_offset = 8;
                               put_section_header(b, 1, s);
                             },
                             "sections overlap in the file"},
                      Damage{"code_not_allocated",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               s.sh_flags = SHF_EXECINSTR;
                               put_section_header(b, 1, s);
                             },
                             "section .text is not allocated"},
                      Damage{"text_without_flags",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               // Here the execute flag is gone as well, yet the same reason is
                               // expected, so the check can't depend on that flag alone.
                               s.sh_flags = 0;
                               put_section_header(b, 1, s);
                             },
                             "section .text is not allocated"},
                      Damage{"function_in_data",
                             [](auto& b) {
                               auto sym = symbol(b, 1);
                               // "entry" is a function symbol, and section 2 is .data, which is
                               // writable but not executable.
                               sym.st_shndx = 2;
                               put_symbol(b, 1, sym);
                             },
                             "function entry lies outside executable code"},
                      Damage{"code_not_executable",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               s.sh_flags = SHF_ALLOC;
                               put_section_header(b, 1, s);
                             },
                             "section .text is not executable"},
                      Damage{"alignment",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               // ELF allows only 0 or a power of two as an alignment. 24 is a
                               // multiple of 8 but not a power of two.
                               s.sh_addralign = 24;
                               put_section_header(b, 1, s);
                             },
                             "invalid alignment"},
                      Damage{"name_table_index",
                             [](auto& b) {
                               auto h = header_of(b);
                               h.e_shstrndx = 99;
                               put_header(b, h);
                             },
                             "no section name table"},
                      Damage{"section_name",
                             [](auto& b) {
                               auto s = section_header(b, 1);
                               s.sh_name = 1u << 30;
                               put_section_header(b, 1, s);
                             },
                             "invalid name"},
                      Damage{"null_entry_as_symbols",
                             [](auto& b) {
                               auto s = section_header(b, 0);
                               s.sh_type = SHT_SYMTAB;
                               put_section_header(b, 0, s);
                             },
                             "section header 0 is not the null entry"},
                      Damage{"no_symbols",
                             [](auto& b) {
                               auto s = section_header(b, 4);
                               // The relocation section still links to section 4, but the error
                               // has to name the missing symbol table.
                               s.sh_type = SHT_PROGBITS;
                               put_section_header(b, 4, s);
                             },
                             "no symbol table"},
                      Damage{"symbol_size",
                             [](auto& b) {
                               auto s = section_header(b, 4);
                               // Three symbols take 72 bytes. 71 is no multiple of the 24-byte
                               // entry size.
                               s.sh_size -= 1;
                               put_section_header(b, 4, s);
                             },
                             "malformed symbol table"},
                      Damage{"symbol_strings",
                             [](auto& b) {
                               auto s = section_header(b, 4);
                               // Section 1 is .text, which exists but isn't a string table, so a
                               // range check on the link isn't enough.
                               s.sh_link = 1;
                               put_section_header(b, 4, s);
                             },
                             "without a string table"},
                      Damage{"unterminated_strings",
                             [](auto& b) {
                               auto s = section_header(b, 5);
                               // Cuts the table to a zero byte and "en". The name at offset 1 then
                               // has no terminator within its section, although the file goes on
                               // after it.
                               s.sh_size = 3;
                               put_section_header(b, 5, s);
                             },
                             "invalid name"},
                      Damage{"symbol_section",
                             [](auto& b) {
                               auto sym = symbol(b, 1);
                               // 77 is beyond the 7 sections and below the reserved range that
                               // holds special values such as SHN_ABS, so it counts as an ordinary
                               // index.
                               sym.st_shndx = 77;
                               put_symbol(b, 1, sym);
                             },
                             "refers to a section that does not exist"},
                      Damage{"relocation_symbol", [](auto& b) { set_first_relocation_symbol(b, 1000); },
                             "symbol that does not exist"},
                      Damage{"relocation_target",
                             [](auto& b) {
                               auto s = section_header(b, 3);
                               s.sh_info = 40;
                               put_section_header(b, 3, s);
                             },
                             "section that does not exist"},
                      Damage{"relocation_table",
                             [](auto& b) {
                               auto s = section_header(b, 3);
                               // Section 5 is .strtab, so the link names a real section of the
                               // wrong kind.
                               s.sh_link = 5;
                               put_section_header(b, 3, s);
                             },
                             "not tied to the symbol table"},
                      Damage{"symbol_binding",
                             [](auto& b) {
                               auto sym = symbol(b, 1);
                               // The binding is the upper four bits of st_info, and 15 is the
                               // largest value they hold. The type stays STT_FUNC, leaving the
                               // binding as the only change.
                               sym.st_info = ELF64_ST_INFO(15, STT_FUNC);
                               put_symbol(b, 1, sym);
                             },
                             "symbol entry has binding 15, neither local, global nor weak"},
                      Damage{"unique_binding",
                             [](auto& b) {
                               auto sym = symbol(b, 2);
                               sym.st_info = ELF64_ST_INFO(STB_GNU_UNIQUE, STT_NOTYPE);
                               put_symbol(b, 2, sym);
                             },
                             "symbol imported has binding 10, neither local, global nor weak"},
                      // Only a named undefined symbol is an import:
                      // these resolved to the address 0.
                      Damage{"relocation_against_symbol_zero", [](auto& b) { set_first_relocation_symbol(b, 0); },
                             "relocation in .data at offset 0 against symbol 0, which is "
                             "undefined and has no name"},
                      Damage{"relocation_against_an_unnamed_import",
                             [](auto& b) {
                               auto sym = symbol(b, 2);
                               // Offset 0 is the string table's leading zero byte, which reads as
                               // an empty name. The relocation already refers to symbol 2, so it
                               // needs no edit.
                               sym.st_name = 0;
                               put_symbol(b, 2, sym);
                             },
                             "relocation in .data at offset 0 against symbol 2, which is "
                             "undefined and has no name"},
                      Damage{"relocation_without_addend",
                             [](auto& b) {
                               auto s = section_header(b, 3);
                               s.sh_type = SHT_REL;
                               put_section_header(b, 3, s);
                             },
                             "without addends"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace host
