/*
 * Pins down which kernels analyse_kernel_layout refuses, with which words, and the numbers it
 * computes for those it accepts. Many refusal cases take a conforming fixture kernel, break one
 * convention in its description or in the written bytes, and pass the ELF file through refusal,
 * which turns the outcome into a string to match. The other tests compare layout fields with
 * constants worked out by hand, or with the section addresses of a linked probe kernel. Each test
 * makes or reads its own kernel, so none depends on another.
 */
#include "kernel_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "file_io.h"
#include "kernel_fixtures.h"

namespace {

using fixtures::FixtureKernel;
using testing::HasSubstr;

// Only KernelRejected is caught: any other exception escapes and fails the test, so it cannot pass
// for a refusal. An accepted kernel gives a fixed text instead, which lets one substring match
// serve both outcomes.
std::string refusal(const std::vector<uint8_t>& bytes) {
  try {
    kimage::analyse_kernel_layout(kimage::Elf64File(bytes));
  } catch (const kimage::KernelRejected& e) {
    return e.what();
  }
  return "(accepted)";
}

FixtureKernel conforming() { return fixtures::conforming_kernel(); }

// A memory_size of 0 stands for no memory beyond the contents, as the test of a kernel without
// zero-initialised memory relies on.
fixtures::FixtureSegment segment(uint32_t flags, uint64_t physical, size_t size, uint64_t memory_size = 0) {
  fixtures::FixtureSegment s;
  s.flags = flags;
  s.physical = physical;
  s.contents.assign(size, 0x90);
  s.memory_size = memory_size;
  return s;
}

// Overwrites bytes of the finished file, leaving every other field as the fixture wrote it. The
// memcpy checks no bounds: offset plus the number of bytes must stay inside the file.
std::vector<uint8_t> patched(const FixtureKernel& kernel, size_t offset, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> elf = fixtures::write_fixture_elf(kernel);
  std::memcpy(elf.data() + offset, bytes.data(), bytes.size());
  return elf;
}

TEST(KernelLayout, KernelsThatBreakTheConventionsAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> elf;
    const char* reason;
  };
  const Case cases[] = {
      {"bad magic", [] { return fixtures::faulty_kernel(fixtures::KernelFault::bad_elf_magic); },
       "not an ELF file (bad magic)"},
      {"shorter than a header",
       [] {
         // The magic is right, so only the missing rest of the 64-byte header can be the cause.
         return std::vector<uint8_t>{0x7f, 'E', 'L', 'F'};
       },
       "not an ELF file"},
      {"32-bit class", [] { return patched(conforming(), EI_CLASS, {ELFCLASS32}); }, "not a 64-bit ELF file"},
      {"big-endian", [] { return patched(conforming(), EI_DATA, {ELFDATA2MSB}); }, "not a little-endian ELF file"},
      {"other machine",
       [] {
         // Offset 18 is e_machine, two bytes in little-endian order.
         return patched(conforming(), 18, {EM_386, 0});
       },
       "not an x86-64 ELF file"},
      {"shared object",
       [] {
         return patched(conforming(), 16, {ET_DYN, 0});
       },
       "not an executable ELF file"},
      {"program headers outside the file",
       [] {
         // Offset 32 is e_phoff. Its low four bytes become 0x40000000, which puts the table at
         // least 1 GiB into the file.
         return patched(conforming(), 32, {0, 0, 0, 0x40});
       },
       "program header table lies outside the file"},
      {"4 KiB alignment", [] { return fixtures::faulty_kernel(fixtures::KernelFault::alignment_4k); },
       "segment 1: p_align 0x1000 is not a multiple of 2 MiB"},
      {"no alignment",
       [] {
         FixtureKernel k = conforming();
         k.segments[0].align = 0;
         return fixtures::write_fixture_elf(k);
       },
       "segment 0: p_align 0x0 is not a multiple of 2 MiB"},
      {"below 16 MiB",
       [] {
         FixtureKernel k = conforming();
         // 14 MiB is still a multiple of 2 MiB, and the entry moves along with the segment, so the
         // address is the one thing wrong.
         k.segments[0].physical = 0xe00000;
         k.entry = 0xe00040;
         return fixtures::write_fixture_elf(k);
       },
       "segment 0: physical address 0xe00000 lies below 16 MiB"},
      {"virtual address off the map",
       [] {
         FixtureKernel k = conforming();
         // Physical address 0x1200000 belongs at 0xffffffff81200000; the address given is 16 MiB
         // higher.
         k.segments[1].virtual_address = 0xffffffff82200000;
         return fixtures::write_fixture_elf(k);
       },
       "segment 1: virtual address 0xffffffff82200000 is not physical address 0x1200000 + 0xffffffff80000000"},
      {"memory smaller than file",
       [] {
         FixtureKernel k = conforming();
         k.segments[1].memory_size = 0x100;
         return fixtures::write_fixture_elf(k);
       },
       "segment 1: p_memsz 0x100 is smaller than p_filesz 0x2000"},
      {"beyond 1 GiB",
       [] {
         FixtureKernel k = conforming();
         // The offset is 0x40e00000 - 0x1000000 = 0x3fe00000. The 0x1000 bytes of contents still
         // end below 1 GiB; the 0x400000 bytes of memory end at 0x40200000, beyond it.
         k.segments.push_back(segment(PF_R | PF_W, 0x40e00000, 0x1000, 0x400000));
         return fixtures::write_fixture_elf(k);
       },
       "segment 2: ends beyond 1 GiB above the image start"},
      {"overlap in memory",
       [] {
         FixtureKernel k = conforming();
         // Starts just after the data segment's file contents but inside its zero-initialised
         // memory, which runs to 0x1205000. Comparing file sizes alone would miss the overlap.
         k.segments.push_back(segment(PF_R, 0x1202000, 0x100));
         return fixtures::write_fixture_elf(k);
       },
       "segment 2 overlaps segment 1 in memory"},
      {"placement over a later source",
       [] {
         FixtureKernel k = conforming();
         k.segments[0].file_offset = 0x1000;  // moves down onto [0, 0x3000)
         // Segment 0 is placed first, and its destination covers 0x2800 to 0x3000, where the first
         // 0x800 bytes of segment 1 still wait in the file.
         k.segments[1].file_offset = 0x2800;
         return fixtures::write_fixture_elf(k);
       },
       "segment 0, placed at offset 0x0, would overwrite the file contents of segment 1 before they are placed"},
      {"no loadable segment",
       [] {
         FixtureKernel k = conforming();
         k.segments.clear();
         return fixtures::write_fixture_elf(k);
       },
       "no PT_LOAD segment"},
      {"entry in data",
       [] {
         FixtureKernel k = conforming();
         // Inside segment 1, which is loaded but not executable.
         k.entry = 0x1200010;
         return fixtures::write_fixture_elf(k);
       },
       "entry point 0x1200010 is not a physical address inside an executable segment"},
      {"entry given as a virtual address",
       [] {
         FixtureKernel k = conforming();
         // The conforming entry 0x1000040 plus 0xffffffff80000000.
         k.entry = 0xffffffff81000040;
         return fixtures::write_fixture_elf(k);
       },
       "entry point 0xffffffff81000040 is not a physical address"},
      {"three executable segments",
       [] {
         FixtureKernel k = conforming();
         // The text is the first executable segment, so these two are the second and the third,
         // and the refusal names the last.
         k.segments.push_back(segment(PF_R | PF_X, 0x1400000, 0x100));
         k.segments.push_back(segment(PF_R | PF_X, 0x1600000, 0x100));
         return fixtures::write_fixture_elf(k);
       },
       "more than two executable segments (segment 3)"},
      {"writable data before the text",
       [] {
         FixtureKernel k = conforming();
         // The text now ends at offset 0x200000 + 0x3000. The protected head always starts at 0,
         // so it takes in the data segment below the text.
         std::swap(k.segments[0].physical, k.segments[1].physical);
         k.entry = 0x1200040;
         return fixtures::write_fixture_elf(k);
       },
       "segment 1 is writable but lies in the protected head range [0, 0x203000)"},
      {"writable tail",
       [] {
         FixtureKernel k = conforming();
         // As the second executable segment it becomes the protected tail itself, so its own write
         // flag breaks the rule.
         k.segments.push_back(segment(PF_R | PF_W | PF_X, 0x1600000, 0x100));
         return fixtures::write_fixture_elf(k);
       },
       "segment 2 is writable but lies in the protected tail range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(refusal(c.elf()), HasSubstr(c.reason));
  }
}

// The decompressor copies the program header table into its 64 KiB heap
// (1170 headers of 56 bytes fit). A kernel with more is refused by its
// count, before any two segments are compared: what reaches the pairwise
// checks is at most 1170 segments, whatever e_phnum says.
TEST(KernelLayout, NoMoreProgramHeadersThanTheDecompressorsHeapHolds) {
  // 1170 * 56 is 65520 bytes, within 65536; one header more makes 65576. The last count is the
  // largest a 16-bit e_phnum can hold.
  const struct {
    uint16_t count;
    const char* result;
  } cases[] = {
      {1170, "(accepted)"},
      {1171, "1171 program headers: the decompressor copies the table into its 64 KiB heap, which holds 1170 at most"},
      {65535, "65535 program headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_THAT(refusal(fixtures::kernel_with_program_headers(c.count)), HasSubstr(c.result));
  }
}

// Text fills offsets 0 to 0x3000. Data starts at 0x200000 with 0x2000 bytes in the file, at file
// offset 0x400000, and 0x5000 in memory. A single executable segment leaves both tail fields zero.
TEST(KernelLayout, ConstantsOfTheConformingKernel) {
  std::vector<uint8_t> elf = fixtures::write_fixture_elf(conforming());
  kimage::KernelLayout layout = kimage::analyse_kernel_layout(kimage::Elf64File(elf));
  ASSERT_EQ(layout.segments.size(), 2u);
  EXPECT_EQ(layout.entry_offset, 0x40u);
  EXPECT_EQ(layout.relocation_span, 0x202000u) << "end of the data segment's file contents";
  EXPECT_EQ(layout.memory_footprint, 0x205000u);
  EXPECT_EQ(layout.protect_head_size, 0x3000u);
  EXPECT_EQ(layout.protect_tail_offset, 0u);
  EXPECT_EQ(layout.protect_tail_size, 0u);
  EXPECT_EQ(layout.image_extent, 0x400000u + 0x2000u);
}

TEST(KernelLayout, WithoutZeroInitialisedMemoryTheSpanIsTheWholeImage) {
  FixtureKernel k = conforming();
  k.segments[1].memory_size = 0;
  // The data now ends at 0x200000 + 0x2345 both in the file and in memory, so the span stops at
  // that exact byte while the footprint goes up to the next page.
  k.segments[1].contents.resize(0x2345);
  std::vector<uint8_t> elf = fixtures::write_fixture_elf(k);
  kimage::KernelLayout layout = kimage::analyse_kernel_layout(kimage::Elf64File(elf));
  EXPECT_EQ(layout.relocation_span, 0x202345u);
  EXPECT_EQ(layout.memory_footprint, 0x203000u) << "rounded up to 4 KiB";
}

// The extra segment raises only the memory footprint, to 0x410000; extent and span stay those of
// the conforming kernel.
TEST(KernelLayout, ASegmentWithoutFileContentsAddsNothingToTheExtent) {
  std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::kernel_with_zero_only_segment());
  kimage::KernelLayout layout = kimage::analyse_kernel_layout(kimage::Elf64File(elf));
  EXPECT_EQ(layout.image_extent, 0x402000u);
  EXPECT_EQ(layout.relocation_span, 0x202000u);
  EXPECT_EQ(layout.memory_footprint, 0x410000u);
}

// The probe as the linker made it: the rule against its sections.
TEST(KernelLayout, TheProbeKernelsConstantsFollowItsSections) {
  std::vector<uint8_t> bytes = kimage::read_whole_file(PROBE_ELF);
  kimage::Elf64File elf(bytes);
  kimage::KernelLayout layout = kimage::analyse_kernel_layout(elf);
  // Fatal gtest assertions need a function returning void, so a missing section is recorded as a
  // non-fatal failure and an all-zero header is returned.
  auto section = [&](const char* name) {
    for (const Elf64_Shdr& s : elf.section_headers())
      if (elf.section_name(s) == name) return s;
    ADD_FAILURE() << "no section " << name;
    return Elf64_Shdr{};
  };
  // The virtual address of offset 0: 16 MiB plus 0xffffffff80000000. Subtracting it turns a
  // section address into a layout offset.
  const uint64_t base = 0xffffffff81000000;
  Elf64_Shdr text = section(".text"), init = section(".init.text"), data = section(".data"), bss = section(".bss");
  EXPECT_EQ(layout.protect_head_size, text.sh_addr + text.sh_size - base);
  EXPECT_EQ(layout.protect_tail_offset, init.sh_addr - base);
  EXPECT_EQ(layout.protect_tail_size, init.sh_size);
  EXPECT_EQ(layout.relocation_span, data.sh_addr + data.sh_size - base);
  EXPECT_EQ(layout.memory_footprint, (bss.sh_addr + bss.sh_size - base + 0xfff) & ~uint64_t{0xfff});
  // e_entry is a physical address, so 16 MiB alone is subtracted, not base.
  EXPECT_EQ(layout.entry_offset, elf.header().e_entry - 0x1000000);
}

}  // namespace
