// The probe at its virtual address (compiled -mcmodel=kernel, like a kernel
// proper: its code is full of absolute references the image relocated).
// It checks its references and its blob, reads what the loader handed it
// and reports every fact on the serial port.
#include "acpi_facts_report.h"
#include "boot_facts_report.h"
#include "setup_facts_report.h"
#include "crc32.h"
#include "framebuffer_pattern.h"
#include "physical_memory.h"
#include "probe_layout.h"
#include "probe_port_io.h"
#include "probe_report.h"
#include "tpm_pcr_report.h"

extern "C" {
struct reference64 {
  uint64_t absolute;  // R_X86_64_64 of the target
  int32_t to_target;  // target - &to_target, never relocated
  uint32_t zero;
};
struct reference32 {
  uint32_t absolute;  // R_X86_64_32S of the target, or R_X86_64_32 of its low half
  int32_t to_target;
};
extern const reference64 probe_references64[], probe_references64_end[];
extern const reference32 probe_references32s[], probe_references32s_end[];
extern const reference32 probe_references32[], probe_references32_end[];
extern const uint64_t probe_absolute_reference;
extern const uint8_t probe_blob[], probe_blob_end[];
extern const uint32_t probe_blob_crc32;
extern const uint64_t probe_exception_entries[32];
[[noreturn]] void probe_main(uint64_t boot_params);
[[noreturn]] void probe_exception(uint64_t vector, uint64_t error_code, uint64_t rip);
}

namespace {

constexpr uint64_t absolute_value = 0x0123456789abcdef;

// boot_parameter_record fields the probe reports (offsets of the x86 boot
// protocol's zero page).
constexpr uint64_t bp_ext_ramdisk_image = 0x0c0;
constexpr uint64_t bp_ext_ramdisk_size = 0x0c4;
constexpr uint64_t bp_ext_cmd_line_ptr = 0x0c8;
constexpr uint64_t bp_e820_entries = 0x1e8;
constexpr uint64_t bp_loadflags = 0x211;
constexpr uint64_t bp_ramdisk_image = 0x218;
constexpr uint64_t bp_ramdisk_size = 0x21c;
constexpr uint64_t bp_cmd_line_ptr = 0x228;
constexpr uint64_t bp_xloadflags = 0x236;
constexpr size_t command_line_limit = 2048;

// Sixteen-byte long-mode gate with the handler address split in three: 0xffffffff81001234 is
// stored as 0x1234, 0x8100 and 0xffffffff.
struct idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type;
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
// Static because the processor reads the table at every exception, long after
// install_exception_table has returned.
idt_gate idt[32];

void install_exception_table() {
  for (unsigned v = 0; v < 32; ++v) {
    uint64_t entry = probe_exception_entries[v];
    // 0x8e marks a present ring-0 interrupt gate, which enters the handler with interrupts off;
    // 0x10 must select a 64-bit code segment in the GDT in force.
    idt[v] = idt_gate{static_cast<uint16_t>(entry),       0x10, 0, 0x8e, static_cast<uint16_t>(entry >> 16),
                      static_cast<uint32_t>(entry >> 32), 0};
  }
  // lidt expects the base directly after the 16-bit limit, hence packed; the limit is the last
  // valid byte offset, 32 * 16 - 1 = 511.
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } descriptor{sizeof idt - 1, reinterpret_cast<uint64_t>(idt)};
  asm volatile("lidt %0" : : "m"(descriptor));
}

// The displacement is relative to its own field, so the result is the target's address wherever
// the image runs. A field at 0xffffffff81002000 holding -0x1000 gives 0xffffffff81001000.
uint64_t target_of(const int32_t* to_target) {
  return reinterpret_cast<uint64_t>(to_target) + static_cast<int64_t>(*to_target);
}

// Every reference must equal its target's address now; returns how many
// were checked, or sets *bad to the first one that is off.
uint64_t check_references(bool* bad) {
  uint64_t checked = 0;
  *bad = false;
  for (const reference64* r = probe_references64; r != probe_references64_end; ++r, ++checked)
    if (r->absolute != target_of(&r->to_target)) *bad = true;
  // These values are sign-extended before the compare, as the processor does with such operands:
  // 0x81000000 becomes 0xffffffff81000000. The next loop compares low halves only.
  for (const reference32* r = probe_references32s; r != probe_references32s_end; ++r, ++checked)
    if (static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r->absolute))) != target_of(&r->to_target))
      *bad = true;
  for (const reference32* r = probe_references32; r != probe_references32_end; ++r, ++checked)
    if (r->absolute != static_cast<uint32_t>(target_of(&r->to_target))) *bad = true;
  // An absolute symbol keeps its value wherever the image lands, so relocation must leave this one
  // alone; it is the extra one in the returned count.
  if (probe_absolute_reference != absolute_value) *bad = true;
  return checked + 1;
}

// Writing CR3 back drops cached non-global translations, so changed entries take effect; the
// memory clobber keeps the compiler from moving reads of a newly mapped range ahead of it.
void reload_page_tables() {
  uint64_t cr3;
  asm volatile("mov %%cr3, %0; mov %0, %%cr3" : "=r"(cr3) : : "memory");
}

}  // namespace

void map_or_fail(uint64_t address, uint64_t size) {
  if (!page_tables_map_identity(&probe_state.tables, address, size)) report_done_fail("page-table-pool-exhausted");
  reload_page_tables();
}

// The reference and blob checks are made early but judged last, so a bad image still gets its
// facts reported before the failing status line. The record at boot_params must be mapped on
// entry, because it is read before any map_or_fail here.
void probe_main(uint64_t boot_params) {
  // Comes first so that a fault in anything below ends as an exception report.
  install_exception_table();
  const probe_boot_state& state = probe_state;

  bool references_bad = false;
  uint64_t references = check_references(&references_bad);
  uint32_t blob = crc32_of(probe_blob, static_cast<size_t>(probe_blob_end - probe_blob));

  // Addresses and sizes are split into two 32-bit fields: low 0x1000 with high 0x1 gives
  // 0x100001000.
  uint64_t command_line = read_physical<uint32_t>(boot_params + bp_cmd_line_ptr) |
                          uint64_t{read_physical<uint32_t>(boot_params + bp_ext_cmd_line_ptr)} << 32;
  uint64_t initrd_address = read_physical<uint32_t>(boot_params + bp_ramdisk_image) |
                            uint64_t{read_physical<uint32_t>(boot_params + bp_ext_ramdisk_image)} << 32;
  uint64_t initrd_size = read_physical<uint32_t>(boot_params + bp_ramdisk_size) |
                         uint64_t{read_physical<uint32_t>(boot_params + bp_ext_ramdisk_size)} << 32;
  uint32_t initrd_crc = 0;
  // With no initrd nothing is mapped and the CRC is reported as 0.
  if (initrd_size) {
    map_or_fail(initrd_address, initrd_size);
    initrd_crc = crc32_of(reinterpret_cast<const volatile uint8_t*>(initrd_address), initrd_size);
  }

  report_hex("entry", state.entry_physical);
  report_hex("virt_offset", state.virtual_base - probe_link_virtual_base);
  if (references_bad)
    report_raw("relocs", "bad");
  else
    report_decimal("relocs", references);
  report_hex32("blob", blob);
  bool pattern = false;
  if (command_line) {
    map_or_fail(command_line, command_line_limit);
    pattern = command_line_has_word(reinterpret_cast<const char*>(command_line), command_line_limit,
                                    "probe.pattern");
    // Set before the remaining reports, so that a later failure also halts the machine instead of
    // leaving QEMU.
    if (pattern) report_halt_when_done();
    report_text("cmdline", reinterpret_cast<const char*>(command_line), command_line_limit);
  } else {
    report_raw("cmdline", "(none)");
  }
  report_hex("loadflags", read_physical<uint8_t>(boot_params + bp_loadflags));
  report_hex("xloadflags", read_physical<uint16_t>(boot_params + bp_xloadflags));
  report_decimal("e820", read_physical<uint8_t>(boot_params + bp_e820_entries));
  report_hex("initrd_addr", initrd_address);
  report_decimal("initrd_size", initrd_size);
  report_hex32("initrd_crc32", initrd_crc);
  report_decimal("la57", state.la57);
  report_boot_facts(boot_params);
  report_tpm_pcr9();
  report_setup_facts(boot_params);
  report_acpi_facts(boot_params);
  if (pattern) draw_framebuffer_pattern(boot_params);

  if (references_bad) report_done_fail("relocs");
  if (blob != probe_blob_crc32) report_done_fail("blob");
  report_done_ok();
}

// Ends the run rather than resuming: a page fault shows as exception_vector=14, followed by the
// error code and rip in hex.
void probe_exception(uint64_t vector, uint64_t error_code, uint64_t rip) {
  report_decimal("exception_vector", vector);
  report_hex("exception_error_code", error_code);
  report_hex("exception_rip", rip);
  report_done_fail("exception");
}
