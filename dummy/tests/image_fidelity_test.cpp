// What the comparison of a bound image with its file finds: the built
// module bound as it is, compared with copies of its file that each say
// one thing other than the binding did. The fuzz harnesses hold every
// file the checks accept to this comparison.
#include "host/image_fidelity.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dummy_fixture.h"
#include "host/elf_object.h"
#include "module_patch.h"

namespace dummy_test {
namespace {

struct FidelityCase {
  const char* what;
  Patch patch;  // of the file compared with the image of the unchanged one
  // The difference expected, given the unchanged file.
  std::function<std::string(const host::ElfObject&)> difference;
};

std::function<std::string(const host::ElfObject&)> says(std::string text) {
  return [text](const host::ElfObject&) { return text; };
}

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
  ASSERT_EQ(host::check_module_image(*bytes, "built", true, &why, &image), 0) << why;
  EXPECT_EQ(host::image_differs_from_file(patched(*bytes, GetParam().patch), *image), GetParam().difference(*object));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImageFidelity,
    ::testing::Values(
        FidelityCase{"the_same", [](auto&, const auto&, const auto&) {}, says("")},
        // What binding did with the copies the checks once let through.
        FidelityCase{"code_of_no_type", section_header(".text", [](auto& s, const auto&) { s.sh_type = SHT_NULL; }),
                     says("section .text is placed, but the file gives it nothing to load")},
        FidelityCase{"code_shorter", section_header(".text", [](auto& s, const auto&) { s.sh_size -= 16; }),
                     [](const host::ElfObject& object) {
                       return "section .text is placed with " + size_of(object, ".text") + " bytes, the file gives " +
                              std::to_string(object.find_section(".text")->size - 16);
                     }},
        FidelityCase{"code_relocations_fewer",
                     section_header(".rela.text", [](auto& s, const auto&) { s.sh_size -= sizeof(Elf64_Rela); }),
                     [](const host::ElfObject& object) {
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
                     says("entry point init_module has no place in the image")}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace dummy_test
