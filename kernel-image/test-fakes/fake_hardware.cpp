/*
 * Models the machine beneath the hardware facade for host tests: ports, CPUID, MSRs, control
 * registers, physical memory and privileged instructions act on one process-wide fake_machine.
 * Tests prepare it through the fake_ functions, run code that calls the hw_ functions, then
 * inspect the recorded logs, counters and register values. Once a #VC handler is set, byte and
 * word port access, CPUID and RDTSC go through raise_vc(), which runs that handler on a made-up
 * register frame; the fake_device_ functions reach the devices without raising another exception.
 * Instructions that need a hypervisor or TDX module are answered by hooks, and abort without one.
 */
#include "fake_hardware.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "hardware.h"
#include "image_constants.h"
#include "setup_data.h"

namespace {

// Register state of one serial port. While stuck is set, the line status reads 0, so a caller that
// polls for an empty transmitter never sees one. Output holds just the bytes sent with the divisor
// latch closed.
struct fake_uart {
  uint8_t line_control = 0;
  uint8_t modem_control = 0;
  uint8_t interrupt_enable = 0;
  uint16_t divisor = 0;
  bool stuck = false;
  std::string output;
};

struct region {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

// Everything a reset puts back except the halt check, which lives in its own static. The uarts are
// keyed by their base port and the regions by their first physical address, so a lookup finds the
// nearest start at or below the wanted value.
struct fake_machine {
  std::map<uint16_t, fake_uart> uarts;
  std::vector<fake_port_access> log;
  std::map<uint64_t, region> regions;
  std::string transcript;
  unsigned long relax_count = 0;
  bool pit_attached = false;
  std::deque<uint8_t> pit_readings;
  build_constant_record constants{};
  fake_processor cpu;
};

fake_machine& machine() {
  static fake_machine m;
  static bool initialised = false;
  // The flag is set before the reset because fake_hardware_reset() calls machine() itself; that
  // nested call must find the flag true and return m, or it would recurse without end.
  if (!initialised) {
    initialised = true;
    fake_hardware_reset();
  }
  return m;
}

// The UART whose register block holds port, and the register's offset.
fake_uart* uart_at(uint16_t port, unsigned* offset) {
  auto& uarts = machine().uarts;
  // upper_bound() gives the first base above port, so the entry before it is the only candidate.
  // With a UART at 0x3f8, port 0x3fd yields offset 5, while 0x400 is 8 away and yields null. The
  // offset is written only on success.
  auto it = uarts.upper_bound(port);
  if (it == uarts.begin()) return nullptr;
  --it;
  if (port - it->first > 7) return nullptr;
  *offset = port - it->first;
  return &it->second;
}

// Bit 7 of the line control register: while it is set, offsets 0 and 1 reach the divisor's low and
// high byte instead of data and interrupt enable.
constexpr uint8_t divisor_latch = 0x80;

// The bytes of a modelled region that hold [physical, physical + length),
// or null.
uint8_t* region_bytes(uint64_t physical, size_t length) {
  auto& regions = machine().regions;
  auto it = regions.upper_bound(physical);
  if (it == regions.begin()) return nullptr;
  --it;
  const uint64_t offset = physical - it->first;
  // Comparing length with the room left avoids an overflowing offset + length. In a region of
  // 0x1000 bytes, offset 0xff0 with length 0x10 fits and 0x11 does not. A range that runs from one
  // region into an adjacent one is also refused, since each has its own buffer.
  if (offset > it->second.size || length > it->second.size - offset) return nullptr;
  return it->second.bytes.get() + offset;
}

}  // namespace

namespace {
std::function<bool()>& halt_check() {
  static std::function<bool()> check;
  return check;
}
}  // namespace

// A reset drops the check, so set it after fake_hardware_reset(). hw_halt_forever() asks it just
// before the process ends, and its answer picks the exit status.
void fake_set_halt_check(std::function<bool()> check) { halt_check() = std::move(check); }

// Returns the machine to its starting state: long mode active, two serial bases in the build
// constants, both VGA text windows modelled. No UART is attached, so ports at those bases read
// 0xff until fake_uart_attach(). Pointers from fake_memory() dangle afterwards, whereas the
// reference from fake_cpu() stays valid because the processor is assigned in place.
void fake_hardware_reset() {
  halt_check() = nullptr;
  fake_machine& m = machine();
  m.uarts.clear();
  m.log.clear();
  m.regions.clear();
  m.transcript.clear();
  m.relax_count = 0;
  m.pit_attached = false;
  m.pit_readings.clear();
  m.constants = build_constant_record{};
  m.cpu = fake_processor{};
  m.cpu.cr0 = 0x80050033;
  m.cpu.cr4 = cr4_pae;
  m.cpu.msrs[msr_efer] = efer_long_mode_enable | 0x400;  // LME and LMA
  m.constants.serial_port_bases[0] = 0x3f8;
  m.constants.serial_port_bases[1] = 0x2f8;
  fake_memory_region(vga_colour_text_memory, vga_text_memory_window);
  fake_memory_region(vga_mono_text_memory, vga_text_memory_window);
}

const std::vector<fake_port_access>& fake_port_log() { return machine().log; }
void fake_port_log_clear() { machine().log.clear(); }

// Attaching again at the same base starts over with a fresh UART, losing its output and settings.
void fake_uart_attach(uint16_t base) { machine().uarts[base] = fake_uart{}; }
// This and the accessors below need the exact base of an attached UART; at() throws
// std::out_of_range for anything else, including another port of the same block.
std::string fake_uart_output(uint16_t base) { return machine().uarts.at(base).output; }
uint16_t fake_uart_divisor(uint16_t base) { return machine().uarts.at(base).divisor; }
void fake_uart_set_divisor(uint16_t base, uint16_t divisor) { machine().uarts.at(base).divisor = divisor; }
uint8_t fake_uart_line_control(uint16_t base) { return machine().uarts.at(base).line_control; }
uint8_t fake_uart_modem_control(uint16_t base) { return machine().uarts.at(base).modem_control; }
void fake_uart_set_stuck(uint16_t base, bool stuck) { machine().uarts.at(base).stuck = stuck; }

// Each read of counter 0 takes one byte from the front of the readings, so a 16-bit count read in
// two halves needs two entries. Attaching again replaces what was left.
void fake_pit_attach(std::vector<uint8_t> readings) {
  machine().pit_attached = true;
  machine().pit_readings.assign(readings.begin(), readings.end());
}

unsigned long fake_relax_count() { return machine().relax_count; }

// The buffer is allocated without zeroing because memset fills it at once. A second region at the
// same start replaces the first and frees its bytes, which invalidates pointers handed out
// earlier.
void fake_memory_region(uint64_t physical, size_t bytes, uint8_t fill) {
  region r{std::make_unique_for_overwrite<uint8_t[]>(bytes), bytes};
  std::memset(r.bytes.get(), fill, bytes);
  machine().regions[physical] = std::move(r);
}

// Takes only the start address of a region, not one inside it; at() throws when none starts there.
uint8_t* fake_memory(uint64_t physical) { return machine().regions.at(physical).bytes.get(); }

// Writes tail nodes in a row followed by loop nodes that form a cycle. With tail 2 and loop 3,
// nodes 0 to 4 are linked in order and node 4 points back to node 2; with loop 0 the last node's
// next is 0, which ends the chain. Memory for every node's header must be modelled beforehand.
void fake_setup_data_chain(unsigned tail, unsigned loop, const std::function<uint64_t(unsigned)>& at,
                           const std::function<uint32_t(unsigned)>& type_of, uint32_t len) {
  const unsigned count = tail + loop;
  for (unsigned i = 0; i < count; ++i) {
    const setup_data node{i + 1 < count ? at(i + 1) : loop ? at(tail) : 0, type_of(i), len};
    uint8_t* bytes = region_bytes(at(i), sizeof node);
    if (!bytes) {
      fprintf(stderr, "fake hardware: no memory modelled for setup_data node %u\n", i);
      abort();
    }
    std::memcpy(bytes, &node, sizeof node);
  }
}

build_constant_record& fake_build_constants() { return machine().constants; }

const build_constant_record& image_build_constants() { return machine().constants; }

const std::string& fake_console_transcript() { return machine().transcript; }

fake_processor& fake_cpu() { return machine().cpu; }

void fake_cpuid_set(uint32_t leaf, uint32_t subleaf, cpuid_result value) {
  machine().cpu.cpuid_leaves[{leaf, subleaf}] = value;
}

// The facade itself.

namespace {

// A UART covering the port answers first, then the attached 8254, then the test's on_port_read
// hook. A port nobody answers reads 0xff, like an empty bus. The read is logged last, because the
// entry holds the value returned.
uint8_t device_in_byte(uint16_t port) {
  uint8_t value = 0xff;
  unsigned offset;
  if (fake_uart* u = uart_at(port, &offset)) {
    const bool latch = u->line_control & divisor_latch;
    switch (offset) {
      case 0: value = latch ? static_cast<uint8_t>(u->divisor) : 0; break;
      case 1: value = latch ? static_cast<uint8_t>(u->divisor >> 8) : u->interrupt_enable; break;
      case 3: value = u->line_control; break;
      case 4: value = u->modem_control; break;
      // 0x60 says that both the holding register and the transmitter are empty, so a sender may go
      // on at once. The received-data bit stays clear: this UART has no input.
      case 5: value = u->stuck ? 0x00 : 0x60; break;
      default: value = 0; break;
    }
  } else if (port == pit_counter0_port && machine().pit_attached) {
    auto& readings = machine().pit_readings;
    // Running dry aborts instead of inventing a reading, so a polling loop that reads too often
    // shows up as a failure rather than a hang.
    if (readings.empty()) {
      fprintf(stderr, "fake hardware: the 8254 was read more often than the test laid out\n");
      abort();
    }
    value = readings.front();
    readings.pop_front();
  } else if (machine().cpu.on_port_read) {
    uint8_t answer;
    if (machine().cpu.on_port_read(port, &answer)) value = answer;
  }
  machine().log.push_back({'i', port, value});
  return value;
}

// Logged before anything else, so the log also has writes to ports without a device. With the
// latch open, 0x80 at offset 0 and 0x01 at offset 1 make the divisor 0x0180; each write keeps the
// other byte.
void device_out_byte(uint8_t value, uint16_t port) {
  machine().log.push_back({'b', port, value});
  unsigned offset;
  fake_uart* u = uart_at(port, &offset);
  if (!u) {
    if (machine().cpu.on_port_write) machine().cpu.on_port_write(port, value);
    return;
  }
  const bool latch = u->line_control & divisor_latch;
  switch (offset) {
    case 0:
      if (latch)
        u->divisor = static_cast<uint16_t>((u->divisor & 0xff00) | value);
      else
        u->output.push_back(static_cast<char>(value));
      break;
    case 1:
      if (latch)
        u->divisor = static_cast<uint16_t>((u->divisor & 0x00ff) | value << 8);
      else
        u->interrupt_enable = value;
      break;
    case 3: u->line_control = value; break;
    case 4: u->modem_control = value; break;
    default: break;
  }
}

void device_out_word(uint16_t value, uint16_t port) { machine().log.push_back({'w', port, value}); }

// Counts every query that reaches the processor model, including those a #VC handler makes through
// fake_device_cpuid(). A leaf that was not set answers zero in all four registers.
cpuid_result device_cpuid(uint32_t leaf, uint32_t subleaf) {
  fake_processor& cpu = machine().cpu;
  ++cpu.cpuid_count;
  auto it = cpu.cpuid_leaves.find({leaf, subleaf});
  return it == cpu.cpuid_leaves.end() ? cpuid_result{} : it->second;
}

// One #VC: the frame's RIP points at a copy of the instruction.
void raise_vc(const uint8_t* bytes, size_t length, uint64_t exit_code, exception_register_frame* frame,
              unsigned advance) {
  fake_processor& cpu = machine().cpu;
  // The copy lives on this stack frame and is zero-padded to 16 bytes, so a decoder can read past
  // a short instruction. RIP is valid only until this function returns.
  uint8_t code[16] = {};
  for (size_t i = 0; i < length && i < sizeof code; ++i) code[i] = bytes[i];
  frame->rip = reinterpret_cast<uintptr_t>(code);
  frame->error_code = exit_code;
  // The handler may itself use facade calls that raise #VC again, so depth is counted around it.
  // The seventeenth level ends the process before runaway recursion exhausts the stack.
  if (++cpu.vc_depth > 16) {
    fprintf(stderr, "fake hardware: #VC nested without end\n");
    _exit(fake_halt_check_failed_status);
  }
  if (cpu.vc_depth > cpu.vc_deepest) cpu.vc_deepest = cpu.vc_depth;
  ++cpu.vc_count;
  cpu.vc_handler(frame, exit_code);
  --cpu.vc_depth;
  // The handler must step RIP over exactly the emulated instruction, or real code would resume in
  // the wrong place. For OUT DX, AX (66 EF) that means +2.
  if (frame->rip != reinterpret_cast<uintptr_t>(code) + advance) {
    fprintf(stderr, "fake hardware: the #VC handler left RIP at +%lld, not +%u\n",
            static_cast<long long>(frame->rip - reinterpret_cast<uintptr_t>(code)), advance);
    abort();
  }
}

bool raises_vc() { return static_cast<bool>(machine().cpu.vc_handler); }

}  // namespace

// The device side of a port read, for a hypervisor model that answers on behalf of the #VC
// handler. Wider reads find no device and give all ones without a log entry.
uint32_t fake_device_port_in(uint16_t port, unsigned size) {
  if (size == 1) return device_in_byte(port);
  return size == 2 ? 0xffff : 0xffffffff;
}

void fake_device_port_out(uint16_t port, uint32_t value, unsigned size) {
  if (size == 1)
    device_out_byte(static_cast<uint8_t>(value), port);
  else
    device_out_word(static_cast<uint16_t>(value), port);
}

cpuid_result fake_device_cpuid(uint32_t leaf, uint32_t subleaf) { return device_cpuid(leaf, subleaf); }

void fake_raise_vc(const std::vector<uint8_t>& bytes, uint64_t exit_code, exception_register_frame* frame,
                   unsigned advance) {
  raise_vc(bytes.data(), bytes.size(), exit_code, frame, advance);
}

// The port instructions of the facade: IN AL, DX (EC), OUT DX, AL (EE) and
// OUT DX, AX (66 EF); under SEV-ES each raises #VC with exit code 0x7b.
uint8_t hw_port_in_byte(uint16_t port) {
  if (!raises_vc()) return device_in_byte(port);
  exception_register_frame f{};
  // The upper bytes carry a recognisable pattern, as IN AL, DX replaces AL alone; only that low
  // byte is returned.
  f.rax = 0x1122334455667700;
  f.rdx = port;
  const uint8_t in[] = {0xec};
  raise_vc(in, sizeof in, 0x7b, &f, 1);
  return static_cast<uint8_t>(f.rax);
}

void hw_port_out_byte(uint8_t value, uint16_t port) {
  if (!raises_vc()) return device_out_byte(value, port);
  exception_register_frame f{};
  f.rax = value;
  f.rdx = port;
  const uint8_t out[] = {0xee};
  raise_vc(out, sizeof out, 0x7b, &f, 1);
}

void hw_port_out_word(uint16_t value, uint16_t port) {
  if (!raises_vc()) return device_out_word(value, port);
  exception_register_frame f{};
  f.rax = value;
  f.rdx = port;
  const uint8_t out[] = {0x66, 0xef};
  raise_vc(out, sizeof out, 0x7b, &f, 2);
}

void hw_cpu_relax() { ++machine().relax_count; }

// Ends the process, since a real halt never returns. Without an on_halt hook the console
// transcript goes to stderr, for the parent process to match, and the exit status tells whether
// the halt check held; no check counts as held. The explicit flush is there because _exit() does
// not flush stdio.
void hw_halt_forever() {
  if (fake_cpu().on_halt) {
    fake_cpu().on_halt();
    abort();  // on_halt must not return
  }
  const std::string& t = machine().transcript;
  fwrite(t.data(), 1, t.size(), stderr);
  fflush(stderr);
  const bool sound = !halt_check() || halt_check()();
  _exit(sound ? fake_halt_exit_status : fake_halt_check_failed_status);
}

volatile void* hw_fixed_memory(uint64_t physical, size_t length) {
  fake_processor& cpu = machine().cpu;
  // Every call is counted, even without a limit; a limit of 0 means none. With a limit of 3 the
  // fourth call aborts, which turns an endless walk over a looping list into a failure.
  if (++cpu.fixed_memory_reads > cpu.fixed_memory_read_limit && cpu.fixed_memory_read_limit) {
    fprintf(stderr, "fake hardware: more than %lu reads of fixed memory\n", cpu.fixed_memory_read_limit);
    abort();
  }
  // The pointer leads straight into the modelled bytes, so writes through it change what later
  // calls and fake_memory() see. The hook is asked only for ranges that no region holds.
  if (uint8_t* bytes = region_bytes(physical, length)) return bytes;
  if (machine().cpu.on_unmodelled_memory) {
    if (volatile void* memory = machine().cpu.on_unmodelled_memory(physical, length)) return memory;
  }
  fprintf(stderr, "fake hardware: no memory modelled at %#llx (+%zu bytes)\n",
          static_cast<unsigned long long>(physical), length);
  abort();
}

void hw_console_observe(const char* text) { machine().transcript += text; }

// Leaf and subleaf travel in RAX and RCX as for the real instruction, and the handler's answer is
// read from the low halves of the four registers. RBX and RDX start at zero.
cpuid_result hw_cpuid(uint32_t leaf, uint32_t subleaf) {
  if (!raises_vc()) return device_cpuid(leaf, subleaf);
  exception_register_frame f{};
  f.rax = leaf;
  f.rcx = subleaf;
  const uint8_t cpuid[] = {0x0f, 0xa2};
  raise_vc(cpuid, sizeof cpuid, 0x72, &f, 2);
  return {static_cast<uint32_t>(f.rax), static_cast<uint32_t>(f.rbx), static_cast<uint32_t>(f.rcx),
          static_cast<uint32_t>(f.rdx)};
}

// An MSR never written reads as 0, and find() keeps the read from adding an entry to the map.
uint64_t hw_read_msr(uint32_t msr) {
  auto& msrs = machine().cpu.msrs;
  auto it = msrs.find(msr);
  return it == msrs.end() ? 0 : it->second;
}

void hw_write_msr(uint32_t msr, uint64_t value) {
  machine().cpu.msrs[msr] = value;
  machine().cpu.msr_writes.emplace_back(msr, value);
}

uint64_t hw_read_cr0() { return machine().cpu.cr0; }
void hw_write_cr0(uint64_t value) { machine().cpu.cr0 = value; }
uint64_t hw_read_cr2() { return machine().cpu.cr2; }
uint64_t hw_read_cr3() { return machine().cpu.cr3; }

// The value is stored and recorded before the hook runs, so the hook already sees the new CR3.
// hw_load_idt() keeps the same order.
void hw_write_cr3(uint64_t value) {
  fake_processor& cpu = machine().cpu;
  cpu.cr3 = value;
  cpu.cr3_writes.push_back(value);
  if (cpu.on_cr3_write) cpu.on_cr3_write(value);
}

uint64_t hw_read_cr4() { return machine().cpu.cr4; }
void hw_write_cr4(uint64_t value) { machine().cpu.cr4 = value; }

// Clears the whole flags word, not just single bits; the caller must hand the returned value to
// hw_restore_flags() to get it back.
uint64_t hw_save_and_clear_flags() {
  const uint64_t flags = machine().cpu.flags;
  machine().cpu.flags = 0;
  return flags;
}

void hw_restore_flags(uint64_t flags) { machine().cpu.flags = flags; }

bool hw_flags_id_toggles() { return machine().cpu.has_cpuid; }

void hw_fpu_init_and_store(uint16_t* status, uint16_t* control) {
  // Without a unit nothing is stored: the words keep what the caller put there.
  if (!machine().cpu.has_fpu) return;
  *status = 0;
  *control = 0x037f;
}

void hw_load_idt(const descriptor_table_register& idt) {
  fake_processor& cpu = machine().cpu;
  cpu.idt = idt;
  cpu.idt_loads.push_back(idt);
  if (cpu.on_idt_load) cpu.on_idt_load(idt);
}

descriptor_table_register hw_store_idt() { return machine().cpu.idt; }

void hw_load_gdt(const descriptor_table_register& gdt) {
  fake_processor& cpu = machine().cpu;
  cpu.gdt = gdt;
  cpu.gdt_loads.push_back(gdt);
}

void hw_memory_fence() { ++machine().cpu.fences; }

void hw_flush_cache_line(const volatile void* line) {
  machine().cpu.flushed_lines.push_back(reinterpret_cast<uintptr_t>(line));
}

// Stands in for running the trampoline: keeps a copy of its code for the test, then applies the
// effects of a switch between 4- and 5-level paging. LA57 is toggled, so a second call switches
// back. CR3 is set directly, so on_cr3_write does not run.
void hw_call_paging_trampoline(uint64_t code, uint64_t new_cr3) {
  fake_processor& cpu = machine().cpu;
  constexpr size_t blob = 0xa0;
  const auto* bytes = reinterpret_cast<const volatile uint8_t*>(hw_fixed_memory(code, blob));
  fake_processor::trampoline_call call{code, new_cr3, {}};
  // Copied byte by byte because the memory is volatile, and copied at all because the caller may
  // reuse the region later.
  for (size_t i = 0; i < blob; ++i) call.code_bytes.push_back(static_cast<uint8_t>(bytes[i]));
  cpu.trampoline_calls.push_back(std::move(call));
  cpu.cr3 = new_cr3;
  cpu.cr3_writes.push_back(new_cr3);
  cpu.msrs[msr_efer] |= efer_long_mode_enable;
  cpu.cr4 ^= cr4_la57;
}

// Each call consumes one prepared result. An entry without a value models one failed attempt, so a
// retry can still succeed; an empty queue fails every time. On failure *value is left alone.
bool hw_rdrand64(uint64_t* value) {
  fake_processor& cpu = machine().cpu;
  ++cpu.rdrand_calls;
  if (cpu.rdrand_results.empty()) return false;
  const std::optional<uint64_t> next = cpu.rdrand_results.front();
  cpu.rdrand_results.pop_front();
  if (!next) return false;
  *value = *next;
  return true;
}

uint64_t hw_read_tsc() {
  ++machine().cpu.tsc_reads;
  if (!raises_vc()) return machine().cpu.tsc;
  exception_register_frame f{};
  const uint8_t rdtsc[] = {0x0f, 0x31};
  raise_vc(rdtsc, sizeof rdtsc, 0x6e, &f, 2);
  // The counter comes back split over EDX:EAX: RDX 1 and RAX 5 give 0x100000005. The cast drops
  // anything above EAX so that it cannot mix into the high half.
  return (f.rdx << 32) | static_cast<uint32_t>(f.rax);
}

namespace {
// Names the instruction before aborting, where calling an empty std::function would only throw
// std::bad_function_call.
[[noreturn]] void unanswered(const char* instruction) {
  fprintf(stderr, "fake hardware: %s with nobody to answer it\n", instruction);
  abort();
}
}  // namespace

void hw_vmgexit() {
  if (!machine().cpu.on_vmgexit) unanswered("VMGEXIT");
  machine().cpu.on_vmgexit();
}

void hw_vmgexit_with_registers(uint64_t registers[5]) {
  if (!machine().cpu.on_vmgexit_with_registers) unanswered("VMGEXIT (SVSM call)");
  machine().cpu.on_vmgexit_with_registers(registers);
}

pvalidate_result hw_pvalidate(uint64_t virtual_address, bool large, bool validate) {
  if (!machine().cpu.on_pvalidate) unanswered("PVALIDATE");
  return machine().cpu.on_pvalidate(virtual_address, large, validate);
}

uint32_t hw_rmpadjust(uint64_t virtual_address, bool large, uint64_t attributes) {
  if (!machine().cpu.on_rmpadjust) unanswered("RMPADJUST");
  return machine().cpu.on_rmpadjust(virtual_address, large, attributes);
}

// The hook works on a copy, so this form never changes the caller's registers. The hook's last
// argument tells the three forms apart: 0 here, 1 with output, 2 with all registers; the latter
// two pass the caller's structure itself.
uint64_t hw_tdcall(uint64_t leaf, const tdx_call_registers* in) {
  if (!machine().cpu.on_tdcall) unanswered("TDCALL");
  tdx_call_registers copy = *in;
  return machine().cpu.on_tdcall(leaf, &copy, 0);
}

uint64_t hw_tdcall_with_output(uint64_t leaf, tdx_call_registers* registers) {
  if (!machine().cpu.on_tdcall) unanswered("TDCALL");
  return machine().cpu.on_tdcall(leaf, registers, 1);
}

uint64_t hw_tdcall_all_registers(uint64_t leaf, tdx_call_registers* registers) {
  if (!machine().cpu.on_tdcall) unanswered("TDCALL");
  return machine().cpu.on_tdcall(leaf, registers, 2);
}

uint64_t hw_xgetbv(uint32_t index) {
  auto& xcr = machine().cpu.xcr;
  auto it = xcr.find(index);
  return it == xcr.end() ? 0 : it->second;
}

bool hw_save_and_disable_interrupts() {
  const bool enabled = machine().cpu.interrupts_enabled;
  machine().cpu.interrupts_enabled = false;
  return enabled;
}

// Restoring false records the call but does not disable anything, so nested save and restore pairs
// leave interrupts off until the outermost one restores true.
void hw_restore_interrupts(bool enabled) {
  machine().cpu.interrupt_restores.push_back(enabled);
  if (enabled) machine().cpu.interrupts_enabled = true;
}

// By default the word reads back as written, as if the new tables mapped it correctly. A hook can
// return another value to act out a wrong encryption bit position.
uint64_t hw_probe_through_tables(volatile uint64_t* word, uint64_t value, uint64_t new_cr3) {
  fake_processor& cpu = machine().cpu;
  ++cpu.encryption_probes;
  *word = value;
  return cpu.on_encryption_probe ? cpu.on_encryption_probe(value, new_cr3) : *word;
}

// Adds its own line to stderr first, so a test can tell this halt from an ordinary one, then ends
// the same way.
void hw_halt_without_stack() {
  fprintf(stderr, "fake hardware: halted without a stack\n");
  hw_halt_forever();
}

// The hook has to leave by other means than returning, such as longjmp or ending the process; if
// it returns, or none is set, the test aborts here.
void hw_jump_to_kernel(uint64_t entry, uint64_t record) {
  fake_processor& cpu = machine().cpu;
  if (cpu.on_kernel_jump) cpu.on_kernel_jump(entry, record);
  fprintf(stderr, "fake hardware: jump to the kernel at %#llx with nowhere to go\n",
          static_cast<unsigned long long>(entry));
  abort();
}
