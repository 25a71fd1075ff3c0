// The hardware facade: every instruction or fixed physical address through
// which image code touches the machine goes through one of these calls.
// In the image they are the real instructions (hardware64.cpp); host tests
// link fake_hardware.cpp instead, which models the ports and memory the
// tests need (see fake_hardware.h). New kinds of access (CPUID, MSRs,
// control registers...) are added here as further hw_ functions, each with
// a real and a fake definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Processor port I/O.
uint8_t hw_port_in_byte(uint16_t port);
void hw_port_out_byte(uint8_t value, uint16_t port);
void hw_port_out_word(uint16_t value, uint16_t port);

// A short pause inside a polling loop.
void hw_cpu_relax();

// Stops the processor for good: interrupts off, halt in a loop.
// In host builds the fake instead writes everything the console produced
// (fake_console_transcript()) to standard error and ends the process with
// _exit(fake_halt_exit_status), so death tests can match the exact text.
[[noreturn]] void hw_halt_forever();

// A fixed physical address of the platform (text memory, BIOS data area,
// firmware areas), usable as a pointer to length bytes. The image runs
// identity mapped, so there it is the address itself; the fake hands out
// buffers for the regions it models and aborts on any other.
volatile void* hw_fixed_memory(uint64_t physical, size_t length);

// Every text the early console writes is shown here first. Real hardware
// has nowhere to put it (this does nothing); the fake keeps it as the
// transcript that hw_halt_forever prints.
void hw_console_observe(const char* text);

// Fixed physical addresses used by the console.
inline constexpr uint64_t vga_colour_text_memory = 0xb8000;
inline constexpr uint64_t vga_mono_text_memory = 0xb0000;
inline constexpr uint64_t vga_text_memory_window = 0x8000;
inline constexpr uint16_t vga_colour_crt_index_port = 0x3d4;
inline constexpr uint16_t vga_mono_crt_index_port = 0x3b4;

// Processor state. Each call is one instruction (or a short fixed
// sequence) in the image; the fake keeps the registers as plain values
// that tests set and read (fake_hardware.h).

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};
cpuid_result hw_cpuid(uint32_t leaf, uint32_t subleaf);

uint64_t hw_read_msr(uint32_t msr);
void hw_write_msr(uint32_t msr, uint64_t value);

uint64_t hw_read_cr0();
void hw_write_cr0(uint64_t value);
uint64_t hw_read_cr2();
uint64_t hw_read_cr3();
void hw_write_cr3(uint64_t value);  // also flushes the translations
uint64_t hw_read_cr4();
void hw_write_cr4(uint64_t value);

// The flags register: saved and cleared, then restored.
uint64_t hw_save_and_clear_flags();
void hw_restore_flags(uint64_t flags);

// Whether the ID flag (bit 21) can be toggled, i.e. CPUID exists. The flag
// is left as it was found.
bool hw_flags_id_toggles();

// Initialises the floating-point unit and stores its status and control
// words (whatever a missing unit leaves there).
void hw_fpu_init_and_store(uint16_t* status, uint16_t* control);

// The interrupt descriptor table register.
struct __attribute__((packed)) descriptor_table_register {
  uint16_t limit;
  uint64_t base;
};
void hw_load_idt(const descriptor_table_register& idt);
descriptor_table_register hw_store_idt();

// The global descriptor table register (LGDT); the segment registers keep
// their selectors until something reloads them.
void hw_load_gdt(const descriptor_table_register& gdt);

// A full memory fence, and the flush of one cache line.
void hw_memory_fence();
void hw_flush_cache_line(const volatile void* line);

// Calls the paging trampoline copied to code (below 4 GiB) with the new
// top-level table new_cr3; it returns in the other paging mode.
void hw_call_paging_trampoline(uint64_t code, uint64_t new_cr3);

// One RDRAND of 64 bits: true with the value stored, false when the
// processor had no random number ready (carry clear).
bool hw_rdrand64(uint64_t* value);

// The time-stamp counter (RDTSC).
uint64_t hw_read_tsc();

// The 8254 programmable interval timer's ports: counter 0 and the mode
// and command register.
inline constexpr uint16_t pit_counter0_port = 0x40;
inline constexpr uint16_t pit_command_port = 0x43;

// Leaves for the kernel proper: interrupts off, then a jump (no return
// address) to entry with the boot_parameter_record's address in rsi, as
// the 64-bit boot protocol expects. In host builds the fake hands both
// values to fake_cpu().on_kernel_jump, which must not return.
[[noreturn]] void hw_jump_to_kernel(uint64_t entry, uint64_t record);

// Control-register bits the image reads or changes.
inline constexpr uint64_t cr0_monitor_coprocessor = 1u << 1;
inline constexpr uint64_t cr0_emulation = 1u << 2;
inline constexpr uint64_t cr0_task_switched = 1u << 3;
inline constexpr uint64_t cr0_paging = 1ull << 31;
inline constexpr uint64_t cr4_pae = 1u << 5;
inline constexpr uint64_t cr4_la57 = 1u << 12;

// Model-specific registers.
inline constexpr uint32_t msr_efer = 0xc0000080;
inline constexpr uint64_t efer_long_mode_enable = 1u << 8;
inline constexpr uint32_t msr_intel_misc_enable = 0x1a0;
inline constexpr uint64_t misc_enable_xd_disable = 1ull << 34;

// Fixed physical addresses of the BIOS data area.
inline constexpr uint64_t bios_ebda_segment_address = 0x40e;
inline constexpr uint64_t bios_low_memory_kib_address = 0x413;

// Confidential-computing guests (AMD SEV, Intel TDX).

// VMGEXIT: hands control to the hypervisor, which reads the GHCB MSR (and
// the GHCB page it names) and answers there.
void hw_vmgexit();

// VMGEXIT with the five registers of an SVSM call loaded (rax, rcx, rdx,
// r8, r9, in that order) and stored back afterwards.
void hw_vmgexit_with_registers(uint64_t registers[5]);

// PVALIDATE of the page at virtual_address (4 KiB, or 2 MiB when large):
// the instruction's return code and the carry flag (set: the page was
// already in the requested state, nothing changed).
struct pvalidate_result {
  uint32_t code;
  bool carry;
};
pvalidate_result hw_pvalidate(uint64_t virtual_address, bool large, bool validate);

// RMPADJUST of the page at virtual_address with attributes (bits 7:0 the
// target VMPL, bits 15:8 its permissions); the return code, 0 on success.
uint32_t hw_rmpadjust(uint64_t virtual_address, bool large, uint64_t attributes);

// The register block of TDCALL (rax carries the leaf in and the TDX
// module's status out).
struct tdx_call_registers {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
// TDCALL with rcx, rdx and r8-r11 from the block, the status returned.
uint64_t hw_tdcall(uint64_t leaf, const tdx_call_registers* in);
// The same, the six registers written back into the block.
uint64_t hw_tdcall_with_output(uint64_t leaf, tdx_call_registers* registers);
// TDCALL with all thirteen registers in and out; afterwards every one of
// them is cleared, so that no value chosen by the host stays behind.
extern "C" uint64_t hw_tdcall_all_registers(uint64_t leaf, tdx_call_registers* registers);

// XGETBV: the extended control register index.
uint64_t hw_xgetbv(uint32_t index);

// Whether interrupts were enabled; they are disabled on return.
bool hw_save_and_disable_interrupts();
// Enables interrupts again when enabled is true.
void hw_restore_interrupts(bool enabled);

// The encryption-bit probe as one step: stores value in *word through the
// current tables, loads new_cr3, reads *word back through the new tables,
// loads the previous CR3 again and returns what it read.
uint64_t hw_probe_through_tables(volatile uint64_t* word, uint64_t value, uint64_t new_cr3);

// Halts for good with the stack pointer at 2^64 - 4096 (unmapped), so
// that no exception can be handled afterwards.
[[noreturn]] void hw_halt_without_stack();

// Model-specific registers of SEV guests.
inline constexpr uint32_t msr_ghcb = 0xc0010130;
inline constexpr uint32_t msr_svsm_calling_area = 0xc001f000;
inline constexpr uint32_t msr_xss = 0xda0;
inline constexpr uint64_t cr4_global_pages = 1u << 7;
inline constexpr uint64_t cr4_osxsave = 1u << 18;
inline constexpr uint64_t cr4_pke = 1u << 22;
