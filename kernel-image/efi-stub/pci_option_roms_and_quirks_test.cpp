// PCI option ROMs into setup_data, the notebook vendor's device
// properties and set-OS call (with the SMBIOS product name from the
// protocol or from the 32-bit entry point's table), and the early PCI DMA
// shut-off, against fake PCI functions and vendor protocols.
#include "pci_option_roms_and_quirks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exit_boot.h"
#include "fake_firmware.h"
#include "fake_hardware.h"
#include "setup_data.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_options.h"
#include "stub_test_harness.h"

namespace {

// The fixture holds the boot record and the handles, while the fake firmware is left to the tests,
// because several of them need a fresh one for every case.
class PciQuirks : public testing::Test {
 protected:
  void SetUp() override { reset_stub_and_fake_hardware(); }
  // Each test (or case) has its own fake firmware; one exists at a time.
  static void use(FakeFirmware& firmware) { stub_firmware.system_table = firmware.system_table(); }
  // Follows the chain from the boot record as the kernel would: each next is an address used
  // directly as a pointer, and 0 ends the list.
  std::vector<const setup_data*> chain() const {
    std::vector<const setup_data*> nodes;
    for (uint64_t at = record.hdr.setup_data; at; at = reinterpret_cast<const setup_data*>(at)->next)
      nodes.push_back(reinterpret_cast<const setup_data*>(at));
    return nodes;
  }
  // Zeroed, so the chain starts empty.
  boot_parameter_record record{};
  // Only the addresses matter: each byte's address serves as a distinct handle.
  char handles[8] = {};
};

// The seed makes the ROMs differ, so a record holding another device's bytes fails the comparison.
// The first two bytes are the 0x55 0xaa signature of an option ROM.
std::vector<uint8_t> rom_bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  if (size >= 2) bytes[0] = 0x55, bytes[1] = 0xaa;
  return bytes;
}

TEST_F(PciQuirks, EveryUsableRomBecomesARecordAtTheChainsEndInHandleOrder) {
  FakeFirmware firmware;
  use(firmware);
  // A chain that already has an entry shows that new records go to the tail and leave the head
  // alone.
  setup_data existing{};
  existing.type = 0x7777;
  record.hdr.setup_data = reinterpret_cast<uintptr_t>(&existing);

  // Three of the five must yield no record, each for its own reason: empty has a zero size, big
  // reports one byte more than the limit, and none has a size but no image. The other two are
  // usable whatever their class or bus.
  fake_pci_io empty(0x8086, 0x100e, 0x0200, 1, 0), big(0x8086, 0x100f, 0x0200, 1, 1),
      none(0x1af4, 0x1000, 0x0200, 1, 2), first(0x8086, 0x10d3, 0x0200, 2, 3, 1), second(0x1234, 0x1111, 0x0300, 0, 2);
  empty.set_rom({});
  big.reported_rom_size = pci_rom_size_limit + 1;
  big.set_rom(rom_bytes(16, 1));
  none.rom_present = false;
  none.set_rom(rom_bytes(512, 2));
  first.segment = 1;
  first.set_rom(rom_bytes(0x10000, 3));
  second.set_rom(rom_bytes(0x600, 4));
  // The firmware's handle order, not the functions' locations, orders the records.
  fake_pci_io* order[] = {&empty, &big, &second, &none, &first};
  for (size_t i = 0; i < std::size(order); ++i)
    firmware.install_protocol(&handles[i], efi_pci_io_protocol_guid, order[i]);
  // Forgets what the set-up allocated, so the live list below shows only what the function left
  // behind.
  firmware.forget_allocations();
  copy_pci_option_roms(&record);

  const auto nodes = chain();
  // The existing entry plus the two usable ROMs.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], &existing);
  struct Expected {
    fake_pci_io* device;
    uint16_t vendor, devid;
  };
  const Expected expected[] = {{&second, 0x1234, 0x1111}, {&first, 0x8086, 0x10d3}};
  for (int i = 0; i < 2; ++i) {
    const auto* rom = reinterpret_cast<const pci_rom_record*>(nodes[i + 1]);
    const fake_pci_io& d = *expected[i].device;
    EXPECT_EQ(rom->type, setup_data_pci_rom);
    // 0x30 is the part of pci_rom_record that follows the 16-byte setup_data header, so the
    // 0x600-byte ROM gives 0x630 and the 64 KiB one 0x10030.
    EXPECT_EQ(rom->len, d.rom.size() + 0x30);
    EXPECT_EQ(rom->vendor, expected[i].vendor);
    EXPECT_EQ(rom->devid, expected[i].devid);
    EXPECT_EQ(rom->reserved, 0u);
    EXPECT_EQ(rom->rom_size, d.rom.size());
    EXPECT_EQ(rom->segment, d.segment);
    EXPECT_EQ(rom->bus, d.bus);
    EXPECT_EQ(rom->device, d.device);
    EXPECT_EQ(rom->function, d.function);
    EXPECT_EQ(std::vector<uint8_t>(rom->rom, rom->rom + rom->rom_size), d.rom);
  }
  // The 64 KiB ROM's record: 0x10040 bytes of loader data; the handle list is freed.
  std::vector<std::string> live = firmware.live_allocations();
  // Sorted so that the check does not depend on the order in which the fake lists allocations.
  std::sort(live.begin(), live.end());
  // Each record is the ROM plus a 0x40-byte header: 1536 + 64 = 1600 and 65536 + 64 = 65600.
  EXPECT_EQ(live, (std::vector<std::string>{"pool 1600 bytes type 2", "pool 65600 bytes type 2"}));
  EXPECT_EQ(firmware.console_text(), "");
  EXPECT_TRUE(firmware.ledger_errors.empty());
}

// Each case breaks one step of the copy. Whatever the step, the chain must stay empty and both the
// half-built record and the handle list must be freed.
TEST_F(PciQuirks, AFailingDeviceIsSkippedWithItsMessageAndNothingLeft) {
  struct Case {
    const char* name;
    std::function<void(fake_pci_io&, FakeFirmware&)> fault;
    std::string message;
  };
  // The failing reads are configuration offsets: 0 for the vendor and 2 for the device id. The
  // handle list is the first pool allocation, so the second is the ROM's record. A missing
  // location and a failed handle lookup are silent.
  const Case cases[] = {
      {"vendor unreadable", [](fake_pci_io& d, FakeFirmware&) { d.failing_reads = {0}; },
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device id unreadable", [](fake_pci_io& d, FakeFirmware&) { d.failing_reads = {2}; },
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"no location", [](fake_pci_io& d, FakeFirmware&) { d.location_status = efi_device_error; }, ""},
      {"no memory", [](fake_pci_io&, FakeFirmware& f) { f.fail_call("AllocatePool", 2, efi_out_of_resources); },
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"no handles", [](fake_pci_io&, FakeFirmware& f) { f.fail_call("LocateHandleBuffer", 1, efi_out_of_resources); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware f;
    use(f);
    // A record of its own for each case, so an entry from one cannot hide in the next.
    boot_parameter_record r{};
    fake_pci_io device(0x8086, 0x100e, 0x0200, 1, 0);
    device.set_rom(rom_bytes(0x800, 9));
    f.install_protocol(&handles[0], efi_pci_io_protocol_guid, &device);
    c.fault(device, f);
    copy_pci_option_roms(&r);
    EXPECT_EQ(r.hdr.setup_data, 0u);
    EXPECT_EQ(f.console_text(), c.message);
    EXPECT_TRUE(f.live_allocations().empty());
    EXPECT_TRUE(f.ledger_errors.empty());
  }
}

// Covers the size query, the retry after growth and each way the copy is given up, with the
// message each one prints.
TEST_F(PciQuirks, DevicePropertiesAreCopiedAfterTheyGrewOrDroppedWithTheirMessage) {
  std::vector<uint8_t> blob(300);
  // 300 bytes, more than one byte can count, so the length and the order of the copy are both
  // tested.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    uint64_t version;
    std::vector<uint8_t> bytes;
    // How many bytes the fake's properties gain; grow_every_call decides whether that happens once
    // or again on each call.
    uint32_t grow_by;
    bool grow_every_call;
    efi_status copy_status;
    uint32_t claimed_size;  // a size the firmware claims (0: the bytes' own)
    unsigned failing_pool;  // the pool allocation that fails (0 none)
    // The length expected in the record, without its header: growing by 40 turns 300 into 340.
    size_t record_len;      // 0: no record
    std::string message;
  };
  // The claimed 0xfffffff8 lies above the 0xffffffef that still leaves room for a header in 32
  // bits, so it ends with the allocation message. Growth on every call uses up all the attempts
  // and ends with the same message as a failed copy.
  const Case cases[] = {
      {"stable", 0x10000, blob, 0, false, efi_success, 0, 0, 300, ""},
      {"grew once", 0x10000, blob, 40, false, efi_success, 0, 0, 340, ""},
      {"version 2", 0x20000, blob, 0, false, efi_success, 0, 0, 0,
       "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"empty", 0x10000, {}, 0, false, efi_success, 0, 0, 0, ""},
      {"no memory", 0x10000, blob, 0, false, efi_success, 0, 1, 0,
       "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
      // size + 16 would wrap to a tiny buffer the copy then overruns.
      {"size near 4 GiB", 0x10000, blob, 0, false, efi_success, 0xfffffff8, 0, 0,
       "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
      {"copy fails", 0x10000, blob, 0, false, efi_device_error, 0, 0, 0,
       "EFI stub: ERROR: Failed to get device properties\r\n"},
      {"grows forever", 0x10000, blob, 8, true, efi_success, 0, 0, 0,
       "EFI stub: ERROR: Failed to get device properties\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware f;
    use(f);
    boot_parameter_record r{};
    fake_apple_properties properties(c.version);
    properties.bytes = c.bytes;
    properties.grow_by = c.grow_by;
    properties.grow_every_call = c.grow_every_call;
    properties.copy_status = c.copy_status;
    properties.claimed_size = c.claimed_size;
    f.install_protocol(&handles[0], apple_properties_protocol_guid, &properties);
    // No handle list is fetched here, so the first pool allocation is already the record's.
    if (c.failing_pool) f.fail_call("AllocatePool", c.failing_pool, efi_out_of_resources);
    retrieve_apple_device_properties(&r);
    EXPECT_EQ(f.console_text(), c.message);
    if (c.record_len) {
      const auto* node = reinterpret_cast<const setup_data*>(r.hdr.setup_data);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->type, setup_data_device_properties);
      EXPECT_EQ(node->len, c.record_len);
      // Compared with the fake's current bytes, not the case's, because the fake may have grown
      // them.
      EXPECT_EQ(std::vector<uint8_t>(node->data, node->data + node->len), properties.bytes);
      // One allocation of data plus the 16-byte header, so 340 bytes give 356. A buffer from an
      // attempt that proved too small must not be left in the list.
      EXPECT_EQ(f.live_allocations(),
                std::vector<std::string>{"pool " + std::to_string(c.record_len + 16) + " bytes type 2"});
    } else {
      EXPECT_EQ(r.hdr.setup_data, 0u);
      EXPECT_TRUE(f.live_allocations().empty());
    }
    // One call asks for the size, and at most eight more try to copy.
    EXPECT_LE(properties.sizes_given.size(), 1 + device_properties_attempts);
    if (c.claimed_size) {
      // The size must be refused before the allocator is asked, not by it.
      EXPECT_EQ(f.calls["AllocatePool"], 0u);
    }
    EXPECT_TRUE(f.ledger_errors.empty());
  }
}

// Builds a type 1 structure. formatted is indexed from the structure's start, header included, so
// index 5 is the product name's string number; a length of 5 leaves that byte out.
std::vector<uint8_t> system_information(const std::string& product, uint8_t length = 0x1b) {
  std::vector<uint8_t> formatted(length, 0);
  if (length > 5) formatted[5] = 2;  // the product name is the second string
  return smbios_structure(1, formatted, {"Apple Inc.", product, "1.0"});
}

// The protocol supplies the SMBIOS record here; the walk of the table has its own test.
TEST_F(PciQuirks, SetOsRunsOnListedModelsOnlyVendorFirst) {
  struct Case {
    std::string product;
    uint64_t version;
    efi_status vendor_status;
    std::vector<std::string> calls;
    std::string message;
  };
  const std::string vendor = "vendor Apple Inc.", version = "version Mac OS X 10.9";
  // Version 1 allows only the version call, version 2 both, and version 0 none. A vendor error is
  // printed but the version call still follows. The last three products are near misses: an
  // unlisted model, a trailing space and a bare prefix.
  const Case cases[] = {
      {"MacBookPro16,1", 1, efi_success, {version}, ""},
      {"MacBookPro16,1", 2, efi_success, {vendor, version}, ""},
      {"MacBookPro11,3", 0, efi_success, {}, ""},
      {"MacBookPro16,4",
       2,
       efi_device_error,
       {vendor, version},
       "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"},
      {"MacBookPro16,2", 2, efi_success, {}, ""},
      {"MacBookPro16,1 ", 2, efi_success, {}, ""},
      {"MacBookPro16", 2, efi_success, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product + " v" + std::to_string(c.version));
    FakeFirmware f;
    use(f);
    fake_smbios smbios;
    // The type 0 structure comes first, so taking the first record without asking for a type would
    // give the wrong strings.
    smbios.structures = {smbios_structure(0, std::vector<uint8_t>(0x18), {"BIOS"}), system_information(c.product)};
    fake_apple_set_os set_os(c.version);
    set_os.vendor_status = c.vendor_status;
    f.install_protocol(&handles[0], efi_smbios_protocol_guid, &smbios);
    f.install_protocol(&handles[1], apple_set_os_protocol_guid, &set_os);
    apple_set_os();
    EXPECT_EQ(set_os.calls, c.calls);
    EXPECT_EQ(f.console_text(), c.message);
    // Exactly one lookup, for type 1.
    EXPECT_EQ(smbios.asked_types, std::vector<uint8_t>{1});
  }
}

// A 32-bit entry point with correct checksums over a structure table at
// a fixed physical address of the fake machine.
struct entry_point_fixture {
  // The tests change this after construction, so a case can spoil one field and leave the others
  // right.
  smbios_entry_point32 entry{};
  static constexpr uint32_t table_address = 0xf0000;
  explicit entry_point_fixture(const std::vector<uint8_t>& table) {
    std::memcpy(entry.anchor, "_SM_", 4);
    std::memcpy(entry.intermediate_anchor, "_DMI_", 5);
    // 0x1f is the entry point's full length, the range the outer checksum covers.
    entry.entry_point_length = 0x1f;
    entry.major_version = 2;
    entry.minor_version = 8;
    entry.structure_table_length = static_cast<uint16_t>(table.size());
    entry.structure_table_address = table_address;
    // Must follow every other field, since both sums cover what was just set.
    fix_checksums();
    // Exactly the table's bytes: a read past its end is caught.
    fake_memory_region(table_address, table.size());
    std::memcpy(fake_memory(table_address), table.data(), table.size());
  }
  // The inner checksum comes first because the outer sum includes that byte; in the other order
  // the outer one would be wrong again at once. Each field is zeroed before summing so that its
  // old value does not count.
  void fix_checksums() {
    auto* bytes = reinterpret_cast<uint8_t*>(&entry);
    entry.intermediate_checksum = 0;
    uint8_t sum = 0;
    // Bytes 0x10 to 0x1e, from the intermediate anchor to the end.
    for (int i = 0x10; i < 0x1f; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // The negative makes the total 0 modulo 256: a sum of 0x30 stores 0xd0.
    entry.intermediate_checksum = static_cast<uint8_t>(-sum);
    entry.checksum = 0;
    sum = 0;
    for (int i = 0; i < entry.entry_point_length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    entry.checksum = static_cast<uint8_t>(-sum);
  }
};

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// No SMBIOS protocol is installed, so apple_set_os falls back to the entry point. The set-OS
// protocol is there in each case, so whether it was called tells whether a listed product name was
// found.
TEST_F(PciQuirks, WithoutTheSmbiosProtocolTheEntryPointsTableIsWalkedInsideItsBounds) {
  const std::vector<uint8_t> bios = smbios_structure(0, std::vector<uint8_t>(0x18), {"BIOS", "1.0"});
  const std::vector<uint8_t> end_of_table = smbios_structure(127, std::vector<uint8_t>(4), {});
  const std::vector<uint8_t> listed = system_information("MacBookPro16,1");
  std::vector<uint8_t> unterminated = system_information("MacBookPro16,1");
  // Six bytes also take the NUL after the product name, so the table ends on the name's last
  // character.
  unterminated.resize(unterminated.size() - 6);  // "1.0" and both NULs cut off
  // The second byte is the length: 2 is less than the 4-byte header, so the walk must stop
  // although a listed model follows.
  std::vector<uint8_t> tiny = {0x02, 0x02, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    // Run after the fixture is built with correct checksums; null leaves it as it is.
    std::function<void(entry_point_fixture&)> spoil;
    bool called;
  };
  // Only the first case is intact. Ending the table before type 1 must hide the listed model
  // behind it. The cut to 10 bytes leaves a structure that claims 0x1b, and a length of 5 stops
  // just short of the product name's number at offset 5.
  const Case cases[] = {
      {"type 1 after another structure", joined({bios, listed, end_of_table}), nullptr, true},
      {"end of table first", joined({bios, end_of_table, listed}), nullptr, false},
      {"bad intermediate checksum", joined({bios, listed}),
       [](entry_point_fixture& e) {
         e.entry.intermediate_checksum ^= 1;
         // Keep the outer checksum right: only the inner one is wrong.
         auto* bytes = reinterpret_cast<uint8_t*>(&e.entry);
         // Summed here by hand, because fix_checksums would repair the inner checksum as well.
         e.entry.checksum = 0;
         uint8_t sum = 0;
         for (int i = 0; i < e.entry.entry_point_length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
         e.entry.checksum = static_cast<uint8_t>(-sum);
       },
       false},
      {"bad checksum", joined({bios, listed}), [](entry_point_fixture& e) { e.entry.checksum ^= 1; }, false},
      {"no _DMI_", joined({bios, listed}),
       [](entry_point_fixture& e) {
         e.entry.intermediate_anchor[1] = 'X';
         // With both sums right again, only the anchor can cause the refusal.
         e.fix_checksums();
       },
       false},
      {"strings run past the table", joined({bios, unterminated}), nullptr, false},
      {"a structure shorter than its header", joined({tiny, listed}), nullptr, false},
      {"formatted part past the table", std::vector<uint8_t>(listed.begin(), listed.begin() + 10), nullptr, false},
      {"type 1 too short for a product", joined({system_information("MacBookPro16,1", 5)}), nullptr, false},
      {"product number past the strings",
       [] {
         std::vector<uint8_t> s = system_information("MacBookPro16,1");
         // The structure has three strings, so number 9 names none.
         s[5] = 9;
         return s;
       }(),
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case places its table at the same address with its own size, so the memory region of
    // the case before has to go first.
    fake_hardware_reset();
    FakeFirmware f;
    use(f);
    entry_point_fixture ep(c.table);
    if (c.spoil) c.spoil(ep);
    f.install_table(smbios_table_guid, &ep.entry);
    fake_apple_set_os set_os(2);
    f.install_protocol(&handles[1], apple_set_os_protocol_guid, &set_os);
    apple_set_os();
    EXPECT_EQ(!set_os.calls.empty(), c.called);
  }
}

// Runs each lookup with and without a bound: inside a well-formed set the two must agree.
TEST_F(PciQuirks, StringNumbersCountFromOneAndStopAtTheSetsEnd) {
  // 22 bytes in all: 8 formatted, "first" with its NUL at 8 to 13, "second" with its NUL at 14 to
  // 20, and the closing NUL at 21.
  const std::vector<uint8_t> s = smbios_structure(1, std::vector<uint8_t>(8), {"first", "second"});
  const auto* header = reinterpret_cast<const smbios_structure_header*>(s.data());
  const uint8_t* end = s.data() + s.size();
  struct Case {
    uint8_t number;
    const char* expected;  // null: none
  };
  // Number 3 skips both strings and lands on the closing NUL. Number 200 must stop at that same
  // NUL instead of counting on past the set.
  for (const Case& c : {Case{0, "first"}, Case{1, "first"}, Case{2, "second"}, Case{3, nullptr}, Case{200, nullptr}}) {
    SCOPED_TRACE(int{c.number});
    const char* bounded = smbios_string_at(header, &c.number, end);
    const char* unbounded = smbios_string_at(header, &c.number);
    if (c.expected) {
      ASSERT_NE(bounded, nullptr);
      EXPECT_STREQ(bounded, c.expected);
      // The same address, since the function returns a pointer into the record and not a copy.
      EXPECT_EQ(bounded, unbounded);
    } else {
      EXPECT_EQ(bounded, nullptr);
      EXPECT_EQ(unbounded, nullptr);
    }
  }
  // A string cut by the end is none.
  const uint8_t two = 2;
  // The bound falls on offset 19, the "d" of "second", so the terminator at offset 20 is out of
  // reach.
  EXPECT_EQ(smbios_string_at(header, &two, end - 3), nullptr);
}

// Three runs over the same devices: a normal one, one where the bridge refuses the write, and one
// where the handles cannot be listed.
TEST_F(PciQuirks, EarlyDmaShutOffDisconnectsOffBusZeroAndClearsBridgesBusMastering) {
  FakeFirmware firmware;
  use(firmware);
  // Only network passes each test of the first pass: host_bridge and on_bus0 sit on bus 0, vga is
  // a display and unreadable does not give its class. The bridges are on bus 0 as well, which
  // spares them the disconnect but not the second pass.
  fake_pci_io host_bridge(0x8086, 0x29c0, 0x0600, 0, 0), vga(0x1234, 0x1111, 0x0300, 2, 1),
      network(0x8086, 0x100e, 0x0200, 2, 0), on_bus0(0x8086, 0x100e, 0x0200, 0, 3),
      bridge(0x1b36, 0x0001, 0x0604, 0, 4), idle_bridge(0x1b36, 0x0001, 0x0604, 0, 5),
      unreadable(0x8086, 0x100e, 0x0200, 3, 0);
  // Bit 2, 0x0004, is bus mastering: set here and clear on the idle bridge, which therefore must
  // not be written at all.
  bridge.set_config16(pci_command_offset, 0x0007);
  idle_bridge.set_config16(pci_command_offset, 0x0003);
  unreadable.failing_reads = {pci_class_code_offset};
  fake_pci_io* devices[] = {&host_bridge, &vga, &network, &on_bus0, &bridge, &idle_bridge, &unreadable};
  for (size_t i = 0; i < std::size(devices); ++i)
    firmware.install_protocol(&handles[i], efi_pci_io_protocol_guid, devices[i]);
  disable_pci_busmastering();
  // handles[2] belongs to network, the third device in the array.
  EXPECT_EQ(firmware.disconnected, std::vector<efi_handle>{&handles[2]});
  EXPECT_EQ(bridge.config16(pci_command_offset), 0x0003);
  EXPECT_EQ(bridge.writes.size(), 1u);
  EXPECT_TRUE(idle_bridge.writes.empty());
  EXPECT_EQ(firmware.console_text(), "");
  EXPECT_TRUE(firmware.live_allocations().empty());

  // The first run cleared the bit; without setting it again the bridge would be skipped and the
  // failing write never tried.
  bridge.set_config16(pci_command_offset, 0x0007);
  bridge.write_status = efi_device_error;
  disable_pci_busmastering();
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_EQ(bridge.config16(pci_command_offset), 0x0007);

  firmware.console.clear();
  // Each run lists the handles once, so the third call is the one made by the run below.
  firmware.fail_call("LocateHandleBuffer", 3, efi_not_found);
  disable_pci_busmastering();
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

// Checks the option where it takes effect, in the exit from boot services, not by calling the
// shut-off directly.
TEST_F(PciQuirks, TheExitShutsEarlyDmaOffOnlyWhenAsked) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    FakeFirmware f;
    // Clears what the previous round stored about its own fake firmware, which no longer exists.
    stub_firmware = {};
    use(f);
    f.add_backed_memory(0x200000);
    fake_pci_io network(0x8086, 0x100e, 0x0200, 2, 0), bridge(0x1b36, 0x0001, 0x0604, 0, 4);
    // A second high bit, 0x0100, shows that only bus mastering is cleared: 0x0107 becomes 0x0103.
    bridge.set_config16(pci_command_offset, 0x0107);
    f.install_protocol(&handles[0], efi_pci_io_protocol_guid, &network);
    f.install_protocol(&handles[1], efi_pci_io_protocol_guid, &bridge);
    stub_options.disable_early_pci_dma = asked;
    boot_parameter_record r{};
    EXPECT_EQ(exit_boot_services_with_retry(f.image_handle(), &r.efi_info, fill_efi_info_callback), efi_success);
    EXPECT_EQ(f.disconnected.size(), asked ? 1u : 0u);
    EXPECT_EQ(bridge.config16(pci_command_offset), asked ? 0x0103 : 0x0107);
    EXPECT_TRUE(f.violations.empty());
  }
  // The option is global, so it is put back for the tests that follow.
  stub_options = {};
}

}  // namespace
