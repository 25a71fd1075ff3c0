/*
 * Binds small ELF objects built in memory and checks the result by running its code, reading its
 * data and looking at the page permissions. One object with three functions and a data slot serves
 * most tests; its imports are a function and a variable defined here. The failure cases add one
 * bad relocation to that object, alter a symbol, withhold an import or use a separate object, and
 * compare the reason given.
 */
#include "module_binding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "elf_test_object.h"

extern "C" int binding_test_answer() { return 42; }
static long binding_test_value = 1234;

namespace host {
namespace {

using test::build_elf_object;
using test::TestRelocation;

// Offers exactly the two imports of the test object; null for any other name means that it is not
// offered.
const void* resolve_test_imports(std::string_view name) {
  if (name == "answer") return reinterpret_cast<const void*>(&binding_test_answer);
  if (name == "value") return &binding_test_value;
  return nullptr;
}

// Three small functions, hand-assembled:
//   load_value:   mov value@GOTPCREL(%rip), %rax; mov (%rax), %rax; ret
//   tail:         jmp answer@PLT
//   slot_address: lea slot(%rip), %rax; ret
// and a data slot holding the address of tail.
std::vector<uint8_t> text_bytes() {
  // The functions start at 0, 16 and 32. The gaps are filled with int3, so running past the end of
  // one traps.
  std::vector<uint8_t> text(48, 0xcc);
  const uint8_t load_value[] = {0x48, 0x8b, 0x05, 0, 0, 0, 0, 0x48, 0x8b, 0x00, 0xc3};
  const uint8_t tail[] = {0xe9, 0, 0, 0, 0};
  const uint8_t slot_address[] = {0x48, 0x8d, 0x05, 0, 0, 0, 0, 0xc3};
  std::memcpy(text.data(), load_value, sizeof load_value);
  std::memcpy(text.data() + 16, tail, sizeof tail);
  std::memcpy(text.data() + 32, slot_address, sizeof slot_address);
  return text;
}

// These are indices into the symbol list in test_object and must follow its order. They start at 1
// because index 0 of an ELF symbol table is the null symbol.
enum : uint32_t { sym_load_value = 1, sym_tail, sym_slot_address, sym_value, sym_answer, sym_slot };

std::vector<uint8_t> test_object(std::vector<TestRelocation> extra = {}, uint8_t answer_bind = STB_GLOBAL) {
  // Each entry gives the target section, offset, type, symbol and addend. The offsets are the zero
  // bytes left in text_bytes: 3 follows three opcode bytes, 17 is 16 + 1 and 35 is 32 + 3. The
  // addend is -4 because the processor counts from the end of the 4-byte field, while the
  // relocation is computed from its start.
  std::vector<TestRelocation> relocations = {{1, 3, R_X86_64_REX_GOTPCRELX, sym_value, -4},
                                             {1, 17, R_X86_64_PLT32, sym_answer, -4},
                                             {1, 35, R_X86_64_PC32, sym_slot, -4},
                                             {2, 0, R_X86_64_64, sym_tail, 0}};
  relocations.insert(relocations.end(), extra.begin(), extra.end());
  return build_elf_object({{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text_bytes(), 16},
                           {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(8, 0), 8}},
                          {{"load_value", STB_GLOBAL, STT_FUNC, 1, 0},
                           {"tail", STB_GLOBAL, STT_FUNC, 1, 16},
                           {"slot_address", STB_GLOBAL, STT_FUNC, 1, 32},
                           {"value", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0},
                           {"answer", answer_bind, STT_NOTYPE, SHN_UNDEF, 0},
                           {"slot", STB_GLOBAL, STT_OBJECT, 2, 0}},
                          relocations);
}

// The parsed object ends with this call, so the tests that use the returned image also show that
// it does not depend on the object.
std::unique_ptr<ModuleImage> bind_test_object(
    const std::vector<uint8_t>& bytes, std::string* why,
    const std::function<const void*(std::string_view)>& resolve = resolve_test_imports) {
  auto object = ElfObject::parse(bytes, why);
  if (!object) return nullptr;
  return bind_module(*object, resolve, why);
}

// The permissions of the mapping that holds `address`, as /proc/self/maps shows them.
std::string permissions_of(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto target = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t start, end;
    char dash;
    std::string perms;
    in >> std::hex >> start >> dash >> end >> perms;
    // The end address of a mapping is exclusive.
    if (target >= start && target < end) return perms;
  }
  return "";
}

TEST(ModuleBinding, ResolvesImportsThroughSlotsAndStubsAndRunsTheCode) {
  std::string why;
  auto image = bind_test_object(test_object(), &why);
  ASSERT_TRUE(image) << why;
  auto load_value = reinterpret_cast<long (*)()>(image->symbol_address("load_value"));
  auto tail = reinterpret_cast<int (*)()>(image->symbol_address("tail"));
  auto slot_address = reinterpret_cast<void* (*)()>(image->symbol_address("slot_address"));
  ASSERT_TRUE(load_value && tail && slot_address);
  // Reads the variable through its slot in the table: the first instruction loads the address, the
  // second the value.
  EXPECT_EQ(load_value(), 1234);
  // The function is a single jump to the stub, which jumps on to binding_test_answer; that
  // function's return then leads straight back here.
  EXPECT_EQ(tail(), 42);
  void* slot = image->symbol_address("slot");
  EXPECT_EQ(slot_address(), slot);
  EXPECT_EQ(*static_cast<void**>(slot), image->symbol_address("tail"));

  EXPECT_EQ(permissions_of(image->symbol_address("tail")), "r-xp");
  EXPECT_EQ(permissions_of(slot), "rw-p");
  EXPECT_TRUE(image->writable(slot, 8));
  EXPECT_FALSE(image->writable(image->symbol_address("tail"), 1));
  EXPECT_TRUE(image->contains(slot, 8));
  EXPECT_TRUE(image->executable(image->symbol_address("tail")));
  EXPECT_FALSE(image->executable(slot));
  // Imports are bound but not listed among the module's own symbols.
  EXPECT_EQ(image->symbol_address("value"), nullptr);
}

TEST(ModuleBinding, LeavesAnUnofferedWeakImportAtZero) {
  std::string why;
  // Offers the variable but not the function. The function is a weak import here, so its slot
  // holds zero and the binding succeeds. tail must not be called, as it would jump to address 0.
  auto image = bind_test_object(test_object({}, STB_WEAK), &why, [](std::string_view name) {
    return name == "value" ? resolve_test_imports(name) : nullptr;
  });
  ASSERT_TRUE(image) << why;
  auto load_value = reinterpret_cast<long (*)()>(image->symbol_address("load_value"));
  EXPECT_EQ(load_value(), 1234);
}

TEST(ModuleBinding, RefusesWhatItCannotBind) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<const void*(std::string_view)> resolve;
    const char* reason;
  };
  std::vector<uint8_t> common = test_object();
  {
    // Turn the symbol "slot" into a common symbol.
    std::string why;
    auto object = ElfObject::parse(common, &why);
    const ElfSection* symtab = object->find_section(".symtab");
    Elf64_Sym sym;
    // Finds the entry by its index in the symbol table, so that it can be changed in the raw bytes
    // before they are parsed again.
    std::size_t at = symtab->offset + sym_slot * sizeof sym;
    std::memcpy(&sym, common.data() + at, sizeof sym);
    sym.st_shndx = SHN_COMMON;
    std::memcpy(common.data() + at, &sym, sizeof sym);
  }
  // Offset 40 lies in the padding after slot_address, clear of the other fields, so those cases
  // fail for the intended reason. A 4-byte field at 46 has only 2 of the 48 code bytes left. The
  // 32-bit case relies on the test's variable lying above 2 GiB.
  std::vector<Case> cases = {
      {"import not offered", test_object(), [](std::string_view) { return nullptr; }, "unknown symbol value"},
      {"unsupported type", test_object({{1, 40, R_X86_64_TPOFF32, sym_value, 0}}), resolve_test_imports,
       "unsupported relocation type 23"},
      {"outside the section", test_object({{1, 46, R_X86_64_PC32, sym_slot, 0}}), resolve_test_imports,
       "relocation outside section .text"},
      {"absolute 32-bit address of an import", test_object({{1, 40, R_X86_64_32S, sym_value, 0}}), resolve_test_imports,
       "out of range"},
      {"common symbol", common, resolve_test_imports, "common symbol slot"},
      // The call field at 17 and one more field starting inside it; two
      // fields at one place.
      {"fields sharing bytes", test_object({{1, 19, R_X86_64_PC32, sym_slot, -4}}), resolve_test_imports,
       "relocations at offsets 17 and 19 of .text write over each other"},
      {"fields at one place", test_object({{2, 0, R_X86_64_64, sym_load_value, 0}}), resolve_test_imports,
       "relocations at offsets 0 and 0 of .data write over each other"},
      {"an 8-byte field over the next", test_object({{1, 13, R_X86_64_64, sym_slot, 0}}), resolve_test_imports,
       "relocations at offsets 13 and 17 of .text write over each other"},
      {"thread-local data",
       build_elf_object({{".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, {1, 2, 3, 4}, 4}}, {}, {}),
       resolve_test_imports, "thread-local"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(bind_test_object(c.bytes, &why, c.resolve), nullptr) << c.what;
    // Looks for a part of the message only, so the wording around it may change.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
}  // namespace host
