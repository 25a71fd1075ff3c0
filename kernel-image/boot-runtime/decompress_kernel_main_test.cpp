// The decompressor main on fake hardware, around the real payload road:
// a small conforming kernel is inflated and placed for real. Linked
// without PIE so that the image's data (its boot heap) lies where the
// image's own would, below 2^46.
#include "decompress_kernel_main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>

#include "boot_heap.h"
#include "boot_record.h"
#include "boot_runtime_state.h"
#include "command_line_fixture.h"
#include "early_console.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "identity_map.h"
#include "interrupt_tables.h"
#include "kernel_fixtures.h"
#include "page_walk_fixture.h"
#include "paging_mode.h"
#include "fake_sev_platform.h"
#include "fake_tdx_module.h"
#include "ghcb_protocol.h"
#include "memory_acceptance.h"
#include "sev_guest.h"
#include "vc_exception.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t output_fill = 0xa5;

const std::string nokaslr_warning = "KASLR disabled: 'nokaslr' on cmdline.\n\n\n\n";

std::string halted(const std::string& message) { return "^\n\n" + message + "\n\n -- System halted$"; }

class DecompressKernelMain : public testing::Test {
 protected:
  void SetUp() override { use(fixtures::fixture_payload(fixtures::PayloadFault::none)); }
  void TearDown() override {
    release_buffer();
    free(tables);
  }

  void use(const fixtures::FixturePayload& p) {
    payload = p;
    fake_hardware_reset();
    reset_boot_runtime_state();
    fake_uart_attach(0x3f8);
    // The BIOS data area and the BIOS area the root-pointer search reads:
    // no extended BIOS data area, no root pointer.
    fake_memory_region(0x400, 0x100);
    fake_memory_region(0xe0000, 0x21000);
    // A time-stamp counter for the random value of the placement.
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    fake_cpuid_set(1, 0, {0, 0, 0, 1u << 4});
    fake_image_payload_set(payload.member, payload.decompressed_length, payload.memory_footprint,
                           payload.relocation_span);
    needed = (std::max<uint64_t>(payload.decompressed_length, payload.memory_footprint) + 2 * MiB - 1) & ~(2 * MiB - 1);
    release_buffer();
    // The output lies below 2^46, where randomized placement may put a
    // kernel under 4-level paging (the heap of a sanitizer build lies
    // above it).
    void* p_out = mmap(reinterpret_cast<void*>(output_base), needed + 2 * MiB, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(p_out, reinterpret_cast<void*>(output_base));
    buffer = static_cast<uint8_t*>(p_out);
    buffer_size = needed + 2 * MiB;
    memset(buffer, output_fill, needed + 2 * MiB);
    fresh_identity_map();
  }

  // An empty top-level table and a pool for the builder, as on a loader's
  // tables: the map the kernel proper is handed is built here.
  void fresh_identity_map() {
    free(tables);
    tables = static_cast<uint64_t*>(aligned_alloc(page_size_4k, table_pages * page_size_4k));
    memset(tables, 0, table_pages * page_size_4k);
    top_level_table = tables;
    identity_map_pool = {reinterpret_cast<uintptr_t>(tables) + page_size_4k, (table_pages - 1) * page_size_4k, 0};
    identity_map.alloc_pgt_page = page_pool_alloc;
    identity_map.context = &identity_map_pool;
    identity_map.page_flag = identity_leaf_flags;
    identity_map.kernpg_flag = identity_table_flags;
  }

  // An 80x25 colour text screen for the record.
  static void text_screen(boot_parameter_record& record) {
    record.screen_info.orig_video_mode = 3;
    record.screen_info.orig_video_cols = 80;
    record.screen_info.orig_video_lines = 25;
  }

  std::string screen_row(unsigned y) const {
    const uint8_t* cells = fake_memory(0xb8000);
    std::string text;
    for (unsigned x = 0; x < 80; ++x) text += static_cast<char>(cells[(y * 80 + x) * 2]);
    return text.substr(0, text.find_last_not_of('\0') + 1);
  }

  uint64_t output() const { return reinterpret_cast<uintptr_t>(buffer); }

  void release_buffer() {
    if (buffer) munmap(buffer, buffer_size);
    buffer = nullptr;
  }

  // A memory map whose only usable RAM is the output buffer: randomized
  // placement has one slot, the load address, and stays quiet.
  void only_the_output_is_ram(boot_parameter_record& record) const {
    record.e820_entries = 1;
    record.e820_table[0] = {output(), needed, 1};
  }
  bool output_untouched() const {
    return std::all_of(buffer, buffer + needed, [](uint8_t b) { return b == output_fill; });
  }

  static constexpr uint64_t table_pages = 8;
  fixtures::FixturePayload payload;
  static constexpr uint64_t output_base = 0x200000000000;
  uint8_t* buffer = nullptr;
  size_t buffer_size = 0;
  uint64_t needed = 0;
  uint64_t* tables = nullptr;
};

// A successful run without randomization: the record is the active one
// with loadflags bit 1 cleared, the kernel is placed at the load address,
// the entry is returned as an absolute address, only the "nokaslr"
// warning is printed, and the interrupt table is emptied.
TEST_F(DecompressKernelMain, PlacesTheKernelAndReturnsItsEntry) {
  command_line_fixture line("earlyprintk=serial,ttyS0,115200 nokaslr");
  text_screen(line.record);
  line.record.hdr.loadflags = loadflags_loaded_high | loadflags_randomized;
  line.record.acpi_rsdp_addr = 0xf5a40;
  load_boot_idt();

  const uint64_t entry = decompress_kernel_main(&line.record, output());

  EXPECT_EQ(entry, output() + payload.entry - 0x1000000);
  // As linked (no randomization): every segment at its physical offset,
  // unchanged.
  for (const fixtures::FixtureSegment& s : fixtures::conforming_kernel().segments) {
    SCOPED_TRACE(s.physical);
    EXPECT_EQ(memcmp(buffer + (s.physical - 0x1000000), s.contents.data(), s.contents.size()), 0);
  }
  EXPECT_EQ(active_boot_record, &line.record);
  EXPECT_EQ(line.record.hdr.loadflags, loadflags_loaded_high);
  EXPECT_EQ(line.record.acpi_rsdp_addr, 0xf5a40u) << "the loader's root pointer is kept";
  EXPECT_EQ(fake_uart_divisor(0x3f8), 1) << "serial console programmed at 115200";
  EXPECT_EQ(fake_uart_output(0x3f8), "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
  EXPECT_EQ(screen_row(0), "");
  EXPECT_EQ(fake_cpu().idt.limit, 0);
  EXPECT_EQ(fake_cpu().idt.base, 0u);
  EXPECT_EQ(boot_heap.live, 0) << "everything the payload road took is given back";
}

// The kernel proper starts on the decompressor's tables: every 2 MiB of
// its destination is mapped when it is entered, also where only its
// zero-initialised memory lies and nothing was written (here 4 MiB of it
// beyond the placed segments), and nothing beyond the destination.
TEST_F(DecompressKernelMain, HandsTheKernelAMapOfAllItsMemory) {
  fixtures::FixturePayload large = payload;
  large.memory_footprint = 0x600000 + 0x123;
  use(large);
  ASSERT_EQ(needed, 0x800000u);
  command_line_fixture line("nokaslr");
  decompress_kernel_main(&line.record, output());
  EXPECT_TRUE(identity_mapped(top_level_table, output(), output() + needed, false));
  EXPECT_FALSE(page_walk(top_level_table, output() + needed, false).present);
  EXPECT_FALSE(page_walk(top_level_table, output() - 1, false).present);
}

// The first whole-word occurrences of "mem_encrypt=on" and
// "mem_encrypt=off" are compared; the later one wins.
TEST_F(DecompressKernelMain, MemoryEncryptionWish) {
  struct {
    const char* command_line;
    bool flag;
  } cases[] = {
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on", true},
      {"quiet", false},
      {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
      {"xmem_encrypt=on", false},
      {nullptr, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.command_line ? c.command_line : "(none)");
    use(payload);
    command_line_fixture line(c.command_line);
    line.record.hdr.xloadflags = 0x7b;
    decompress_kernel_main(&line.record, output());
    EXPECT_EQ(line.record.hdr.xloadflags, c.flag ? 0xfb : 0x7b);
  }
}

// A record whose sentinel is 0 reaches the kernel with its stale fields;
// one whose sentinel is set is cleaned (the root pointer then comes from
// the lookup, which finds none).
TEST_F(DecompressKernelMain, CleansOnlyRecordsThatAskForIt) {
  for (uint8_t sentinel : {0, 1}) {
    SCOPED_TRACE(int{sentinel});
    use(payload);
    command_line_fixture line(nullptr);
    line.record.sentinel = sentinel;
    line.record.acpi_rsdp_addr = 0xe0000;
    memset(line.record.edid_info, 0x77, sizeof line.record.edid_info);
    line.record.e820_entries = 3;
    decompress_kernel_main(&line.record, output());
    EXPECT_EQ(line.record.sentinel, 0);
    EXPECT_EQ(line.record.acpi_rsdp_addr, sentinel ? 0u : 0xe0000u);
    EXPECT_EQ(line.record.edid_info[0x7f], sentinel ? 0 : 0x77);
    EXPECT_EQ(line.record.e820_entries, 3);
  }
}

// NMIs that arrived during the boot are reported, on every configured
// sink, before the interrupt table is emptied: the console may fault and
// needs the handlers. Under SEV-ES the text screen stays dark.
TEST_F(DecompressKernelMain, ReportsEarlyNmisBeforeTheTeardown) {
  for (bool sev_es : {false, true}) {
    SCOPED_TRACE(sev_es ? "SEV-ES" : "plain");
    use(payload);
    command_line_fixture line("earlyprintk=serial,ttyS0,115200");
    text_screen(line.record);
    only_the_output_is_ram(line.record);
    memory_encryption_status = sev_es ? sev_status_enabled | sev_status_es : 0;
    early_nmi_count = 3;
    std::string serial_at_teardown = "(no teardown)";
    fake_cpu().on_idt_load = [&](const descriptor_table_register& idt) {
      if (idt.limit == 0 && idt.base == 0) serial_at_teardown = fake_uart_output(0x3f8);
    };

    decompress_kernel_main(&line.record, output());
    fake_cpu().on_idt_load = nullptr;

    EXPECT_EQ(serial_at_teardown, "Spurious early NMIs ignored: 3\r\n");
    EXPECT_EQ(fake_uart_output(0x3f8), "Spurious early NMIs ignored: 3\r\n");
    EXPECT_EQ(screen_row(0), sev_es ? "" : "Spurious early NMIs ignored: 3");
    EXPECT_EQ(line.record.screen_info.orig_y, sev_es ? 0 : 1);
  }
}

// The four destination checks, each with its message, in their order.
TEST(KernelDestination, ChecksInOrder) {
  constexpr uint64_t ok_output = 0x1000000, ok_virtual = 0x1000000, ok_needed = 0x4200000, ok_heap = 0x7e00000;
  struct {
    const char* name;
    uint64_t output, virtual_address, needed, heap;
    const char* message;
  } cases[] = {
      {"odd megabyte", 0x1100000, ok_virtual, ok_needed, ok_heap,
       "Destination physical address inappropriately aligned"},
      {"all wrong: the first check speaks", 0x1100000, 0x1100000, 0x40000000, uint64_t{1} << 46,
       "Destination physical address inappropriately aligned"},
      {"virtual 4 KiB off", ok_output, 0x1001000, ok_needed, ok_heap,
       "Destination virtual address inappropriately aligned"},
      {"heap at 2^46", ok_output, ok_virtual, ok_needed, uint64_t{1} << 46, "Destination address too large"},
      {"beyond 1 GiB", ok_output, 0x3e000000, 0x2200000, ok_heap,
       "Destination virtual address is beyond the kernel mapping area"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    fake_hardware_reset();
    reset_boot_runtime_state();
    EXPECT_EXIT(check_kernel_destination(c.output, c.virtual_address, c.needed, c.heap),
                testing::ExitedWithCode(fake_halt_exit_status), halted(c.message));
  }
  // The limits themselves pass: heap just below 2^46, exactly 1 GiB.
  check_kernel_destination(ok_output, 0x3e000000, 0x2000000, (uint64_t{1} << 46) - 8);
}

// Placement that leaves the output at an odd megabyte halts before
// anything is decompressed; a kernel that cannot fit below 1 GiB likewise
// ("nokaslr" keeps the load address and the 16 MiB virtual address).
TEST_F(DecompressKernelMain, BadDestinationHaltsBeforeDecompressing) {
  command_line_fixture line("earlyprintk=serial,ttyS0,115200 nokaslr");
  // Only the death test's child runs the code: the output is checked there,
  // as it halts.
  fake_set_halt_check([this] { return output_untouched(); });
  EXPECT_EXIT(
      {
        decompress_kernel_main(&line.record, output() + MiB);
        _exit(0);
      },
      testing::ExitedWithCode(fake_halt_exit_status),
      halted(nokaslr_warning + "Destination physical address inappropriately aligned"));
  fake_build_constants().memory_footprint = 0x3f000001;  // with 16 MiB, just over 1 GiB
  EXPECT_EXIT(
      {
        decompress_kernel_main(&line.record, output());
        _exit(0);
      },
      testing::ExitedWithCode(fake_halt_exit_status),
      halted(nokaslr_warning + "Destination virtual address is beyond the kernel mapping area"));
}

// Decompression errors halt: the main passes the fatal halt as the
// payload road's callback.
TEST_F(DecompressKernelMain, DecompressionErrorsHalt) {
  struct {
    fixtures::PayloadFault fault;
    const char* message;
  } cases[] = {
      {fixtures::PayloadFault::bad_gzip_magic, "Not a gzip file"},
      {fixtures::PayloadFault::bad_elf_magic, "Kernel is not a valid ELF file"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.message);
    use(fixtures::fixture_payload(c.fault));
    command_line_fixture line("earlyprintk=serial,ttyS0,115200");
    only_the_output_is_ram(line.record);
    EXPECT_EXIT(decompress_kernel_main(&line.record, output()), testing::ExitedWithCode(fake_halt_exit_status),
                halted(c.message));
  }
}

// On the fake SEV-ES processor every port access of the console raises #VC:
// the serial output reaches the hypervisor byte for byte as IOIO exits,
// and the text screen gets nothing. The GHCB page is set up on the first
// exception and shut down (unmapped) at the teardown.
TEST_F(DecompressKernelMain, UnderSevEsTheConsoleGoesThroughTheHypervisor) {
  command_line_fixture line("earlyprintk=serial,ttyS0,115200 nokaslr");
  text_screen(line.record);
  only_the_output_is_ram(line.record);
  fake_sev_attach();
  fake_cpuid_set(1, 0, {0, 0, 1u << 30, 1u << 4});  // RDRAND, needed at the shutdown; TSC
  memory_encryption_status = sev_status_enabled | sev_status_es;
  ghcb_protocol_version = 2;
  const uint64_t page = reinterpret_cast<uintptr_t>(ghcb_page);
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, page & ~(2 * MiB - 1),
                                      (page & ~(2 * MiB - 1)) + 2 * MiB),
            0);
  fake_cpu().vc_handler = handle_vc_exception;
  load_boot_idt();

  decompress_kernel_main(&line.record, output());
  fake_cpu().vc_handler = nullptr;

  const std::string expected = "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n";
  // Every byte written to the data port, the divisor's low byte (1, with
  // the latch open) first.
  EXPECT_EQ(fake_sev_port_output(0x3f8), "\x01" + expected);
  EXPECT_EQ(fake_uart_output(0x3f8), expected);
  EXPECT_GT(fake_cpu().vc_count, expected.size());
  EXPECT_EQ(fake_port_log().size(), fake_sev().ports.size()) << "every port access went through the hypervisor";
  for (const fake_sev_exit& e : fake_sev().exits) EXPECT_NE(e.exit_code, 0u);
  EXPECT_EQ(screen_row(0), "");
  EXPECT_EQ(active_ghcb, nullptr);
  EXPECT_FALSE(page_walk(top_level_table, page, false).present);
}

// On the fake TDX module the console's output arrives as TDVMCALLs, and
// the units of the kernel's destination the table marks unaccepted are
// accepted before anything is decompressed into them; units beyond stay
// marked.
TEST_F(DecompressKernelMain, UnderTdxOutputIsTdvmcallsAndTheDestinationIsAccepted) {
  command_line_fixture line("earlyprintk=serial,ttyS0,115200 nokaslr");
  only_the_output_is_ram(line.record);
  fake_tdx_attach();
  // The table, found through a 64-bit system table's configuration tables.
  const uint64_t units = needed / (2 * MiB);
  std::vector<uint8_t> bytes(sizeof(unaccepted_memory_table) + 8, 0);
  auto* table = reinterpret_cast<unaccepted_memory_table*>(bytes.data());
  *table = {1, 0x200000, output(), 8};
  bitmap_set_range(table->bitmap, 0, units + 2);
  fake_memory_region(0x70000, 0x100);
  fake_memory_region(0x71000, 24);
  const uint32_t count = 1;
  const uint64_t array = 0x71000, address = reinterpret_cast<uintptr_t>(table);
  memcpy(fake_memory(0x70000) + 0x68, &count, 4);
  memcpy(fake_memory(0x70000) + 0x70, &array, 8);
  memcpy(fake_memory(0x71000), unaccepted_memory_guid.bytes, 16);
  memcpy(fake_memory(0x71000) + 16, &address, 8);
  memcpy(&line.record.efi_info, "EL64", 4);
  line.record.efi_info.efi_systab = 0x70000;
  bool untouched_at_every_accept = true;
  fake_tdx().on_accept = [&](const fake_tdx_accept&) { untouched_at_every_accept &= output_untouched(); };

  decompress_kernel_main(&line.record, output());

  const std::string expected = "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n";
  EXPECT_EQ(fake_tdx_port_output(0x3f8), "\x01" + expected);  // the divisor's low byte first
  EXPECT_EQ(fake_uart_output(0x3f8), expected);
  std::vector<fake_tdx_accept> accepts;
  for (uint64_t u = 0; u < units; ++u) accepts.push_back({output() + u * 2 * MiB, 1});
  EXPECT_EQ(fake_tdx().accepted, accepts);
  EXPECT_TRUE(untouched_at_every_accept);
  EXPECT_EQ(bitmap_find_next_set(table->bitmap, 64, 0), units);
  EXPECT_EQ(bitmap_find_next_clear(table->bitmap, 64, units), units + 2);
}

}  // namespace
