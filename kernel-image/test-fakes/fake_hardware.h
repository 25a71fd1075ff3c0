// Host stand-in for the hardware facade (hardware.h), linked into host
// tests instead of hardware64.cpp. It models what the console touches:
// 16550 UARTs at chosen ports, a log of every port access, text memory at
// the two fixed VGA addresses, and a halt that ends the process; and the
// processor state the paging, interrupt and feature code touches (CPUID
// leaves, MSRs, control registers, the interrupt table register, the
// paging trampoline's effect) as plain values in fake_cpu().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_constant_record.h"
#include "exception_frame.h"
#include "hardware.h"

// Exit status of the process when image code halts the processor; standard
// error then holds fake_console_transcript().
inline constexpr int fake_halt_exit_status = 86;
// The exit status instead when the halt check below fails.
inline constexpr int fake_halt_check_failed_status = 87;

// A check that runs in the halting process (a death test's child, the only
// one that ran the code) just before it ends; false makes the process
// exit with fake_halt_check_failed_status. fake_hardware_reset clears it.
void fake_set_halt_check(std::function<bool()> check);

// Forgets every UART, log, transcript, region and build constant, and sets
// up text memory of the default size (the 32 KiB VGA window) at both fixed
// addresses. Tests call it first, so that the transcript a halt prints
// holds only their own output.
void fake_hardware_reset();

struct fake_port_access {
  char kind;  // 'i' byte read, 'b' byte write, 'w' word write
  uint16_t port;
  uint16_t value;
  bool operator==(const fake_port_access&) const = default;
};
const std::vector<fake_port_access>& fake_port_log();
void fake_port_log_clear();

// A 16550 at base: data and divisor latch, line and modem control, and a
// line status that reports the transmitter empty unless it is stuck.
// Ports nobody models read as 0xff.
void fake_uart_attach(uint16_t base);
std::string fake_uart_output(uint16_t base);  // bytes sent while the latch was closed
uint16_t fake_uart_divisor(uint16_t base);
void fake_uart_set_divisor(uint16_t base, uint16_t divisor);
uint8_t fake_uart_line_control(uint16_t base);
uint8_t fake_uart_modem_control(uint16_t base);
void fake_uart_set_stuck(uint16_t base, bool stuck);

// An 8254 timer: once attached, each read of port 0x40 returns the next
// byte of readings (the test lays out status, low and high bytes as the
// read-back command delivers them); reading more than was laid out ends
// the process with a message. Unattached, the port reads 0xff like any
// port nobody models.
void fake_pit_attach(std::vector<uint8_t> readings);

// Number of hw_cpu_relax calls since the reset.
unsigned long fake_relax_count();

// Replaces the memory at a fixed physical address by a buffer of exactly
// bytes bytes (so the sanitizers see any access beyond it), filled with
// fill. hw_fixed_memory aborts for ranges outside every region.
void fake_memory_region(uint64_t physical, size_t bytes, uint8_t fill = 0);
uint8_t* fake_memory(uint64_t physical);

// A loader's setup_data chain, written into modelled memory: `tail` nodes,
// then `loop` nodes whose last links back to the first of them (with loop
// 0, the last node ends the chain). Node i is a header at at(i) with the
// type type_of(i) and len bytes of data after it, which the caller fills.
void fake_setup_data_chain(unsigned tail, unsigned loop, const std::function<uint64_t(unsigned)>& at,
                           const std::function<uint32_t(unsigned)>& type_of, uint32_t len);

// The build constants image_build_constants() returns; reset to zeros with
// the two PC serial ports 0x3f8 and 0x2f8.
build_constant_record& fake_build_constants();

// Everything the console has written since the reset.
const std::string& fake_console_transcript();

// The processor. fake_hardware_reset() gives a 64-bit processor in 4-level
// paging (CR0 0x80050033, CR4 PAE, EFER long mode) with CPUID and an FPU,
// no CPUID leaves (every leaf reads as zeros) and no MSRs (they read 0).
struct fake_processor {
  std::map<std::pair<uint32_t, uint32_t>, cpuid_result> cpuid_leaves;  // (leaf, subleaf)
  unsigned long cpuid_count = 0;
  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
  uint64_t cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
  std::vector<uint64_t> cr3_writes;
  // Called with the new value on every CR3 write, after it is stored.
  std::function<void(uint64_t)> on_cr3_write;
  uint64_t flags = 0;
  bool has_cpuid = true;  // the ID flag can be toggled
  bool has_fpu = true;    // the probe reads status 0, control 0x037f
  descriptor_table_register idt{};
  std::vector<descriptor_table_register> idt_loads;
  // Called with the new value on every interrupt-table load, after it is stored.
  std::function<void(const descriptor_table_register&)> on_idt_load;
  descriptor_table_register gdt{};
  std::vector<descriptor_table_register> gdt_loads;
  unsigned long fences = 0;
  std::vector<uint64_t> flushed_lines;
  // Each call of the paging trampoline: its address, the CR3 it was given,
  // and its 0xa0 bytes as found there (read through hw_fixed_memory). The
  // call itself loads CR3, sets EFER.LME and toggles CR4.LA57.
  struct trampoline_call {
    uint64_t code;
    uint64_t new_cr3;
    std::vector<uint8_t> code_bytes;
  };
  std::vector<trampoline_call> trampoline_calls;
  // RDRAND answers in order: a value, or nullopt for "not ready"; an empty
  // queue answers "not ready".
  std::deque<std::optional<uint64_t>> rdrand_results;
  unsigned long rdrand_calls = 0;
  uint64_t tsc = 0;  // what RDTSC reads
  unsigned long tsc_reads = 0;
  // Called by hw_jump_to_kernel with the entry and the record's address;
  // it must leave (longjmp, exit): when it returns the process aborts.
  std::function<void(uint64_t entry, uint64_t record)> on_kernel_jump;
  // Byte ports that no UART or timer answers: a further device may take
  // reads (return true with the value stored) and see writes.
  std::function<bool(uint16_t port, uint8_t* value)> on_port_read;
  std::function<void(uint16_t port, uint8_t value)> on_port_write;
  // Called by hw_halt_forever before anything else; when set it must leave
  // (longjmp), so that a fuzz harness survives a halt. Unset, the halt
  // prints the transcript and ends the process.
  std::function<void()> on_halt;

  // Confidential-computing instructions. The fakes of the hypervisor
  // (fake_sev_platform.h) and the TDX module (fake_tdx_module.h) install
  // themselves here; an instruction nobody answers ends the process.
  std::function<void()> on_vmgexit;
  std::function<void(uint64_t registers[5])> on_vmgexit_with_registers;
  std::function<pvalidate_result(uint64_t address, bool large, bool validate)> on_pvalidate;
  std::function<uint32_t(uint64_t address, bool large, uint64_t attributes)> on_rmpadjust;
  // form: 0 six registers in, 1 six in and out, 2 all thirteen.
  std::function<uint64_t(uint64_t leaf, tdx_call_registers* registers, int form)> on_tdcall;
  std::map<uint32_t, uint64_t> xcr;  // XGETBV answers (absent: 0)
  bool interrupts_enabled = false;
  std::vector<bool> interrupt_restores;  // each hw_restore_interrupts argument
  // The encryption-bit probe: what the read through new_cr3 returns
  // (unset: the value stored, as with tables that encrypt correctly).
  std::function<uint64_t(uint64_t stored, uint64_t new_cr3)> on_encryption_probe;
  unsigned long encryption_probes = 0;
  // An SEV-ES processor: when set, CPUID, RDTSC and the port instructions
  // of the facade raise #VC instead of running, with this handler (the
  // image's handle_vc_exception or handle_vc_exception_early). The frame
  // holds the registers, RIP points at the instruction's bytes; the
  // handler must advance RIP over them. Nested exceptions (an instruction
  // inside the handler) raise #VC again; beyond 16 levels the process
  // ends with "fake hardware: #VC nested without end".
  std::function<void(exception_register_frame* frame, uint64_t exit_code)> vc_handler;
  unsigned vc_depth = 0, vc_deepest = 0;
  // Asked by hw_fixed_memory for an address outside every modelled region
  // before it gives up: memory of the test's own (a fake firmware's tables)
  // that the test lets image code read at its host address; null refuses.
  std::function<volatile void*(uint64_t physical, size_t length)> on_unmodelled_memory;
  // Every hw_fixed_memory call counts as a read. Past the limit (0: none)
  // the process ends with "fake hardware: more than N reads of fixed
  // memory", so that a walk that would not end fails instead of hanging.
  unsigned long fixed_memory_reads = 0;
  unsigned long fixed_memory_read_limit = 0;
  unsigned long vc_count = 0;
};
fake_processor& fake_cpu();

// The machine's devices and CPUID without any #VC: what a hypervisor or
// TDX module sees when it emulates an access for the guest. size: 1, 2 or
// 4 bytes.
uint32_t fake_device_port_in(uint16_t port, unsigned size);
void fake_device_port_out(uint16_t port, uint32_t value, unsigned size);
cpuid_result fake_device_cpuid(uint32_t leaf, uint32_t subleaf);

// Raises #VC for the instruction bytes with exit_code on the frame given
// (RIP is set to a copy of the bytes), as the SEV-ES processor does, and
// checks that the handler advanced RIP by advance bytes (0: RIP must stay).
void fake_raise_vc(const std::vector<uint8_t>& bytes, uint64_t exit_code, exception_register_frame* frame,
                   unsigned advance);
void fake_cpuid_set(uint32_t leaf, uint32_t subleaf, cpuid_result value);
