// The set-up's hardware facade in real mode: the instructions behind
// setup_hardware16.h and the part of core/hardware.h the set-up uses.
// Compiled for 16 bits: ds, es and ss all hold the set-up's segment, and
// fs is borrowed (and given back) for far memory.
#include "bios_call.h"
#include "build_constant_record.h"
#include "hardware.h"
#include "image_constants.h"
#include "setup_hardware16.h"

namespace {

uint16_t read_fs() {
  uint16_t fs;
  asm volatile("movw %%fs, %0" : "=r"(fs));
  return fs;
}

void write_fs(uint16_t fs) { asm volatile("movw %0, %%fs" : : "r"(fs) : "memory"); }

// One template for every size: the "q" constraint keeps the value in a
// register with a byte form (eax to edx), which the 8-bit access needs.
template <typename T>
T far_read(uint16_t segment, uint16_t offset) {
  const uint16_t saved = read_fs();
  write_fs(segment);
  T value;
  asm volatile("mov %%fs:(%1), %0" : "=q"(value) : "r"(uint32_t{offset}) : "memory");
  write_fs(saved);
  return value;
}

template <typename T>
void far_write(uint16_t segment, uint16_t offset, T value) {
  const uint16_t saved = read_fs();
  write_fs(segment);
  asm volatile("mov %0, %%fs:(%1)" : : "q"(value), "r"(uint32_t{offset}) : "memory");
  write_fs(saved);
}

// Whether EFLAGS bit can be toggled (it is put back either way).
bool flag_toggles(uint32_t bit) {
  uint32_t before, after;
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      : "r"(bit));
  return ((before ^ after) & bit) != 0;
}

}  // namespace

uint8_t hw16_far_read8(uint16_t segment, uint16_t offset) { return far_read<uint8_t>(segment, offset); }
uint16_t hw16_far_read16(uint16_t segment, uint16_t offset) { return far_read<uint16_t>(segment, offset); }
uint32_t hw16_far_read32(uint16_t segment, uint16_t offset) { return far_read<uint32_t>(segment, offset); }
void hw16_far_write8(uint16_t segment, uint16_t offset, uint8_t value) { far_write(segment, offset, value); }
void hw16_far_write16(uint16_t segment, uint16_t offset, uint16_t value) { far_write(segment, offset, value); }
void hw16_far_write32(uint16_t segment, uint16_t offset, uint32_t value) { far_write(segment, offset, value); }

void hw16_far_copy_words(uint16_t segment, uint16_t offset, uint16_t source_segment, uint16_t source, uint16_t words) {
  uint32_t d = offset, s = source, n = words;
  asm volatile(
      "pushw %%es\n\tpushw %%ds\n\t"
      "movw %w3, %%es\n\tmovw %w4, %%ds\n\t"
      "cld\n\trep movsw\n\t"
      "popw %%ds\n\tpopw %%es"
      : "+D"(d), "+S"(s), "+c"(n)
      : "r"(segment), "r"(source_segment)
      : "memory");
}

uint16_t hw16_data_segment() {
  uint16_t ds;
  asm volatile("movw %%ds, %0" : "=r"(ds));
  return ds;
}

uint16_t hw16_data_offset(const void* object) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object)); }

void* hw16_data_pointer(uint16_t offset) { return reinterpret_cast<void*>(uintptr_t{offset}); }

uint32_t hw16_stack_pointer() {
  uint32_t sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp & 0xffff;
}

bool hw16_flags_ac_toggles() { return flag_toggles(1u << 18); }

void hw16_interrupts_off() { asm volatile("cli" ::: "memory"); }

void hw16_far_call(uint32_t segment_offset) {
  asm volatile("pushl %0\n\tlcallw *(%%esp)\n\taddl $4, %%esp" : : "r"(segment_offset) : "memory", "cc");
}

bios_registers fresh_bios_registers() {
  bios_registers r = {};
  r.ds = r.es = hw16_data_segment();
  r.fs = read_fs();
  asm volatile("movw %%gs, %0" : "=r"(r.gs));
  r.eflags = 1;
  return r;
}

// Core facade calls the set-up uses (the port accesses, the pause and the
// halt are core/hardware_ports.cpp's).
void hw_console_observe(const char*) {}

uint64_t hw_read_cr0() {
  uint32_t cr0;
  asm volatile("movl %%cr0, %0" : "=r"(cr0));
  return cr0;
}

void hw_write_cr0(uint64_t value) { asm volatile("movl %0, %%cr0" : : "r"(static_cast<uint32_t>(value))); }

bool hw_flags_id_toggles() { return flag_toggles(1u << 21); }

void hw_fpu_init_and_store(uint16_t* status, uint16_t* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "=m"(*status), "=m"(*control));
}

// The serial ports "ttyS0" and "ttyS1" name (the early serial selection),
// filled in when asked: the record lives in the zero-initialised data,
// which costs the set-up sectors nothing.
const build_constant_record& image_build_constants() {
  static build_constant_record constants;
  constants.serial_port_bases[0] = 0x3f8;
  constants.serial_port_bases[1] = 0x2f8;
  return constants;
}
