/*
 * Tests the payload planner and builder on fixture kernels written as ELF bytes in memory. One
 * test follows a good kernel through cutting, joining and compression and unpacks the result with
 * zlib. The others cover the two ways in which loading could destroy the relocation table, and a
 * segment that has no bytes in the file.
 */
#include "payload_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "kernel_fixtures.h"

namespace {

using fixtures::FixtureKernel;
using testing::HasSubstr;

// Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its checksum and
// length. The buffer has one byte more than the expected size, so a member that unpacks to more
// than that gives a different size or no Z_STREAM_END, and the test fails either way.
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& member, size_t size) {
  std::vector<uint8_t> out(size + 1);
  z_stream s{};
  inflateInit2(&s, 16 + MAX_WBITS);
  s.next_in = const_cast<Bytef*>(member.data());
  s.avail_in = static_cast<uInt>(member.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(PayloadBuilder, TheInflatedPayloadIsTheCutElfThenTheTable) {
  const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::conforming_kernel());
  kimage::Payload payload = kimage::build_payload(kimage::Elf64File(elf));
  const kimage::PayloadPlan& plan = payload.plan;

  EXPECT_EQ(plan.elf_length, 0x402000u) << "cut after the data segment's contents";
  std::vector<uint8_t> table = kimage::encode_relocation_table(plan.relocations);
  ASSERT_EQ(plan.inflated.size(), plan.elf_length + table.size());
  EXPECT_TRUE(std::equal(table.begin(), table.end(), plan.inflated.begin() + plan.elf_length));
  // Header: as in the file, without section headers.
  Elf64_Ehdr in, out;
  std::memcpy(&in, elf.data(), sizeof in);
  std::memcpy(&out, plan.inflated.data(), sizeof out);
  EXPECT_EQ(out.e_shoff, 0u);
  EXPECT_EQ(out.e_shnum, 0u);
  EXPECT_EQ(out.e_shstrndx, 0u);
  EXPECT_EQ(out.e_entry, in.e_entry);
  EXPECT_EQ(out.e_phoff, in.e_phoff);
  // Past the header the cut image must be the file's bytes unchanged, so the kept e_phoff still
  // leads to the program headers.
  EXPECT_TRUE(std::equal(elf.begin() + sizeof in, elf.begin() + plan.elf_length, plan.inflated.begin() + sizeof in));

  // The ELF image alone, 0x402000 bytes, already passes two units of 2 MiB, so the result is
  // three.
  EXPECT_EQ(plan.output_size, 0x600000u) << "max(decompressed, footprint) in 2 MiB units";
  EXPECT_EQ(gunzip(payload.member, plan.inflated.size()), plan.inflated);
  // Building twice must give identical bytes, so nothing that varies between runs may enter the
  // member.
  EXPECT_EQ(kimage::build_payload(kimage::Elf64File(elf)).member, payload.member);
}

TEST(PayloadBuilder, TheTableMustSurvivePlacementAndRelocation) {
  // A small file: the table lands right after the contents, at 0x3000.
  FixtureKernel base = fixtures::conforming_kernel();
  base.relocations.clear();
  base.relocations.push_back({0xffffffff81000100, R_X86_64_64});
  base.segments[0].contents.resize(0x1000);
  base.segments[0].file_offset = 0x1000;
  base.segments[1].contents.resize(0x1000);
  base.segments[1].file_offset = 0x2000;

  struct Case {
    const char* name;
    uint64_t data_physical;
    uint64_t data_memory;
    const char* reason;
  };
  // Physical addresses become offsets by subtracting 16 MiB. In the first case 0x1003000 gives
  // 0x3000, exactly where the table starts. In the second, 0x1100000 gives 0x100000, clear of the
  // table, but the span then runs to the end of the segment's 0x1000 file bytes, at 0x101000, and
  // encloses it.
  const Case cases[] = {
      {"placed onto the table", 0x1003000, 0x2000,
       "segment 1, placed at offset 0x3000, would overwrite the relocation table at 0x3000"},
      {"table inside the span", 0x1100000, 0x2000,
       "the relocation table at 0x3000 lies inside the relocation span (up to 0x101000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureKernel k = base;
    k.segments[1].physical = c.data_physical;
    k.segments[1].memory_size = c.data_memory;
    std::vector<uint8_t> elf = fixtures::write_fixture_elf(k);
    // This text remains if nothing is thrown, so a failure shows that the kernel was accepted.
    std::string what = "(accepted)";
    try {
      kimage::plan_payload(kimage::Elf64File(elf));
    } catch (const kimage::KernelRejected& e) {
      what = e.what();
    }
    EXPECT_THAT(what, HasSubstr(c.reason));
  }
}

}  // namespace

namespace {

TEST(PayloadBuilder, ASegmentWithoutFileContentsIsNotCopied) {
  const std::vector<uint8_t> elf = fixtures::write_fixture_elf(fixtures::kernel_with_zero_only_segment());
  kimage::PayloadPlan plan = kimage::plan_payload(kimage::Elf64File(elf));
  // The segment must not move the cut: the length is the same as for the conforming kernel.
  EXPECT_EQ(plan.elf_length, 0x402000u);
  EXPECT_LT(elf.size(), 0x7fff0000u) << "its file offset lies beyond the file";
}

}  // namespace
