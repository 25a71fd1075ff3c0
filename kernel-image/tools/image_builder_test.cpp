/*
 * Runs build_image and judges the result from outside: the probe kernel's image field by field
 * against a payload built separately and the records read back from the file, a fixture kernel
 * built twice for equal bytes, and faulty kernels for KernelRejected. The AlteredKit tests copy
 * the built-in kit, change its script or its object, and expect the build to refuse it with a
 * particular message. The object test also runs the configured C compiler and linker on files in
 * the fixture's temporary directory.
 */
#include "image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_io.h"
#include "image_checker.h"
#include "image_file.h"
#include "image_kit.h"
#include "image_linker.h"
#include "kernel_fixtures.h"
#include "linked_image.h"

namespace {

std::vector<uint8_t> probe_elf() { return kimage::read_whole_file(PROBE_ELF); }

TEST(ImageBuilder, TheProbeImageHasItsFieldsFromTheLinkedPieces) {
  const std::vector<uint8_t> elf = probe_elf();
  const kimage::BuiltImage built = kimage::build_image(kimage::Elf64File(elf), PROBE_ELF, kimage::builtin_image_kit());
  const std::vector<uint8_t>& file = built.file;
  const boot_protocol_header h = kimage::read_header(file);

  // 31 set-up sectors and the boot sector make 32 x 512 = 0x4000 bytes, which is what the syssize
  // check below subtracts from the file size.
  EXPECT_EQ(h.setup_sects, 31);
  EXPECT_EQ(h.header, boot_protocol_header_magic);
  EXPECT_EQ(h.version, 0x020f);
  EXPECT_EQ(h.boot_flag, 0xaa55);
  EXPECT_EQ(file.size() % 512, 0u);
  EXPECT_EQ(uint64_t{h.syssize} * 16, file.size() - 0x4000);
  EXPECT_EQ(h.init_size, built.init_size);
  EXPECT_EQ(h.init_size % 4096, 0u);
  EXPECT_GE(h.init_size, built.plan.output_size);
  EXPECT_EQ(h.kernel_alignment, 0x200000u);
  EXPECT_EQ(h.pref_address, 0x1000000u);
  EXPECT_EQ(h.cmdline_size, 2047u);
  // The UEFI stub's hand-over entry is in the image, and announced.
  EXPECT_FALSE(built.handover_reserved);
  // This value includes the EFI hand-over and EFI kexec bits, which setup_sectors clears when the
  // entry only halts.
  EXPECT_EQ(h.xloadflags, 0x7b);

  // The payload is the gzip member of the kernel, where the header says.
  const kimage::Payload payload = kimage::build_payload(kimage::Elf64File(elf));
  std::span<const uint8_t> carried = kimage::payload_bytes(file);
  // The four-iterator form compares lengths too, so a payload with extra bytes at its end fails.
  // The match also relies on gzip_member giving the same bytes for both builds.
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), payload.member.begin(), payload.member.end()));
  EXPECT_GT(h.payload_offset, 0x200u);

  // The records describe it.
  const kimage::ImageRecords r = kimage::read_records(file);
  EXPECT_EQ(r.constants.compressed_length, payload.member.size());
  EXPECT_EQ(r.constants.decompressed_length, payload.plan.inflated.size());
  EXPECT_EQ(r.constants.memory_footprint, payload.plan.layout.memory_footprint);
  EXPECT_EQ(r.constants.protect_head_size, payload.plan.layout.protect_head_size);
  EXPECT_EQ(r.constants.protect_tail_offset, payload.plan.layout.protect_tail_offset);
  EXPECT_EQ(r.constants.protect_tail_size, payload.plan.layout.protect_tail_size);
  EXPECT_EQ(r.relocation_span, payload.plan.layout.relocation_span);
  EXPECT_EQ(r.constants.serial_port_bases[0], 0x3f8u);
  EXPECT_EQ(r.constants.serial_port_bases[1], 0x2f8u);
  // The header counts from the 64-bit entry and the record from _head, hence the 0x200 between
  // them.
  EXPECT_EQ(r.handover_entry_offset, h.handover_offset + 0x200);
  EXPECT_EQ(r.code_offset % 64, 0u);
  EXPECT_GE(r.code_offset, h.payload_offset + h.payload_length);
  // Layout relations: initialised data and the page-table area on pages,
  // the zero-initialised data right after what is copied.
  EXPECT_EQ(r.copied_size % 4096, 0u);
  EXPECT_EQ(r.zero_initialised_start, r.copied_size);
  EXPECT_EQ(r.memory_size % 4096, 0u);
  // After the zero-initialised data, rounded up to a page, come 0x20000 bytes of page tables and
  // one more page for the paging switch: an end of 0x12345 rounds to 0x13000, so at least 0x34000
  // is needed.
  EXPECT_GE(r.memory_size, (r.zero_initialised_end + 4095) / 4096 * 4096 + 0x21000);

  const image_info_record info = kimage::read_image_info(file);
  EXPECT_EQ(std::memcmp(info.header, "TToP", 4), 0);
  EXPECT_EQ(info.size, 16u);
  EXPECT_EQ(info.size_total, 16u);
  EXPECT_EQ(info.setup_type_max, 0x80000009u);

  // The banner names the kernel, and is the release banner the image's
  // random value mixes (it lies after the payload).
  const char* banner = reinterpret_cast<const char*>(file.data()) + 0x200 + h.kernel_version;
  EXPECT_NE(std::string(banner).find("probe.elf"), std::string::npos) << banner;
  EXPECT_EQ(built.banner, banner);
  // Taking the NUL along keeps a longer text that merely begins with the banner from matching, and
  // searching from the payload's end keeps the set-up's own copy out.
  const std::string in_image(banner, std::strlen(banner) + 1);
  auto found = std::search(file.begin() + 0x4000 + h.payload_offset + h.payload_length, file.end(), in_image.begin(),
                           in_image.end());
  EXPECT_NE(found, file.end());

  // The PE entry is the stub's pe_entry, which starts with cld.
  EXPECT_EQ(file[built.pe.entry], 0xfc);

  EXPECT_TRUE(kimage::check_image(file, kimage::builtin_image_kit()).problems.empty());
}

TEST(ImageBuilder, AnyConformingKernelAndTheSameBytesEveryTime) {
  const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  const kimage::ImageKit& kit = kimage::builtin_image_kit();
  const kimage::BuiltImage first = kimage::build_image(kimage::Elf64File(elf), "conforming.elf", kit);
  const kimage::BuiltImage second = kimage::build_image(kimage::Elf64File(elf), "conforming.elf", kit);
  // Whole files are compared, so a time stamp or an unset padding byte anywhere would show.
  EXPECT_EQ(first.file, second.file);
  EXPECT_TRUE(kimage::check_image(first.file, kimage::builtin_image_kit()).problems.empty());
}

TEST(ImageBuilder, KernelsThatBreakTheConventionsAreRefused) {
  // EXPECT_THROW does not end the test, so the loop goes on after a failure and the trace names
  // the fault concerned.
  for (fixtures::KernelFault fault : fixtures::all_kernel_faults()) {
    SCOPED_TRACE(fixtures::fault_name(fault));
    const std::vector<uint8_t> elf = fixtures::faulty_kernel(fault);
    EXPECT_THROW(kimage::build_image(kimage::Elf64File(elf), "faulty.elf", kimage::builtin_image_kit()),
                 kimage::KernelRejected);
  }
}

// An image whose bytes would depend on where it is linked, or that would
// need relocation at run time, is refused. The kit is varied: its script
// gets an absolute address in the data, or its object a 64-bit absolute
// reference.
class AlteredKit : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kimage-kit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_;
};

TEST_F(AlteredKit, AnAddressInTheDataMakesTheBytesDependOnTheBase) {
  const kimage::ImageKit& kit = kimage::builtin_image_kit();
  std::string script(kit.linker_script.begin(), kit.linker_script.end());
  const std::string anchor = "    KEEP(*(.image_info_record))\n";
  size_t at = script.find(anchor);
  ASSERT_NE(at, std::string::npos);
  // QUAD stores the eight-byte address of _head in the image, and that address moves with the link
  // base, so the two links no longer give the same bytes.
  script.insert(at + anchor.size(), "    QUAD(_head)\n");
  kimage::ImageKit altered = kit;
  // The kit gets only a view of script, which therefore has to stay unchanged until build_image
  // returns.
  altered.linker_script = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(script.data()), script.size());

  const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  try {
    kimage::build_image(kimage::Elf64File(elf), "conforming.elf", altered);
    FAIL() << "built an image whose bytes depend on its base";
  } catch (const kimage::ImageError& e) {
    // ImageError reports other failures as well, so the text is checked to show that the
    // comparison of the two links refused the image.
    EXPECT_NE(std::string(e.what()).find("not position independent"), std::string::npos) << e.what();
  }
}

TEST_F(AlteredKit, AnAbsoluteReferenceInTheCodeIsRefused) {
  // An object with a 64-bit absolute reference to the image, added to the
  // kit's object.
  const std::string source = dir_ + "/absolute.S", object = dir_ + "/absolute.o", parts = dir_ + "/parts.o",
                    kit_object = dir_ + "/kit.o";
  // The flags "aw" make the section allocated and writable, so it belongs to the loaded image, and
  // .quad with a symbol needs a 64-bit absolute relocation.
  const std::string text = "\t.section .data.absolute, \"aw\"\n\t.quad protected_mode_entry\n";
  kimage::write_file_atomically(source,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  kimage::write_file_atomically(kit_object, kimage::builtin_image_kit().image_object);
  ASSERT_EQ(std::system((std::string(C_COMPILER) + " -c -o " + object + " " + source).c_str()), 0);
  // With -r the linker merges both objects into one relocatable object, as the kit takes a single
  // image_object, and leaves the absolute reference for build_image's own link to meet.
  ASSERT_EQ(std::system((std::string(LINKER) + " -r -o " + parts + " " + kit_object + " " + object).c_str()), 0);
  const std::vector<uint8_t> altered_object = kimage::read_whole_file(parts);
  kimage::ImageKit altered = kimage::builtin_image_kit();
  altered.image_object = altered_object;

  const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  try {
    kimage::build_image(kimage::Elf64File(elf), "conforming.elf", altered);
    FAIL() << "built an image that needs run-time relocation";
  } catch (const kimage::LinkError& e) {
    // The refusal arrives as LinkError, before the bytes of the two links are compared.
    EXPECT_NE(std::string(e.what()).find("the image must need no run-time relocation"), std::string::npos) << e.what();
  }
}

}  // namespace
