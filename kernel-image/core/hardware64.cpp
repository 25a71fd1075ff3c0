// The hardware facade on the real machine: 64-bit code running identity
// mapped, with interrupts off.
#include "hardware.h"

volatile void* hw_fixed_memory(uint64_t physical, size_t) {
  return reinterpret_cast<volatile void*>(static_cast<uintptr_t>(physical));
}

void hw_console_observe(const char*) {}

// The port accesses, hw_cpu_relax and hw_halt_forever are in
// hardware_ports.cpp, which the 16-bit set-up shares; hw_cpuid,
// hw_read_msr and hw_write_msr are in hardware_cpuid_msr.cpp, which the
// 32-bit blobs and the set-up share.

uint64_t hw_read_cr0() {
  uint64_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

void hw_write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

uint64_t hw_read_cr2() {
  uint64_t value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

uint64_t hw_read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

void hw_write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

uint64_t hw_read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

void hw_write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

uint64_t hw_save_and_clear_flags() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0\n\tpushq $0\n\tpopfq" : "=r"(flags) : : "memory", "cc");
  return flags;
}

void hw_restore_flags(uint64_t flags) { asm volatile("pushq %0\n\tpopfq" : : "r"(flags) : "memory", "cc"); }

bool hw_flags_id_toggles() {
  constexpr uint64_t id_flag = 1u << 21;
  uint64_t before, after;
  asm volatile(
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq %2, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "pushq %0\n\t"
      "popfq"
      : "=&r"(before), "=&r"(after)
      : "r"(id_flag)
      : "memory", "cc");
  return ((before ^ after) & id_flag) != 0;
}

void hw_fpu_init_and_store(uint16_t* status, uint16_t* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

void hw_load_idt(const descriptor_table_register& idt) { asm volatile("lidt %0" : : "m"(idt) : "memory"); }

void hw_load_gdt(const descriptor_table_register& gdt) { asm volatile("lgdt %0" : : "m"(gdt) : "memory"); }

descriptor_table_register hw_store_idt() {
  descriptor_table_register idt;
  asm volatile("sidt %0" : "=m"(idt));
  return idt;
}

void hw_memory_fence() { asm volatile("mfence" : : : "memory"); }

void hw_flush_cache_line(const volatile void* line) { asm volatile("clflush %0" : "+m"(*(volatile char*)line)); }

void hw_call_paging_trampoline(uint64_t code, uint64_t new_cr3) {
  // The trampoline keeps rbx, rbp, r12-r15 and the stack; everything else
  // the calling convention lets a callee change is given up here.
  uint64_t target = code, argument = new_cr3;
  asm volatile("call *%0"
               : "+a"(target), "+D"(argument)
               :
               : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

bool hw_rdrand64(uint64_t* value) {
  uint64_t v;
  bool ready;
  asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ready) : : "cc");
  if (ready) *value = v;
  return ready;
}

uint64_t hw_read_tsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return low | static_cast<uint64_t>(high) << 32;
}

void hw_jump_to_kernel(uint64_t entry, uint64_t record) {
  asm volatile("cli\n\tjmp *%0" : : "r"(entry), "S"(record) : "memory");
  __builtin_unreachable();
}

// VMGEXIT is REP VMMCALL (F3 0F 01 D9); spelled out for assemblers that do
// not know it.
void hw_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory"); }

void hw_vmgexit_with_registers(uint64_t registers[5]) {
  register uint64_t r8 asm("r8") = registers[3];
  register uint64_t r9 asm("r9") = registers[4];
  uint64_t rax = registers[0], rcx = registers[1], rdx = registers[2];
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9) : : "memory");
  registers[0] = rax;
  registers[1] = rcx;
  registers[2] = rdx;
  registers[3] = r8;
  registers[4] = r9;
}

// PVALIDATE is F2 0F 01 FF: rax the address, ecx the page size, edx the
// action; eax the result, CF set when nothing changed.
pvalidate_result hw_pvalidate(uint64_t virtual_address, bool large, bool validate) {
  uint64_t rax = virtual_address;
  bool carry;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "+a"(rax), "=@ccc"(carry)
               : "c"(uint64_t{large}), "d"(uint64_t{validate})
               : "memory", "cc");
  return {static_cast<uint32_t>(rax), carry};
}

// RMPADJUST is F3 0F 01 FE: rax the address, rcx the page size, rdx the
// attributes; eax the result.
uint32_t hw_rmpadjust(uint64_t virtual_address, bool large, uint64_t attributes) {
  uint64_t rax = virtual_address;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "+a"(rax) : "c"(uint64_t{large}), "d"(attributes) : "memory", "cc");
  return static_cast<uint32_t>(rax);
}

// TDCALL is 66 0F 01 CC.
uint64_t hw_tdcall_with_output(uint64_t leaf, tdx_call_registers* registers) {
  register uint64_t r8 asm("r8") = registers->r8;
  register uint64_t r9 asm("r9") = registers->r9;
  register uint64_t r10 asm("r10") = registers->r10;
  register uint64_t r11 asm("r11") = registers->r11;
  uint64_t rax = leaf, rcx = registers->rcx, rdx = registers->rdx;
  asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc"
               : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
               :
               : "memory", "cc");
  registers->rcx = rcx;
  registers->rdx = rdx;
  registers->r8 = r8;
  registers->r9 = r9;
  registers->r10 = r10;
  registers->r11 = r11;
  return rax;
}

uint64_t hw_tdcall(uint64_t leaf, const tdx_call_registers* in) {
  // The registers it gives back are not wanted: they land in a copy.
  tdx_call_registers registers = *in;
  return hw_tdcall_with_output(leaf, &registers);
}

// hw_tdcall_all_registers is in tdcall64.S: it needs every general
// register but rax, rsp and rbp.

uint64_t hw_xgetbv(uint32_t index) {
  uint32_t low, high;
  asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(index));
  return low | static_cast<uint64_t>(high) << 32;
}

bool hw_save_and_disable_interrupts() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
  return (flags & (1u << 9)) != 0;
}

void hw_restore_interrupts(bool enabled) {
  if (enabled) asm volatile("sti" : : : "memory");
}

uint64_t hw_probe_through_tables(volatile uint64_t* word, uint64_t value, uint64_t new_cr3) {
  uint64_t previous, read;
  asm volatile(
      "movq %[value], (%[word])\n\t"
      "movq %%cr3, %[previous]\n\t"
      "movq %[new_cr3], %%cr3\n\t"
      "movq (%[word]), %[read]\n\t"
      "movq %[previous], %%cr3"
      : [previous] "=&r"(previous), [read] "=&r"(read)
      : [value] "r"(value), [word] "r"(word), [new_cr3] "r"(new_cr3)
      : "memory");
  return read;
}

void hw_halt_without_stack() {
  asm volatile("movq $-4096, %%rsp\n1:\n\tcli\n\thlt\n\tjmp 1b" : : : "memory");
  __builtin_unreachable();
}
