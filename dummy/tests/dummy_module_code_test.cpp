// The code of the built dummy module as module_code describes it: what
// changes it (the bytes and headers of loaded sections, relocations,
// global symbols) and what does not (module information, symbol versions,
// debugging information).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "dummy_fixture.h"
#include "host/elf_object.h"
#include "host/module_code.h"

namespace dummy_test {
namespace {

// One edit of the module file and whether module_code must still give the same result afterwards.
struct CodeCase {
  const char* what;
  // Changes one thing in the file, given where things lie in it.
  std::function<void(std::vector<uint8_t>&, const host::ElfObject&)> patch;
  bool same_code;
};

const host::ElfSection& section(const host::ElfObject& object, const std::string& name) {
  const host::ElfSection* found = object.find_section(name);
  // Throwing makes the test fail if the built module lacks the section, instead of letting a patch
  // hit unrelated bytes.
  if (!found) throw std::runtime_error("no section " + name);
  return *found;
}

// Flips the first byte of a section's data.
CodeCase flip_data(const char* what, const std::string& name, bool same_code) {
  // The name is captured by value because the function object outlives this call in the table of
  // cases. XOR with a nonzero value is certain to change the byte.
  return {what, [name](auto& bytes, const host::ElfObject& object) { bytes[section(object, name).offset] ^= 0x01; },
          same_code};
}

// File offset of the section's header, not of its data. Headers are 64 bytes each, so the one with
// index 3 lies 192 bytes after e_shoff. The header is copied out because the byte vector promises
// no suitable type or alignment.
std::size_t header_at(const std::vector<uint8_t>& bytes, const host::ElfSection& s) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header.e_shoff + s.index * sizeof(Elf64_Shdr);
}

// The index of the named symbol in the symbol table.
std::size_t symbol_index(const host::ElfObject& object, const std::string& name) {
  for (std::size_t i = 0; i < object.symbols().size(); ++i)
    if (object.symbols()[i].name == name) return i;
  // The index is used to compute a position in .symtab, so a missing name must not yield a usable
  // number.
  throw std::runtime_error("no symbol " + name);
}

const std::vector<CodeCase>& cases() {
  static const std::vector<CodeCase> table = {
      flip_data("module information", ".modinfo", true),
      flip_data("symbol versions", "__versions", true),
      flip_data("debugging information", ".debug_info", true),
      flip_data("code", ".text", false),
      flip_data("data", ".data", false),
      flip_data("parameter records", "__param", false),
      {"flags of a loaded section",
       [](auto& bytes, const host::ElfObject& object) {
         // SHF_WRITE is the lowest bit and the file is little-endian, so changing the first byte
         // of the field is enough.
         bytes[header_at(bytes, section(object, ".data.rel.ro")) + offsetof(Elf64_Shdr, sh_flags)] ^= SHF_WRITE;
       },
       false},
      {"addend of a code relocation",
       [](auto& bytes, const host::ElfObject& object) {
         // Changes the low byte of the first record's addend, which alters the address the code
         // would refer to while .text itself stays the same.
         bytes[section(object, ".rela.text").offset + offsetof(Elf64_Rela, r_addend)] ^= 0x08;
       },
       false},
      {"addend of a debugging relocation",
       [](auto& bytes, const host::ElfObject& object) {
         // The same edit as above, but in relocations that apply to debugging information only.
         bytes[section(object, ".rela.debug_info").offset + offsetof(Elf64_Rela, r_addend)] ^= 0x08;
       },
       true},
      {"value of a global symbol",
       [](auto& bytes, const host::ElfObject& object) {
         // Symbol records are 24 bytes with the value at offset 8, so index 5 would give byte 128
         // of .symtab.
         bytes[section(object, ".symtab").offset + symbol_index(object, "init_module") * sizeof(Elf64_Sym) +
               offsetof(Elf64_Sym, st_value)] ^= 0x10;
       },
       false},
      {"name of an import",
       [](auto& bytes, const host::ElfObject& object) {
         // name_offset is used as a position in the file, and overwriting one character there
         // turns the import into "Xonsume_skb".
         bytes[object.symbols()[symbol_index(object, "consume_skb")].name_offset] = 'X';
       },
       false},
  };
  return table;
}

TEST(DummyModuleCode, FollowsTheLoadedSectionsRelocationsAndGlobalSymbolsOnly) {
  std::string why;
  auto original = host::read_file(module_file, &why);
  ASSERT_TRUE(original) << why;
  auto object = host::ElfObject::parse(*original, &why);
  ASSERT_TRUE(object) << why;
  const std::string code = host::module_code(*object);
  for (const CodeCase& c : cases()) {
    // Each case starts from a fresh copy, so edits do not add up. The offsets come from the
    // unpatched object and hold for the copy, since patches change bytes in place without moving
    // anything.
    std::vector<uint8_t> bytes = *original;
    c.patch(bytes, *object);
    auto patched = host::ElfObject::parse(bytes, &why);
    // The patched file must still parse, so that the comparison below tests module_code and not
    // the parser.
    ASSERT_TRUE(patched) << c.what << ": " << why;
    EXPECT_EQ(host::module_code(*patched) == code, c.same_code) << c.what;
  }
}

}  // namespace
}  // namespace dummy_test
