// The RSDP search (record, EFI configuration tables, BIOS areas) and the
// SRAT's immovable ranges, over ACPI tables laid out in the fake machine's
// memory.
#include "acpi_root_pointer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line_fixture.h"
#include "efi_tables.h"
#include "fake_hardware.h"
#include "placement_state.h"

// immovable_range is a global type, so the vector comparison inside EXPECT_EQ finds this operator
// by argument-dependent lookup in the global namespace. Moved into the unnamed namespace below, it
// would no longer be found there.
inline bool operator==(const immovable_range& a, const immovable_range& b) {
  return a.start == b.start && a.size == b.size;
}

namespace {

constexpr uint64_t tables = 0x7e000000;  // where the tests put ACPI and EFI tables
// Has to hold the largest table a test writes: AtMost2048 puts 48 + 2050 * 40 = 82048 bytes at
// offset 0x1000, ending at offset 0x15080.
constexpr uint64_t tables_size = 0x40000;

// Bytes of the fake machine's memory at any modelled address.
uint8_t* mem(uint64_t address) {
  return const_cast<uint8_t*>(static_cast<volatile uint8_t*>(hw_fixed_memory(address, 1)));
}

template <typename T>
void put(uint64_t address, T value) {
  // Copied bytewise because table fields need not be aligned: the first XSDT entry lies at offset
  // 36, which is not a multiple of 8.
  std::memcpy(mem(address), &value, sizeof value);
}

uint8_t sum(uint64_t address, size_t length) {
  uint8_t s = 0;
  for (size_t i = 0; i < length; ++i) s = static_cast<uint8_t>(s + mem(address)[i]);
  return s;
}

// An RSDP at address; the checksums are made valid unless told otherwise.
void write_rsdp(uint64_t address, uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good_checksum = true,
                bool good_extended = true) {
  std::memset(mem(address), 0, 36);
  std::memcpy(mem(address), "RSD PTR ", 8);
  std::memcpy(mem(address + 9), "MALVEN", 6);
  mem(address)[15] = revision;
  put<uint32_t>(address + 16, rsdt);
  put<uint32_t>(address + 20, 36);
  put<uint64_t>(address + 24, xsdt);
  // Byte 8 is still zero here, so storing the negated sum makes the first 20 bytes add up to 0
  // modulo 256: a sum of 0x2c stores 0xd4. The bad variant leaves a sum of 1.
  mem(address)[8] = static_cast<uint8_t>(-sum(address, 20) + (good_checksum ? 0 : 1));
  // Must follow the first checksum, since byte 8 is among the 36 bytes summed. It also balances a
  // deliberately wrong byte 8, so with good_extended set such an RSDP can fail on the 20-byte sum
  // alone.
  mem(address)[32] = static_cast<uint8_t>(-sum(address, 36) + (good_extended ? 0 : 1));
}

// A table header with signature and length at address.
void write_header(uint64_t address, const char* signature, uint32_t length) {
  std::memset(mem(address), 0, 36);
  std::memcpy(mem(address), signature, 4);
  // The length is stored as given, whatever follows the header, which lets tests claim tables that
  // are too short for their contents.
  put<uint32_t>(address + 4, length);
}

// An RSDT (4-byte entries) or XSDT (8-byte entries) listing entries.
void write_root(uint64_t address, const char* signature, unsigned entry_size, const std::vector<uint64_t>& entries) {
  write_header(address, signature, static_cast<uint32_t>(36 + entry_size * entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entry_size == 8)
      put<uint64_t>(address + 36 + 8 * i, entries[i]);
    else
      put<uint32_t>(address + 36 + 4 * i, static_cast<uint32_t>(entries[i]));
  }
}

// With these defaults a structure counts as immovable as soon as size is non-zero: type 1, at
// least the 32 bytes the reader needs, and flag bit 1 (hot-pluggable) clear.
struct affinity {
  uint8_t type = 1;
  uint8_t length = 40;
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t flags = 1;  // enabled
};

// An SRAT with the given structures; returns its address.
void write_srat(uint64_t address, const std::vector<affinity>& structures, uint32_t length_cut = 0) {
  uint64_t at = address + 48;
  for (const affinity& a : structures) {
    // A structure of length 0 still takes two bytes, its type and length, so the reader meets the
    // zero length and the next structure follows directly behind it.
    std::memset(mem(at), 0, a.length ? a.length : 2);
    mem(at)[0] = a.type;
    mem(at)[1] = a.length;
    // Shorter structures get no fields, because the flags at offset 28 end at byte 32 and would
    // spill into the next structure.
    if (a.length >= 32) {
      put<uint64_t>(at + 8, a.base);
      put<uint64_t>(at + 16, a.size);
      put<uint32_t>(at + 28, a.flags);
    }
    at += a.length ? a.length : 2;
  }
  // A cut lowers only the declared length and leaves the bytes in memory. Two 40-byte structures
  // end at 48 + 80 = 128; with a cut of 1 the table claims 127, so the second one runs past its
  // end.
  const uint32_t length = static_cast<uint32_t>(at - address) - length_cut;
  write_header(address, "SRAT", length);
}

class AcpiTables : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_placement_state();
    // Low memory with the EBDA, and the BIOS area (text memory lies
    // between them); scans may read a candidate's 36 bytes past each.
    fake_memory_region(0, 0xa1000);
    // The BIOS scan asks for 0x20000 + 36 bytes as one block, up to 0x100024, and an EBDA scan at
    // 0x9fc00 reaches 0xa0024. Both ends fall inside the regions given here.
    fake_memory_region(0xe0000, 0x21000);
    fake_memory_region(tables, tables_size);
  }
};

using AcpiRootPointer = AcpiTables;

TEST_F(AcpiRootPointer, RecordValueComesFirst) {
  command_line_fixture line(nullptr);
  line.record.acpi_rsdp_addr = 0x12345678;
  line.record.efi_info.efi_loader_signature = efi_loader_signature_64;  // no system table: would halt
  // A valid RSDP that the BIOS scan would return if the record's address were not taken first. The
  // record's address is returned without being read, so no table has to exist there.
  write_rsdp(0xf0000, 0, 1, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x12345678u);
}

TEST_F(AcpiRootPointer, BiosAreas) {
  const struct {
    const char* name;
    uint16_t ebda_segment;
    // Addresses that receive an RSDP: revision 2 with both sums right, with the 20-byte sum wrong,
    // with the 36-byte sum wrong, and revision 1 with the 36-byte sum wrong, which is still
    // accepted.
    std::vector<uint64_t> good, bad_checksum, bad_extended, bad_extended_rev1;
    uint64_t expected;
  } cases[] = {
      {"EBDA before the BIOS area", 0x9fc0, {0x9fc00 + 0x3f0, 0xf0000}, {}, {}, {}, 0x9fc00 + 0x3f0},
      {"EBDA only searched in its first KiB", 0x9fc0, {0x9fc00 + 0x400, 0xfa000}, {}, {}, {}, 0xfa000},
      {"segment 0x40 skips the EBDA", 0x40, {0x400, 0xe0010}, {}, {}, {}, 0xe0010},
      {"segment 0x41 is searched", 0x41, {0x410, 0xe0010}, {}, {}, {}, 0x410},
      {"first checksum", 0, {0xe0100}, {0xe0000}, {}, {}, 0xe0100},
      {"extended checksum of revision 2", 0, {0xe0100}, {}, {0xe0000}, {}, 0xe0100},
      {"revision 1 has no extended checksum", 0, {0xe0100}, {}, {}, {0xe0000}, 0xe0000},
      {"last paragraph", 0, {0xffff0}, {}, {}, {}, 0xffff0},
      {"off the 16-byte grid", 0, {0xe0008}, {}, {}, {}, 0},
      {"nothing", 0x9fc0, {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases must not see each other's RSDPs: the last one expects 0 although earlier ones wrote
    // valid candidates into the same areas. The reset comes before the fixture below because it
    // also covers the core state.
    SetUp();
    command_line_fixture line(nullptr);
    // bios_rsdp multiplies this segment by 16, so 0x9fc0 starts the scan at 0x9fc00. Of its 1024
    // bytes, offset 0x3f0 is the last one tried and 0x400 is already outside.
    put<uint16_t>(0x40e, c.ebda_segment);
    for (uint64_t a : c.good) write_rsdp(a, 2, 1, 2);
    for (uint64_t a : c.bad_checksum) write_rsdp(a, 2, 1, 2, false, true);
    for (uint64_t a : c.bad_extended) write_rsdp(a, 2, 1, 2, true, false);
    for (uint64_t a : c.bad_extended_rev1) write_rsdp(a, 1, 1, 2, true, false);
    EXPECT_EQ(find_acpi_root_pointer(), c.expected);
  }
}

// EFI tables: system table at tables, configuration array after it.
class AcpiRootPointerEfi : public AcpiTables {
 protected:
  void firmware(std::vector<std::pair<efi_table_guid, uint64_t>> entries, uint64_t array = tables + 0x100) {
    // line_ is constructed before SetUp resets the core state, so the record is made the active
    // one here, after that reset.
    active_boot_record = &line_.record;
    line_.record.efi_info.efi_loader_signature = efi_loader_signature_64;
    set_efi_system_table_address(line_.record.efi_info, tables);
    // Offsets of the 64-bit EFI system table: the entry count at 0x68 and the array's address at
    // 0x70. An entry is 24 bytes, a 16-byte GUID and then the table's address.
    put<uint32_t>(tables + 0x68, static_cast<uint32_t>(entries.size()));
    put<uint64_t>(tables + 0x70, array);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(mem(tables + 0x100 + 24 * i), entries[i].first.bytes, 16);
      put<uint64_t>(tables + 0x100 + 24 * i + 16, entries[i].second);
    }
  }
  command_line_fixture line_{nullptr};
};

TEST_F(AcpiRootPointerEfi, Acpi20BeforeAcpi10ThenTheBiosAreas) {
  const efi_table_guid other = {{1, 2, 3}};
  // The fallback for the case without an ACPI GUID, where efi_rsdp returns 0 and the search goes
  // on to the BIOS areas.
  write_rsdp(0xe0000, 0, 1, 0);
  const struct {
    const char* name;
    std::vector<std::pair<efi_table_guid, uint64_t>> entries;
    uint64_t expected;
  } cases[] = {
      {"both", {{other, 0x1000}, {efi_acpi10_table_guid, 0x10000}, {efi_acpi20_table_guid, 0x20000}}, 0x20000},
      {"1.0 only", {{efi_acpi10_table_guid, 0x10000}, {other, 0x1000}}, 0x10000},
      {"neither", {{other, 0x1000}}, 0xe0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory is not reset between cases. The first case's ACPI 2.0 entry stays in the third slot,
    // and the smaller count written here is what keeps it out of the later lookups.
    firmware(c.entries);
    EXPECT_EQ(find_acpi_root_pointer(), c.expected);
  }
}

TEST_F(AcpiRootPointerEfi, InconsistentEfiRecordsHalt) {
  firmware({{efi_acpi20_table_guid, 0x20000}}, 0);
  // EXPECT_EXIT runs the call in a child process, so the halt does not end the test and the record
  // can be changed for the second check.
  EXPECT_EXIT(find_acpi_root_pointer(), testing::ExitedWithCode(fake_halt_exit_status),
              "\n\nEFI config table not found.\n\n -- System halted");
  // The array address is still 0 as well; this message wins because efi_rsdp checks the system
  // table first.
  set_efi_system_table_address(line_.record.efi_info, 0);
  EXPECT_EXIT(find_acpi_root_pointer(), testing::ExitedWithCode(fake_halt_exit_status),
              "\n\nEFI support advertised, but unable to locate system table.\n\n -- System halted");
}

// Immovable ranges: an RSDP whose XSDT and RSDT lead to different SRATs.
class ImmovableRanges : public AcpiTables {
 protected:
  static constexpr uint64_t rsdp = tables;
  static constexpr uint64_t other_rsdp = tables + 0x40;
  static constexpr uint64_t xsdt = tables + 0x100;
  static constexpr uint64_t rsdt = tables + 0x200;
  static constexpr uint64_t facp = tables + 0x300;
  static constexpr uint64_t srat_x = tables + 0x1000;
  static constexpr uint64_t srat_r = tables + 0x2000;
  static constexpr uint64_t srat_other = tables + 0x3000;

  void SetUp() override {
    AcpiTables::SetUp();
    write_header(facp, "FACP", 36);
    write_rsdp(rsdp, 2, static_cast<uint32_t>(rsdt), xsdt);
    // The zero entry and the FACP make find_srat skip an empty slot and a table with another
    // signature before it reaches the SRAT.
    write_root(xsdt, "XSDT", 8, {0, facp, srat_x});
    write_root(rsdt, "RSDT", 4, {facp, srat_r});
    write_srat(srat_x, {{.base = 0x100000000, .size = 0x40000000}});
    // Two ranges here against one in srat_x, so the number of ranges alone tells which root table
    // was followed.
    write_srat(srat_r, {{.base = 0x0, .size = 0x80000000}, {.base = 0x80000000, .size = 0x1000}});
    write_srat(srat_other, {{.base = 0x200000000, .size = 0x200000}});
  }

  std::vector<immovable_range> read(const char* cmdline, uint64_t record_rsdp = rsdp) {
    command_line_fixture line(cmdline);
    line.record.acpi_rsdp_addr = record_rsdp;
    const unsigned n = read_immovable_memory_ranges();
    return {immovable_ranges, immovable_ranges + n};
  }
};

TEST_F(ImmovableRanges, RootTableAndOptions) {
  write_rsdp(other_rsdp, 2, 0, tables + 0x400);
  write_root(tables + 0x400, "XSDT", 8, {srat_other});
  const std::vector<immovable_range> from_xsdt = {{0x100000000, 0x40000000}};
  const std::vector<immovable_range> from_rsdt = {{0, 0x80000000}, {0x80000000, 0x1000}};
  const std::vector<immovable_range> from_other = {{0x200000000, 0x200000}};
  char other_option[64];
  std::snprintf(other_option, sizeof other_option, "acpi_rsdp=%llx", static_cast<unsigned long long>(other_rsdp));
  char other_option_0x[64];
  std::snprintf(other_option_0x, sizeof other_option_0x, "acpi_rsdp=0x%llx",
                static_cast<unsigned long long>(other_rsdp));
  // "offx" is not "off" because acpi_option_is compares the whole value. An acpi_rsdp that does
  // not parse, or is 0, falls back to the record's RSDP, which leads to the XSDT.
  const struct {
    const char* cmdline;
    std::vector<immovable_range> expected;
  } cases[] = {
      {"", from_xsdt},
      {"acpi=rsdt", from_rsdt},
      {"acpi=off", {}},
      {"acpi=offx", from_xsdt},
      {other_option, from_other},
      {other_option_0x, from_other},
      {"acpi_rsdp=xyz", from_xsdt},
      {"acpi_rsdp=0", from_xsdt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.cmdline), c.expected) << c.cmdline;
  EXPECT_EQ(read(nullptr), from_xsdt) << "no command line";
  EXPECT_EQ(read("", 0), std::vector<immovable_range>{}) << "no RSDP";
}

TEST_F(ImmovableRanges, RevisionZeroUsesTheRsdt) {
  // The XSDT address is set but ignored, since find_srat uses it only for revisions above 1.
  write_rsdp(rsdp, 0, static_cast<uint32_t>(rsdt), xsdt);
  EXPECT_EQ(read("").size(), 2u);
  write_rsdp(rsdp, 2, static_cast<uint32_t>(rsdt), 0);
  EXPECT_EQ(read("").size(), 2u) << "no XSDT address";
  // With revision 0 the root is the RSDT address alone; when that is 0 the search gives up and
  // does not turn to the XSDT.
  write_rsdp(rsdp, 0, 0, xsdt);
  EXPECT_TRUE(read("").empty()) << "no RSDT address";
}

TEST_F(ImmovableRanges, RootTablesWithoutAnSrat) {
  write_root(xsdt, "XSDT", 8, {facp});
  EXPECT_TRUE(read("").empty());
  // One 8-byte entry needs 36 + 8 = 44 bytes, so a length of 43 makes find_srat return 0 before it
  // reads an entry.
  write_header(xsdt, "XSDT", 43);  // shorter than one entry
  EXPECT_TRUE(read("").empty());
}

TEST_F(ImmovableRanges, SratStructures) {
  // In the overlap case, 0x2000-0x12000 first joins 0x1000-0x3000 into 0x1000-0x12000 in slot 0,
  // then absorbs 0x10000-0x11000, whose slot is removed; that moves 0x20000 to slot 1. Touching
  // ranges stay apart because the overlap test is strict.
  const struct {
    const char* name;
    std::vector<affinity> structures;
    uint32_t length_cut;
    std::vector<immovable_range> expected;
  } cases[] = {
      {"hot-pluggable and empty ones add nothing",
       {{.base = 0x1000, .size = 0x1000, .flags = 3},
        {.base = 0x2000, .size = 0},
        {.type = 0, .length = 16},
        {.base = 0x3000, .size = 0x1000, .flags = 0}},
       0,
       {{0x3000, 0x1000}}},
      {"length 0 ends the walk",
       {{.base = 0x1000, .size = 0x1000}, {.length = 0}, {.base = 0x5000, .size = 1}},
       0,
       {{0x1000, 0x1000}}},
      {"too short for its fields",
       {{.length = 31, .base = 0, .size = 0}, {.base = 0x5000, .size = 1}},
       0,
       {{0x5000, 1}}},
      {"running past the table",
       {{.base = 0x1000, .size = 0x1000}, {.base = 0x5000, .size = 1}},
       1,
       {{0x1000, 0x1000}}},
      // Two ranges over the same memory would list its slots twice.
      {"overlapping ranges are joined in the first one's place",
       {{.base = 0x1000, .size = 0x2000},
        {.base = 0x10000, .size = 0x1000},
        {.base = 0x20000, .size = 0x1000},
        {.base = 0x2000, .size = 0x10000},
        {.base = 0x20800, .size = 0x100}},
       0,
       {{0x1000, 0x11000}, {0x20000, 0x1000}}},
      {"a joined range reaches one it passed",
       {{.base = 0x5000, .size = 0x1000}, {.base = 0x1000, .size = 0x1000}, {.base = 0x1800, .size = 0x4000}},
       0,
       {{0x1000, 0x5000}}},
      {"touching ranges stay apart",
       {{.base = 0, .size = 0x1000}, {.base = 0x1000, .size = 0x1000}},
       0,
       {{0, 0x1000}, {0x1000, 0x1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // write_srat clears only the bytes it writes, so the page is zeroed to drop what a longer
    // earlier case left behind.
    std::memset(mem(srat_x), 0, 0x1000);
    write_srat(srat_x, c.structures, c.length_cut);
    EXPECT_EQ(read(""), c.expected);
  }
}

TEST_F(ImmovableRanges, AtMost2048) {
  std::vector<affinity> many;
  // Ranges of 1 MiB at 1 GiB steps cannot overlap, so none are joined and the count grows by one
  // per structure, to two more than the capacity.
  for (uint64_t i = 0; i < 2050; ++i) many.push_back({.base = i << 30, .size = 1 << 20});
  // This table runs over srat_r and srat_other, which does no harm because the XSDT leads to
  // srat_x.
  write_srat(srat_x, many);
  const auto ranges = read("");
  ASSERT_EQ(ranges.size(), 2048u);
  // The walk stops once count reaches 2048, so the ranges kept are the first ones in table order,
  // with indices 0 to 2047.
  EXPECT_EQ(ranges.back().start, 2047ull << 30);
}

}  // namespace
