// What the comparison of a bound image with its file finds: the built
// module bound as it is, compared with copies of its file that each say
// one thing other than the binding did. The fuzz harnesses hold every
// file the checks accept to this comparison.
#include "host/image_fidelity.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "dummy_fixture.h"
#include "host/elf_object.h"
#include "host/exported_symbols.h"
#include "host/module.h"
#include "host/module_binding.h"
#include "module_patch.h"

namespace dummy_test {
namespace {

// The expected text is a function because some messages contain sizes and counts of the built
// module, which are known only once it has been parsed.
struct FidelityCase {
  const char* what;
  Patch patch;  // of the file compared with the image of the unchanged one
  // The difference expected, given the unchanged file.
  std::function<std::string(const host::ElfObject&)> difference;
};

// For messages that do not depend on the module: the object is ignored and the fixed text
// returned. The text is captured by value, as the case outlives this call.
std::function<std::string(const host::ElfObject&)> says(std::string text) {
  return [text](const host::ElfObject&) { return text; };
}

// The section must exist, since the result of the lookup is used unchecked. Called with the
// unchanged file, it gives the size the image was bound with.
std::string size_of(const host::ElfObject& object, const std::string& section) {
  return std::to_string(object.find_section(section)->size);
}

class ImageFidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(ImageFidelity, FindsWhereTheFileSaysOtherwise) {
  std::string why;
  auto bytes = host::read_file(module_file, &why);
  ASSERT_TRUE(bytes) << why;
  auto object = host::ElfObject::parse(*bytes, &why);
  ASSERT_TRUE(object) << why;
  std::unique_ptr<host::ModuleImage> image;
  // The image comes from the unchanged bytes, and the check must accept them. The patch is applied
  // afterwards to a copy, so whatever is found below comes from the file's side and not from the
  // binding.
  ASSERT_EQ(host::check_module_image(*bytes, "built", true, &why, &image), 0) << why;
  EXPECT_EQ(host::image_differs_from_file(patched(*bytes, GetParam().patch), *image), GetParam().difference(*object));
}

// The first case changes nothing and expects an empty text, which means no difference. The others
// change one thing each, and the message must name exactly that: code_byte flips a bit in the
// first byte of .text, so the offset reported is 0.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageFidelity,
    ::testing::Values(
        FidelityCase{"the_same", [](auto&, const auto&, const auto&) {}, says("")},
        // What binding did with the copies the checks once let through.
        FidelityCase{"code_of_no_type", section_header(".text", [](auto& s, const auto&) { s.sh_type = SHT_NULL; }),
                     says("section .text is placed, but the file gives it nothing to load")},
        FidelityCase{"code_shorter", section_header(".text", [](auto& s, const auto&) { s.sh_size -= 16; }),
                     [](const host::ElfObject& object) {
                       // The image keeps the full size while the patched header says 16 less: for
                       // a .text of 4096 bytes the message gives 4096 and 4080.
                       return "section .text is placed with " + size_of(object, ".text") + " bytes, the file gives " +
                              std::to_string(object.find_section(".text")->size - 16);
                     }},
        FidelityCase{"code_relocations_fewer",
                     section_header(".rela.text", [](auto& s, const auto&) { s.sh_size -= sizeof(Elf64_Rela); }),
                     [](const host::ElfObject& object) {
                       // Taking the size of one Elf64_Rela off the section drops its last record.
                       // If 10 relocations were applied, the file now declares 9.
                       const std::size_t applied = object.relocations(*object.find_section(".rela.text")).size();
                       return "section .text had " + std::to_string(applied) +
                              " relocations applied, the file declares " + std::to_string(applied - 1);
                     }},
        FidelityCase{
            "code_relocations_for_another_section",
            section_header(".rela.text",
                           [](auto& s, const host::ElfObject& object) { s.sh_info = index_of(object, ".comment"); }),
            says("relocations named for .text apply to section .comment")},
        FidelityCase{"relocation_against_what_is_not_loaded",
                     relocation(".rela.data.rel.ro", against_code,
                                [](Elf64_Rela& r, const host::ElfObject& object) {
                                  // r_info holds both the symbol index and the relocation type.
                                  // Only the symbol is exchanged, for that of .comment, which is
                                  // not loaded; the type is carried over so that nothing else
                                  // differs.
                                  r.r_info = ELF64_R_INFO(section_symbol(object, ".comment"), ELF64_R_TYPE(r.r_info));
                                }),
                     says("a relocation of .data.rel.ro names .comment, which has no place in the image")},
        FidelityCase{"code_byte",
                     [](auto& bytes, const host::ElfObject& object,
                        const auto&) { bytes[object.find_section(".text")->offset] ^= 0x01; },
                     says("section .text differs from the file at offset 0")},
        FidelityCase{"data_not_writable",
                     section_header(".data", [](auto& s, const auto&) { s.sh_flags &= ~uint64_t{SHF_WRITE}; }),
                     says("section .data is writable in the image only")},
        FidelityCase{"code_not_executable",
                     section_header(".text", [](auto& s, const auto&) { s.sh_flags &= ~uint64_t{SHF_EXECINSTR}; }),
                     says("section .text is executable in the image only")},
        FidelityCase{"init_moved", symbol("init_module", [](Elf64_Sym& s, const auto&) { s.st_value += 16; }),
                     says("symbol init_module is not at its place in the image")},
        FidelityCase{"init_absolute", symbol("init_module", [](Elf64_Sym& s, const auto&) { s.st_shndx = SHN_ABS; }),
                     says("entry point init_module has no place in the image")},
        // Relocations that resolve to the address 0: the null symbol, and
        // the code's section symbol made undefined.
        FidelityCase{"relocation_against_symbol_zero",
                     relocation(".rela.data.rel.ro", against_code,
                                [](Elf64_Rela& r, const auto&) { r.r_info = ELF64_R_INFO(0, ELF64_R_TYPE(r.r_info)); }),
                     says("a relocation of .data.rel.ro names symbol 0, which is undefined and has no name")},
        FidelityCase{"code_section_symbol_undefined",
                     section_symbol_entry(".text", [](Elf64_Sym& s, const auto&) { s.st_shndx = SHN_UNDEF; }),
                     says("a relocation of .data.rel.local names symbol 1, which is undefined and has no name")}),
    [](const auto& info) { return std::string(info.param.what); });

// Files bound as they are, without the loader's checks: what their own
// image would run or overwrite, which those checks must refuse.
struct BoundCase {
  const char* what;
  Patch patch;
  std::string difference;
};

// Here the patched file is bound and then compared with its own image. The two agree with each
// other, so what is found is a fault of the layout itself.
class ImageFidelityOfItsOwnBinding : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ImageFidelityOfItsOwnBinding, FindsWhatTheLoaderMustRefuse) {
  std::string why;
  auto bytes = host::read_file(module_file, &why);
  ASSERT_TRUE(bytes) << why;
  const std::vector<uint8_t> file = patched(*bytes, GetParam().patch);
  auto object = host::ElfObject::parse(file, &why);
  ASSERT_TRUE(object) << why;
  // bind_module is called directly because check_module_image would apply the loader's checks
  // first. The function passed in resolves the module's imports against the host's exported
  // symbols and returns null for a name the host does not export.
  auto image = host::bind_module(
      *object,
      [](std::string_view name) -> const void* {
        const host::ExportedSymbol* symbol = host::find_exported_symbol(name);
        return symbol ? symbol->address : nullptr;
      },
      &why);
  ASSERT_TRUE(image) << why;
  EXPECT_EQ(host::image_differs_from_file(file, *image), GetParam().difference);
}

// Moves a symbol to a place in the given section; offset receives that section's size and returns
// the new value. For a .text of 4096 bytes, returning the size gives 4096, one past the last byte
// at 4095. The binding (local or global) is kept, while the type and size are cleared so that the
// symbol no longer claims to be a function of a certain length.
Patch entry_point(const std::string& name, const std::string& section, std::function<uint64_t(uint64_t)> offset) {
  return symbol(name, [section, offset](Elf64_Sym& s, const host::ElfObject& object) {
    s.st_info = ELF64_ST_INFO(ELF64_ST_BIND(s.st_info), STT_NOTYPE);
    s.st_shndx = static_cast<uint16_t>(index_of(object, section));
    s.st_value = offset(object.find_section(section)->size);
    s.st_size = 0;
  });
}

// An entry point has to lie on a byte of code: the end of .text is just past it, and an empty
// section has none even when its flags make it loadable and executable. In the two parameter cases
// record 0 points into __param itself, so storing the parameter's value would overwrite the
// pointer to its operations or its name.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageFidelityOfItsOwnBinding,
    ::testing::Values(BoundCase{"init_at_the_end_of_the_code",
                                entry_point("init_module", ".text", [](uint64_t size) { return size; }),
                                "entry point init_module is not on a byte of the module's code"},
                      BoundCase{
                          "cleanup_in_an_empty_section",
                          all_of({section_header(".note.GNU-stack",
                                                 [](auto& s, const auto&) { s.sh_flags = SHF_ALLOC | SHF_EXECINSTR; }),
                                  entry_point("cleanup_module", ".note.GNU-stack", [](uint64_t) { return 0; })}),
                          "entry point cleanup_module has no place in the image"},
                      BoundCase{"parameter_over_its_operations", parameter_into_its_record(offsetof(kernel_param, ops)),
                                "parameter record 0 of __param points into section __param"},
                      BoundCase{"parameter_over_its_name", parameter_into_its_record(offsetof(kernel_param, name)),
                                "parameter record 0 of __param points into section __param"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace dummy_test
