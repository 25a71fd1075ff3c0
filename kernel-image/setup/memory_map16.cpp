#include "memory_map16.h"

#include "bios_call.h"
#include "e820_entry.h"
#include "setup_hardware16.h"
#include "setup_state16.h"

namespace {

constexpr uint32_t smap_signature = 0x534d4150;  // "SMAP"

void detect_e820() {
  boot_parameter_record& record = setup_record;
  e820_entry buffer;
  bios_registers in = fresh_bios_registers(), out;
  unsigned count = 0;
  in.ebx = 0;
  do {
    in.eax = 0xe820;
    in.ecx = sizeof buffer;
    in.edx = smap_signature;
    in.edi = hw16_data_offset(&buffer);
    bios_call(0x15, &in, &out);
    if (out.eflags & flags_carry) break;  // the end, keeping what was read
    if (out.eax != smap_signature) {
      count = 0;  // not an answer to trust: discard everything
      break;
    }
    record.e820_table[count++] = buffer;
    in.ebx = out.ebx;
  } while (in.ebx != 0 && count < boot_record_e820_capacity);
  record.e820_entries = static_cast<uint8_t>(count);
}

void detect_e801() {
  const bios_registers out = bios_int(0x15, 0xe801);
  if (out.eflags & flags_carry) return;
  uint16_t below16m = low16(out.eax), above16m = low16(out.ebx);
  if (low16(out.ecx) || low16(out.edx)) {
    below16m = low16(out.ecx);
    above16m = low16(out.edx);
  }
  if (below16m > 0x3c00) return;
  if (below16m < 0x3c00)
    setup_record.alt_mem_k = below16m;
  else
    setup_record.alt_mem_k = 0x3c00 + (static_cast<uint32_t>(above16m) << 6);
}

void detect_extended_memory() {
  const bios_registers out = bios_int(0x15, 0x8800);
  setup_record.screen_info.ext_mem_k = low16(out.eax);
}

}  // namespace

void detect_memory() {
  detect_e820();
  detect_e801();
  detect_extended_memory();
}
