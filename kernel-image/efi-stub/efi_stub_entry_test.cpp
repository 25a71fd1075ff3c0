// The stub's main road from entry to the jump into the kernel proper,
// against the fake firmware, with the decompressor placing the fixture
// kernel for real: both entries' roads, the failure table (status, exact
// console text, nothing left allocated), and the halt once
// ExitBootServices has been called.
#include "efi_stub_entry.h"

#include <gtest/gtest.h>

#include "fake_sev_platform.h"
#include "fake_tdx_module.h"
#include "unaccepted_memory_table.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_record.h"
#include "fake_firmware.h"
#include "fake_hardware.h"
#include "initial_ramdisk.h"
#include "setup_data.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;
// The closing line that failures from the parsing of the options onwards add behind their own
// message. Earlier failures print their own message alone or nothing, as the failure table below
// shows case by case.
const std::string failed = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

// One machine: the fake firmware with memory for the kernel, an MMIO page,
// a 16550 at 0x3f8 and the fixture kernel as the image's payload.
struct stub_machine {
  explicit stub_machine(const std::u16string& load_options = u"console=ttyS0 root=/dev/vda1") {
    // The fake processor and ports are reached through free functions and not held by the machine,
    // so the reset has to come before the set-up below. Tests that build one machine per case rely
    // on it to start each case afresh.
    reset_stub_and_fake_hardware();
    kernel = &load_test_kernel();
    // The size depends on the fixture kernel, so the kernel is loaded first. The nokaslr tests
    // expect the kernel at the very start of this arena, and the e820 test expects the arena back
    // as one RAM entry of this size.
    arena = firmware.add_backed_memory(4 * kernel->allocation);
    firmware.add_region(efi_memory_mapped_io, 0xfee00000, 1);
    fake_uart_attach(0x3f8);
    // A processor with a time-stamp counter (and nothing else).
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    // Leaf 0 above reports 1 as the highest basic leaf, which makes this leaf available; bit 4 of
    // its EDX announces the time-stamp counter.
    fake_cpuid_set(1, 0, {0, 0, 0, 1u << 4});
    fake_cpu().tsc = 0x5eed;
    options(load_options);
  }

  void options(const std::u16string& text) {
    // The machine owns the bytes, so the pointer given to the firmware stays valid until a later
    // run(). A second call frees the earlier buffer before the firmware is given the new pointer.
    load_options = std::make_unique<guarded_bytes>(utf16_bytes(text));
    firmware.set_load_options(load_options->data(), load_options->size());
  }

  // With no record the run takes the PE road, otherwise the hand-over road. The outcome says how
  // it ended: jumped, with the entry address and record, or exited, with a status. A run that
  // halts ends the process, so it gives no outcome and needs EXPECT_EXIT.
  stub_outcome run(boot_parameter_record* record = nullptr) { return run_efi_stub_entry(firmware, record); }

  // The kernel's allocation in the ledger (loader code), or 0.
  uint64_t kernel_base() const {
    // The first loader-code entry wins, so this is right only while the kernel is the one
    // allocation of that type. The PE road's list of what is left holds exactly one such entry.
    for (const auto& [address, a] : firmware.pages)
      if (a.type == efi_loader_code) return address;
    return 0;
  }

  FakeFirmware firmware;
  const stub_test_kernel* kernel = nullptr;
  uint64_t arena = 0;
  std::unique_ptr<guarded_bytes> load_options;
  fake_memory_attribute attributes;   // installed by tests that want it
  fake_memory_acceptance acceptance;  // likewise
  fake_dxe_services dxe;              // likewise
  // Only its address is used, as a unique handle to install protocols on; the value is never read
  // here.
  char protocol_handle = 0;
};

// The outcome holds the address as a number. It can be read directly because the fake firmware's
// pages are memory of this process. Use it after a jump only: on the PE road a failing run gives
// the record's page back.
boot_parameter_record* record_at(const stub_outcome& o) {
  return reinterpret_cast<boot_parameter_record*>(static_cast<uintptr_t>(o.record));
}

std::string command_line_of(const boot_parameter_record* r) {
  // The record splits the 64-bit address in two: 0x7f123456789a is stored as 0x3456789a in the
  // header and 0x7f12 in the extension. The high half is widened before the shift, since shifting
  // a 32-bit value by 32 is undefined.
  const uint64_t address = r->hdr.cmd_line_ptr | uint64_t{r->ext_cmd_line_ptr} << 32;
  // A zero address means that there is no command line; the text in its place makes a comparison
  // fail readably instead of reading through null.
  return address ? reinterpret_cast<const char*>(static_cast<uintptr_t>(address)) : "(none)";
}

// The setup_data types in chain order.
std::vector<uint32_t> chain_of(const boot_parameter_record* r) {
  std::vector<uint32_t> chain;
  // A zero address ends the chain, so an empty chain gives an empty vector. The walk trusts the
  // links: a chain that led back to itself would never end.
  for (uint64_t at = r->hdr.setup_data; at;) {
    const auto* node = reinterpret_cast<const setup_data*>(static_cast<uintptr_t>(at));
    chain.push_back(node->type);
    at = node->next;
  }
  return chain;
}

// What the kernel proper can tell the stub's roads by: the record's EFI
// memory map is the descriptors of the stub's own memory-map table, and
// only a loader's record (the hand-over road) carries the set-up header's
// magic.
void expect_stub_marks(const FakeFirmware& firmware, const boot_parameter_record* r, bool header_magic) {
  const auto* map = static_cast<const uint8_t*>(firmware.table(boot_memory_map_guid));
  // In a helper, ASSERT leaves the helper only and the calling test goes on; here it keeps the
  // checks below from working with a null table.
  ASSERT_NE(map, nullptr);
  // The addresses must be equal, not just the contents: the record points into the installed
  // table, 0x28 bytes from its start, so the table has to outlive the jump.
  EXPECT_EQ(efi_memory_map_address(r->efi_info), reinterpret_cast<uintptr_t>(map) + 0x28);
  EXPECT_EQ(r->hdr.header == boot_protocol_header_magic, header_magic);
}

// For runs that ended in an exit. It wants no configuration table at all, so a test that installs
// one of its own cannot use it.
void expect_nothing_left(const FakeFirmware& firmware) {
  EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
  EXPECT_TRUE(firmware.tables().empty());
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(firmware.ledger_errors.empty()) << firmware.ledger_errors.front();
  EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();
}

class EfiStubEntry : public testing::Test {
 protected:
  stub_machine machine;
  // These names are references into the machine, so they follow its current values. The machine is
  // declared before them and is therefore constructed first.
  FakeFirmware& firmware = machine.firmware;
  const stub_test_kernel*& kernel = machine.kernel;
  uint64_t& arena = machine.arena;
  uint64_t kernel_base() const { return machine.kernel_base(); }
};

TEST_F(EfiStubEntry, ThePeRoadBuildsItsRecordAndEntersTheKernel) {
  const stub_outcome o = run_efi_stub_entry(firmware, nullptr);
  ASSERT_TRUE(o.jumped) << firmware.console_text();
  EXPECT_EQ(firmware.console_text(), "") << "silent at the default level";
  EXPECT_TRUE(firmware.boot_services_ended);
  EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();

  const uint64_t base = kernel_base();
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % (2 * MiB), 0u);
  boot_parameter_record* record = record_at(o);
  // The fixture kernel is linked at 0x1000000, so its entry lies at the same distance from the
  // base: a linked entry of 0x1000200 with a base of 0x40000000 gives 0x40000200. This difference
  // is zero when the next check holds and is printed in hex when it does not.
  const uint64_t virtual_offset = o.entry - base - (kernel->payload.entry - 0x1000000);
  EXPECT_EQ(o.entry, base + kernel->payload.entry - 0x1000000) << std::hex << virtual_offset;
  EXPECT_EQ(active_boot_record, record);

  // These values are written as numbers and not through the header's stub_ constants, so that a
  // changed constant shows up here.
  EXPECT_EQ(record->hdr.root_flags, 1);
  EXPECT_EQ(record->hdr.vid_mode, 0xffff);
  EXPECT_EQ(record->hdr.type_of_loader, 0x21);
  EXPECT_EQ(record->hdr.initrd_addr_max, 0x7fffffffu);
  EXPECT_EQ(command_line_of(record), "console=ttyS0 root=/dev/vda1");
  EXPECT_EQ(record->hdr.loadflags & loadflags_randomized, loadflags_randomized);
  EXPECT_EQ(record->hdr.xloadflags & xloadflags_memory_encryption, 0);
  EXPECT_EQ(record->secure_boot, 2) << "disabled: the firmware has no \"SecureBoot\" variable";
  EXPECT_EQ(record->hdr.ramdisk_image, 0u);
  EXPECT_EQ(record->efi_info.efi_loader_signature, efi_loader_signature_64);
  EXPECT_EQ(chain_of(record), std::vector<uint32_t>{}) << "nothing of the stub's own in the chain";
  expect_stub_marks(firmware, record, false);

  // The e820 map: the whole arena as RAM (conventional, loader code and
  // data merged), the MMIO page reserved.
  ASSERT_EQ(record->e820_entries, 2);
  // The order of the two entries rests on the arena, which is memory of this process, lying above
  // the MMIO page.
  EXPECT_EQ(record->e820_table[0].addr, 0xfee00000u);
  EXPECT_EQ(record->e820_table[0].type, e820_type_reserved);
  EXPECT_EQ(record->e820_table[1].addr, arena);
  EXPECT_EQ(record->e820_table[1].size, 4 * kernel->allocation);
  EXPECT_EQ(record->e820_table[1].type, e820_type_ram);

  // What the kernel proper inherits, and nothing else.
  std::vector<std::string> left = firmware.live_allocations();
  // The addresses differ from run to run and with them the order of the ledger, so both lists are
  // sorted before they are compared. A missing, extra or doubled allocation still shows.
  std::sort(left.begin(), left.end());
  char text[160];
  std::vector<std::string> expected;
  // Type 2 is loader data: the record takes a single page of it.
  std::snprintf(text, sizeof text, "pages %#llx x1 type 2", static_cast<unsigned long long>(o.record));
  expected.push_back(text);
  // Type 1 is loader code: the kernel's whole allocation, counted in 4 KiB pages.
  std::snprintf(text, sizeof text, "pages %#llx x%llu type 1", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(kernel->allocation / 0x1000));
  expected.push_back(text);
  // The 28 characters of the default load options and the terminating NUL, one byte each, where
  // the options themselves were UTF-16.
  expected.push_back("pool 29 bytes type 2");  // the command line
  const auto* map = static_cast<const uint8_t*>(firmware.table(boot_memory_map_guid));
  ASSERT_NE(map, nullptr);
  // The size varies with the number of descriptors, so it is taken from the ledger; at() throws if
  // the table is not a pool allocation. Type 9 is ACPI reclaim memory.
  expected.push_back("pool " + std::to_string(firmware.pool.at(const_cast<uint8_t*>(map)).size) + " bytes type 9");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(EfiStubEntry, TheHandOverRoadKeepsTheLoadersRecord) {
  auto loader_record = std::make_unique<boot_parameter_record>();
  std::memset(loader_record.get(), 0, sizeof *loader_record);
  const char line[] = "nokaslr mem_encrypt=on";
  // sizeof counts the terminating NUL, which the record has no other way to mark: it carries the
  // address of the line here and no length.
  guarded_bytes line_bytes(std::vector<uint8_t>(line, line + sizeof line));
  const uint64_t line_address = reinterpret_cast<uintptr_t>(line_bytes.data());
  loader_record->hdr.cmd_line_ptr = static_cast<uint32_t>(line_address);
  loader_record->ext_cmd_line_ptr = static_cast<uint32_t>(line_address >> 32);
  loader_record->hdr.type_of_loader = 0x72;
  loader_record->hdr.header = boot_protocol_header_magic;  // the image's header, copied
  loader_record->secure_boot = 3;
  // An initial RAM disk that the loader has already placed. The line names no initrd= file, so
  // both fields must come through unchanged.
  loader_record->hdr.ramdisk_image = 0x7f000000;
  loader_record->hdr.ramdisk_size = 0x100000;
  loader_record->cc_blob_address = 0xdeadbeef;  // junk: no SEV here, the field is cleared
  // With the protocol gone, a road that asked for the loaded image would fail; the call count
  // below shows that it does not even ask.
  firmware.remove_protocol(firmware.image_handle(), efi_loaded_image_protocol_guid);

  const stub_outcome o = run_efi_stub_entry(firmware, loader_record.get());
  ASSERT_TRUE(o.jumped) << firmware.console_text();
  EXPECT_EQ(o.record, reinterpret_cast<uintptr_t>(loader_record.get()));
  EXPECT_EQ(firmware.calls["HandleProtocol"], 0u) << "no loaded image on this road";
  const boot_parameter_record& r = *loader_record;
  EXPECT_EQ(r.hdr.type_of_loader, 0x72);
  EXPECT_EQ(r.secure_boot, 3) << "a loader's Secure Boot state survives";
  EXPECT_EQ(r.hdr.ramdisk_image, 0x7f000000u);
  EXPECT_EQ(r.hdr.ramdisk_size, 0x100000u);
  EXPECT_EQ(r.cc_blob_address, 0u);
  EXPECT_EQ(command_line_of(&r), line);
  EXPECT_EQ(r.hdr.loadflags & loadflags_randomized, 0) << "nokaslr";
  EXPECT_EQ(r.hdr.xloadflags & xloadflags_memory_encryption, xloadflags_memory_encryption);
  EXPECT_EQ(kernel_base(), arena) << "nokaslr: the lowest slot";
  EXPECT_EQ(o.entry, arena + kernel->payload.entry - 0x1000000);
  EXPECT_EQ(chain_of(&r), std::vector<uint32_t>{});
  expect_stub_marks(firmware, &r, true);
  EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();
  // Loader data from the pool may be left, but a line that starts with "pages" and has type 2
  // would be a record page, which this road must not allocate.
  for (const std::string& a : firmware.live_allocations())
    EXPECT_EQ(a.find("type 2") != std::string::npos && a.find("pages") == 0, false) << "no record page: " << a;
}

TEST(EfiStubEntryOptions, ShapeThePlacementAndTheRecord) {
  const std::string physical_off = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n";
  struct Case {
    std::u16string options;
    bool randomized;         // loadflags bit 1
    bool lowest_slot;        // the physical address is not randomized
    std::string console;     // with "efi=debug" added
    bool memory_encryption;  // xloadflags bit 7
  } cases[] = {
      {u"nokaslr", false, true, "", false},
      {u"mem=4G", true, true, physical_off, false},
      {u"quiet mem=4G", true, true, physical_off, false},
      {u"xmem=4G mem=4G", true, true, physical_off, false},
      {u"xmem=4G", true, false, "", false},
      {u"mem_encrypt=on", true, false, "", true},
      {u"mem_encrypt=on mem_encrypt=off", true, false, "", false},
  };
  for (const Case& c : cases) {
    const std::u16string options = c.options + u" efi=debug";
    // Each UTF-16 unit is narrowed to one char, which is good enough for a trace of ASCII options.
    SCOPED_TRACE(std::string(options.begin(), options.end()));
    stub_machine m(options);
    const stub_outcome o = m.run();
    ASSERT_TRUE(o.jumped) << m.firmware.console_text();
    const boot_parameter_record* r = record_at(o);
    EXPECT_EQ((r->hdr.loadflags & loadflags_randomized) != 0, c.randomized);
    // Checked in one direction only: a randomized placement may happen to pick the lowest slot
    // too, so the opposite would fail by chance.
    if (c.lowest_slot) {
      EXPECT_EQ(m.kernel_base(), m.arena);
    }
    EXPECT_EQ(m.firmware.console_text(), c.console);
    EXPECT_EQ((r->hdr.xloadflags & xloadflags_memory_encryption) != 0, c.memory_encryption);
    if (!c.randomized) {
      EXPECT_EQ(o.entry, m.arena + m.kernel->payload.entry - 0x1000000) << "linked virtual address";
    }
  }
}

TEST(EfiStubEntryFailures, EndTheImageWithItsStatusItsMessagesAndNothingLeft) {
  struct Case {
    const char* name;
    std::function<void(stub_machine&)> arrange;
    efi_status status;
    std::string console;
  };
  const std::string decompress = "EFI stub: ERROR: Failed to decompress kernel\r\n";
  // The number given to fail_call counts the calls of that service within one run: the first
  // AllocatePages is the record and the second the kernel, the first AllocatePool is the command
  // line and the second the options. A new allocation in the stub shifts these numbers. The
  // command-line case injects a device error but expects out of resources, so that step reports a
  // status of its own.
  const Case cases[] = {
      {"system table signature", [](stub_machine& m) { m.firmware.system_table()->header.signature ^= 1; },
       efi_invalid_parameter, ""},
      {"loaded image",
       [](stub_machine& m) { m.firmware.remove_protocol(m.firmware.image_handle(), efi_loaded_image_protocol_guid); },
       efi_unsupported, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
      {"record page", [](stub_machine& m) { m.firmware.fail_call("AllocatePages", 1, efi_out_of_resources); },
       efi_out_of_resources, ""},
      {"command line", [](stub_machine& m) { m.firmware.fail_call("AllocatePool", 1, efi_device_error); },
       efi_out_of_resources, ""},
      {"SEV-SNP features",
       [](stub_machine&) {
         // The highest extended leaf has to reach 0x8000001f before that leaf counts; bit 1 of its
         // EAX announces SEV.
         fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
         fake_cpuid_set(0x8000001f, 0, {0x2, 0, 0, 0});
         // The SEV status register: 0x14 is bit 2, SNP active, plus bit 4. Only the second is
         // unsupported, so the message shows 0x10 and not the whole value.
         fake_cpu().msrs[0xc0010131] = 0x14;
       },
       efi_unsupported, "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10\r\n"},
      {"options", [](stub_machine& m) { m.firmware.fail_call("AllocatePool", 2, efi_out_of_resources); },
       efi_out_of_resources, "EFI stub: ERROR: Failed to parse options\r\n" + failed},
      {"kernel memory", [](stub_machine& m) { m.firmware.fail_call("AllocatePages", 2, efi_not_found); }, efi_not_found,
       decompress + failed},
      {"corrupted payload", [](stub_machine&) { load_corrupt_test_kernel(); }, efi_load_error,
       "EFI stub: WARNING: Decompression failed: uncompression error\r\n" + decompress + failed},
      {"protection",
       [](stub_machine& m) {
         // A plain machine lacks this protocol. Here it is present and refuses, so a kernel
         // already decompressed cannot be protected: what begins as a warning ends the image with
         // the protocol's own status.
         m.firmware.install_protocol(&m.protocol_handle, efi_memory_attribute_protocol_guid, &m.attributes.protocol);
         m.attributes.set_status = efi_access_denied;
       },
       efi_access_denied, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n" + decompress + failed},
      {"exit_boot before ExitBootServices",
       [](stub_machine& m) { m.firmware.fail_call("InstallConfigurationTable", 1, efi_out_of_resources); },
       efi_out_of_resources, "EFI stub: ERROR: exit_boot() failed!\r\n" + failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_machine m(u"earlyprintk=serial,ttyS0,115200 root=/dev/vda1");
    // This comes after construction because the constructor resets the fakes and loads the good
    // kernel, which would undo a feature set or a corrupted payload arranged earlier.
    c.arrange(m);
    const stub_outcome o = m.run();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(m.firmware.exit_image, m.firmware.image_handle());
    EXPECT_EQ(m.firmware.console_text(), c.console);
    expect_nothing_left(m.firmware);
  }
}

// The firmware owns the serial port and prints through it until
// ExitBootServices: a run that ends before then never touches it (a
// failure after it programs the port: EfiStubEntryDeathTest below).
TEST(EfiStubEntryFailures, TheSerialPortIsLeftAloneWhileTheFirmwareOwnsIt) {
  for (const char16_t* options : {u"earlyprintk=serial,ttyS0,115200", u"earlyprintk=serial", u"console=ttyS0"}) {
    stub_machine m(options);
    m.firmware.fail_call("InstallConfigurationTable", 1, efi_out_of_resources);  // the final map
    ASSERT_TRUE(m.run().exited);
    // The port's eight registers are 0x3f8 to 0x3ff. Reads, logged as kind 'i', are allowed;
    // anything else in that range fails the test.
    for (const fake_port_access& access : fake_port_log())
      EXPECT_FALSE(access.port >= 0x3f8 && access.port < 0x400 && access.kind != 'i')
          << "port " << access.port << " written";
  }
}

TEST(EfiStubEntryFailures, TheHandOverRoadGivesBackOnlyWhatItTook) {
  stub_machine m;
  // The node and the record live on the test's stack, outside the firmware's ledger, so what the
  // ledger still holds at the end can only be the stub's.
  setup_data loaders_node{};
  loaders_node.type = setup_data_pci_rom;
  // All other fields are zero, the command line's address included, so the road also runs without
  // a command line here.
  boot_parameter_record record{};
  record.hdr.setup_data = reinterpret_cast<uintptr_t>(&loaders_node);
  m.firmware.fail_call("InstallConfigurationTable", 1, efi_out_of_resources);
  const stub_outcome o = m.run(&record);
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, efi_out_of_resources);
  // The chain still starts at the loader's node and ends there: any node linked in before or
  // behind it during the run has been taken out again.
  EXPECT_EQ(chain_of(&record), std::vector<uint32_t>{setup_data_pci_rom}) << "the loader's chain as it was";
  EXPECT_EQ(loaders_node.next, 0u);
  expect_nothing_left(m.firmware);
}

TEST(EfiStubEntryWarnings, TheBootGoesOn) {
  struct Case {
    const char* name;
    std::function<void(stub_machine&)> arrange;
    std::string console;
  };
  // The word ERROR in a message does not decide the outcome: a refusing memory-acceptance protocol
  // prints one and the kernel is still entered.
  const Case cases[] = {
      {"DXE services table with a wrong signature",
       [](stub_machine& m) {
         m.dxe.table.header.signature = 0x1234;
         m.firmware.install_table(efi_dxe_services_table_guid, &m.dxe.table);
       },
       "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"},
      {"memory-acceptance protocol refusing",
       [](stub_machine& m) {
         m.firmware.install_protocol(&m.protocol_handle, memory_acceptance_protocol_guid, &m.acceptance.protocol);
         m.acceptance.status = efi_device_error;
       },
       "EFI stub: ERROR: Memory acceptance protocol failed\r\n"},
      {"memory-acceptance protocol agreeing",
       [](stub_machine& m) {
         m.firmware.install_protocol(&m.protocol_handle, memory_acceptance_protocol_guid, &m.acceptance.protocol);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_machine m;
    c.arrange(m);
    const stub_outcome o = m.run();
    ASSERT_TRUE(o.jumped) << m.firmware.console_text();
    EXPECT_EQ(m.firmware.console_text(), c.console);
    EXPECT_TRUE(m.firmware.violations.empty()) << m.firmware.violations.front();
  }
}

TEST(EfiStubEntryWarnings, TheMemoryAcceptanceProtocolIsCalledOnce) {
  stub_machine m;
  m.firmware.install_protocol(&m.protocol_handle, memory_acceptance_protocol_guid, &m.acceptance.protocol);
  ASSERT_TRUE(m.run().jumped);
  EXPECT_EQ(m.acceptance.calls, 1u);
}

// The firmware left [5 MiB, 37 MiB) unaccepted: the table covers 4 MiB to
// 38 MiB, units 1 to 15 are recorded, and the pieces the bitmap cannot hold
// ([5, 6) and [36, 37) MiB) are accepted after ExitBootServices through
// the platform at hand: the TDX module, or the SNP page-state changes and
// validations.
TEST(EfiStubEntryConfidential, TheRecordingAcceptsItsPiecesOnTdxAndSnp) {
  for (bool tdx : {true, false}) {
    SCOPED_TRACE(tdx ? "TDX" : "SNP");
    stub_machine m;
    // The page count is 32 MiB / 4096 = 8192, which ends the region at 37 MiB. Neither end lies on
    // a 2 MiB boundary, and that is what leaves a piece over at each side.
    m.firmware.add_region(efi_unaccepted_memory, 5 * MiB, 32 * MiB / 4096);
    if (tdx) {
      fake_tdx_attach();
    } else {
      fake_sev_attach();
      fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
      // EAX announces SEV again; EBX gives 51 as the position of the encryption bit in a
      // page-table entry.
      fake_cpuid_set(0x8000001f, 0, {0x2, 51, 0, 0});
      // Bits 0 to 2 set: SEV, SEV-ES and SEV-SNP are all active, with no feature beyond them.
      fake_cpu().msrs[0xc0010131] = 0x7;
      // Each validated page's first and last bytes are read.
      fake_memory_region(5 * MiB, MiB);
      fake_memory_region(36 * MiB, MiB);
      // The set-up after ExitBootServices looks for a blob among the
      // firmware's configuration tables and in the record's setup_data
      // chain (there is none): memory of this process, read where it is.
      fake_cpu().on_unmodelled_memory = [](uint64_t physical, size_t) -> volatile void* {
        return reinterpret_cast<volatile void*>(static_cast<uintptr_t>(physical));
      };
    }
    const stub_outcome o = m.run();
    ASSERT_TRUE(o.jumped) << m.firmware.console_text();
    const auto* table = static_cast<const unaccepted_memory_table*>(m.firmware.table(unaccepted_memory_table_guid));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->base, 4 * MiB);
    // 4 to 38 MiB is 34 MiB, or 17 units of 2 MiB, and 17 bits need three bytes.
    ASSERT_EQ(table->bitmap_size, 3u);
    // Bit 0 is the unit from 4 to 6 MiB, of which only the upper half was unaccepted; it is
    // accepted at once and stays clear. Bits 1 to 7 are set.
    EXPECT_EQ(table->bitmap[0], 0xfe);
    EXPECT_EQ(table->bitmap[1], 0xff);
    // Unit 16, from 36 to 38 MiB, is the other half-filled one; its lower half is accepted at
    // once, so no bit remains.
    EXPECT_EQ(table->bitmap[2], 0x00);
    std::vector<uint64_t> pages;
    if (tdx) {
      for (const fake_tdx_accept& a : fake_tdx().accepted) {
        // Level 0 is a 4 KiB page; a piece of 1 MiB is too small for the next size, 2 MiB.
        EXPECT_EQ(a.level, 0u);
        pages.push_back(a.address);
      }
    } else {
      for (const auto& [address, operation] : fake_sev().page_state_changes) {
        // Operation 1 makes the page private to the guest. Each such change must be matched by one
        // validation, which the count below checks.
        EXPECT_EQ(operation, 1u);
        pages.push_back(address);
      }
      EXPECT_EQ(fake_sev().pvalidates.size(), pages.size());
      EXPECT_EQ(record_at(o)->cc_blob_address, 0u);
    }
    // Two pieces of 1 MiB, 256 pages each. The indexes below are the first and last page of each
    // piece, in ascending order.
    ASSERT_EQ(pages.size(), 512u);
    EXPECT_EQ(pages.front(), 5 * MiB);
    EXPECT_EQ(pages[255], 6 * MiB - 4096);
    EXPECT_EQ(pages[256], 36 * MiB);
    EXPECT_EQ(pages.back(), 37 * MiB - 4096);
  }
}

// Once ExitBootServices has been called the firmware can neither print nor
// take the image back: the message goes to the early console and the
// processor halts (the fake hardware ends the process with its transcript).
TEST(EfiStubEntryDeathTest, FailuresAfterExitBootServicesHaltWithoutTheFirmware) {
  struct Case {
    const char* name;
    std::function<void(stub_machine&)> arrange;
    // A regular expression, which is why the parentheses of exit_boot() are escaped in the cases.
    // The statuses have the top bit set as the error mark: 2 is invalid parameter, UEFI's answer
    // to a stale map key, and 5 is buffer too small.
    const char* message;
  };
  const Case cases[] = {
      {"the map key stale twice", [](stub_machine& m) { m.firmware.stale_exits = 2; },
       "\n\nEFI stub: exit_boot\\(\\) failed after ExitBootServices: 0x8000000000000002\n\n -- System halted"},
      {"the final map outgrowing the e820 room",
       [](stub_machine& m) {
         // 100 descriptors in the snapshot (room for 4 entries beyond
         // 128), 40 more by the time the final map is read.
         for (unsigned i = 0; i < 98; ++i)
           m.firmware.add_region(i % 2 ? efi_reserved_memory_type : efi_conventional_memory, 0x100000000 + i * MiB,
                                 256);
         // Reserved and conventional regions alternate so that neighbours cannot merge into one
         // e820 entry. The final map then has about 140 pieces for 128 + 4 = 132 places. The call
         // number depends on how often the stub reads the map before this point.
         m.firmware.on_get_memory_map = [&m](unsigned call) {
           if (call != 5) return;  // the final map's size query (after placement's and the snapshot's)
           for (unsigned i = 98; i < 138; ++i)
             m.firmware.add_region(i % 2 ? efi_reserved_memory_type : efi_conventional_memory, 0x100000000 + i * MiB,
                                   256);
         };
       },
       "\n\nEFI stub: exit_boot\\(\\) failed after ExitBootServices: 0x8000000000000005\n\n -- System halted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_machine m(u"earlyprintk=serial,ttyS0,115200");
    c.arrange(m);
    // The run takes place in a child process, whose exit status and error output are matched; the
    // machine in this process stays as arranged.
    EXPECT_EXIT(m.run(), testing::ExitedWithCode(fake_halt_exit_status), c.message);
  }
}

}  // namespace

namespace {

// The initial RAM disk on the main road: the record's fields come from the
// table the stub installed; a file that is not there ends the image with
// EFI_NOT_FOUND, its messages and nothing left behind.
TEST(EfiStubEntryInitialRamdisk, TheRecordGetsTheTableAndAMissingFileEndsTheBoot) {
  {
    // The two paths use different separators. Both files are found under names with backslashes
    // and no leading separator, so the stub has to bring the paths into that form.
    stub_machine machine(u"console=ttyS0 initrd=\\boot\\a.img initrd=/boot/b.img");
    fake_file_system fs;
    std::vector<uint8_t> bytes(12345);
    // The pattern repeats every 256 bytes, and the split at 5000 is no multiple of that: the
    // second file starts with 232 and the first with 0. Files joined in the wrong order would
    // therefore differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    fs.files[u"boot\\a.img"].bytes.assign(bytes.begin(), bytes.begin() + 5000);
    fs.files[u"boot\\b.img"].bytes.assign(bytes.begin() + 5000, bytes.end());
    char volume = 0;
    machine.firmware.install_protocol(&volume, efi_simple_file_system_protocol_guid, &fs.protocol);
    // The files are looked up on the volume the image was loaded from, so the loaded image must
    // name the handle that carries the file system.
    machine.firmware.loaded_image().device_handle = &volume;
    const stub_outcome o = machine.run();
    ASSERT_TRUE(o.jumped) << machine.firmware.console_text();
    const boot_parameter_record& r = *record_at(o);
    const auto* table = static_cast<const initrd_table*>(machine.firmware.table(initrd_media_guid));
    ASSERT_NE(table, nullptr);
    // 5000 + 7345 = 12345: the files follow each other in command-line order with no padding
    // between them.
    EXPECT_EQ(table->size, bytes.size());
    EXPECT_EQ(r.hdr.ramdisk_image | uint64_t{r.ext_ramdisk_image} << 32, table->base);
    EXPECT_EQ(r.hdr.ramdisk_size | uint64_t{r.ext_ramdisk_size} << 32, table->size);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(table->base), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fs.open_handles, 0);
  }
  {
    stub_machine machine(u"console=ttyS0 initrd=\\missing.img");
    // The volume opens but holds no files, so it is the opening of the file that fails and not the
    // search for a file system.
    fake_file_system fs;
    char volume = 0;
    machine.firmware.install_protocol(&volume, efi_simple_file_system_protocol_guid, &fs.protocol);
    machine.firmware.loaded_image().device_handle = &volume;
    const stub_outcome o = machine.run();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, efi_not_found);
    // The first line shows the path without its leading backslash. The second shows the status in
    // full: the error bit and 14, which is EFI_NOT_FOUND.
    EXPECT_EQ(machine.firmware.console_text(),
              "EFI stub: ERROR: Failed to open file: missing.img\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n" +
                  failed);
    expect_nothing_left(machine.firmware);
    // The volume itself was opened before the file was missed, so its handle too has to be closed
    // on the failing road.
    EXPECT_EQ(fs.open_handles, 0);
  }
}

}  // namespace
