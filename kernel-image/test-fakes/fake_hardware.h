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
};
fake_processor& fake_cpu();
void fake_cpuid_set(uint32_t leaf, uint32_t subleaf, cpuid_result value);
