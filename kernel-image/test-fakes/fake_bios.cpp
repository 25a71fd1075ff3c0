#include "fake_bios.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "fake_hardware.h"
#include "setup_hardware16.h"
#include "setup_state16.h"

extern "C" {
boot_protocol_header setup_header;
}

namespace {

constexpr uint32_t real_memory_size = 0x110000;
constexpr uint32_t smap = 0x534d4150;

struct fake_bios_world {
  fake_bios_machine machine;
  std::vector<uint8_t> memory = std::vector<uint8_t>(real_memory_size);
  // Objects of the set-up handed to the BIOS by offset: host objects do
  // not live in the fake segment, so each gets an offset of its own.
  std::vector<std::pair<uint16_t, void*>> offsets;
  int e820_calls = 0;
  bool controller_expects_output_port = false;
  uint8_t port92 = 0;
};

fake_bios_world& world() {
  static fake_bios_world w;
  return w;
}

uint32_t linear(uint16_t segment, uint16_t offset) {
  uint32_t l = uint32_t{segment} * 16 + offset;
  if (!world().machine.a20_open) l &= 0xfffff;
  return l;
}

// Where the BIOS reads or writes segment:offset.
uint8_t* at(uint16_t segment, uint16_t offset) {
  if (segment == fake_setup_segment)
    for (auto& [o, object] : world().offsets)
      if (o == offset) return static_cast<uint8_t*>(object);
  return &world().memory[linear(segment, offset)];
}

void set_carry(bios_registers& r, bool carry) {
  if (carry)
    r.eflags |= flags_carry;
  else
    r.eflags &= ~flags_carry;
}

void set_low16(uint32_t& r, uint16_t v) { r = (r & 0xffff0000u) | v; }

void video(bios_registers& r) {
  const uint8_t ah = high8(r.eax);
  if (ah == 0x0e) world().machine.teletype.push_back(static_cast<char>(low8(r.eax)));
  if (ah == 0x03) {
    set_low16(r.ecx, 0x0607);
    set_low16(r.edx, 0);
  }
  if (ah == 0x0f) {
    set_low16(r.eax, 0x5003);
    set_low16(r.ebx, 0);
  }
  if (low16(r.eax) == 0x1200 && low8(r.ebx) == 0x10) set_low16(r.ebx, 0x0003);
  if (low16(r.eax) == 0x1a00) {
    set_low16(r.eax, 0x001a);
    set_low16(r.ebx, 0x0008);
  }
}

void system_services(bios_registers& r) {
  fake_bios_machine& m = world().machine;
  if (r.eax == 0xe820 && r.edx == smap) {
    const int call = world().e820_calls++;
    const uint32_t index = r.ebx;
    if (call == m.e820_carry_call || index >= m.e820.size()) {
      set_carry(r, true);
      return;
    }
    set_carry(r, false);
    r.eax = call == m.e820_bad_signature_call ? 0 : smap;
    memcpy(at(r.es, low16(r.edi)), &m.e820[index], sizeof(e820_entry));
    r.ecx = sizeof(e820_entry);
    r.ebx = index + 1 < m.e820.size() ? index + 1 : 0;
    return;
  }
  if (low16(r.eax) == 0xe801) {
    set_carry(r, !m.e801_supported);
    if (m.e801_supported) {
      set_low16(r.eax, m.e801_ax);
      set_low16(r.ebx, m.e801_bx);
      set_low16(r.ecx, m.e801_cx);
      set_low16(r.edx, m.e801_dx);
    }
    return;
  }
  if (high8(r.eax) == 0x88) {
    set_carry(r, false);
    set_low16(r.eax, m.extended_memory_k);
    return;
  }
  if (low16(r.eax) == 0x2401) {
    set_carry(r, !m.bios_opens_a20);
    if (m.bios_opens_a20) m.a20_open = true;
    return;
  }
}

void disk_services(bios_registers& r) {
  const uint8_t drive = low8(r.edx);
  auto& disks = world().machine.disks;
  if (drive < 0x80 || drive - 0x80u >= disks.size()) {
    set_carry(r, true);
    return;
  }
  const fake_disk& d = disks[drive - 0x80];
  const uint8_t ah = high8(r.eax);
  if (ah == 0x41) {
    set_carry(r, !d.edd);
    if (d.edd) {
      set_low16(r.ebx, 0xaa55);
      set_low16(r.eax, 0x3000);  // version 3.0
      set_low16(r.ecx, 0x0007);
    }
  } else if (ah == 0x48) {
    uint8_t* p = at(r.ds, low16(r.esi));
    const uint32_t cylinders = 1024, heads = 16, sectors_per_track = 63;
    memcpy(p + 4, &cylinders, 4);
    memcpy(p + 8, &heads, 4);
    memcpy(p + 12, &sectors_per_track, 4);
    memcpy(p + 16, &d.sectors, 8);
    memcpy(p + 24, &d.bytes_per_sector, 2);
    set_carry(r, false);
  } else if (ah == 0x08) {
    set_low16(r.ecx, 0xfeff);  // cylinder 0x3fe, 63 sectors
    set_low16(r.edx, 0x0f00 | drive);
    set_carry(r, false);
  } else if (low16(r.eax) == 0x0201) {
    set_carry(r, d.read_fails);
    if (!d.read_fails) memcpy(&world().memory[linear(r.es, low16(r.ebx))], d.first_sector.data(), 512);
  } else {
    set_carry(r, true);
  }
}

bool port_read(uint16_t port, uint8_t* value) {
  fake_bios_machine& m = world().machine;
  if ((port == 0x60 || port == 0x64) && m.keyboard_controller) {
    *value = 0;  // nothing to read, ready for input
    return true;
  }
  if (port == 0x92) {
    *value = world().port92;
    return true;
  }
  return false;
}

void port_write(uint16_t port, uint8_t value) {
  fake_bios_machine& m = world().machine;
  if (port == 0x64 && m.keyboard_controller) world().controller_expects_output_port = value == 0xd1;
  if (port == 0x60 && m.keyboard_controller && world().controller_expects_output_port) {
    world().controller_expects_output_port = false;
    if ((value & 2) && m.controller_opens_a20) m.a20_open = true;
  }
  if (port == 0x92) {
    world().port92 = value;
    if ((value & 2) && m.port92_opens_a20) m.a20_open = true;
  }
}

}  // namespace

fake_bios_machine& fake_bios() { return world().machine; }

void fake_bios_reset() {
  world() = fake_bios_world{};
  setup_header = {};
  fake_cpu().on_port_read = port_read;
  fake_cpu().on_port_write = port_write;
}

uint8_t* fake_real_memory(uint32_t linear_address) { return &world().memory.at(linear_address); }

std::vector<bios_registers> fake_bios_calls(uint8_t number, uint16_t function, bool ax) {
  std::vector<bios_registers> found;
  for (const fake_bios_call& c : world().machine.calls)
    if (c.number == number && (ax ? low16(c.in.eax) == function : high8(c.in.eax) == function)) found.push_back(c.in);
  return found;
}

// The BIOS.
extern "C" void bios_call(uint8_t number, const bios_registers* in, bios_registers* out) {
  bios_registers r = *in;
  world().machine.calls.push_back({number, *in});
  if (number == 0x10) video(r);
  if (number == 0x15) system_services(r);
  if (number == 0x13) disk_services(r);
  if (out) *out = r;
}

bios_registers fresh_bios_registers() {
  bios_registers r = {};
  r.ds = r.es = fake_setup_segment;
  r.eflags = flags_carry;
  return r;
}

// The set-up's facade.
uint8_t hw16_far_read8(uint16_t segment, uint16_t offset) { return *at(segment, offset); }
uint16_t hw16_far_read16(uint16_t segment, uint16_t offset) {
  uint16_t v;
  memcpy(&v, at(segment, offset), sizeof v);
  return v;
}
uint32_t hw16_far_read32(uint16_t segment, uint16_t offset) {
  uint32_t v;
  memcpy(&v, at(segment, offset), sizeof v);
  return v;
}
void hw16_far_write8(uint16_t segment, uint16_t offset, uint8_t value) { *at(segment, offset) = value; }
void hw16_far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
  memcpy(at(segment, offset), &value, sizeof value);
}
void hw16_far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  memcpy(at(segment, offset), &value, sizeof value);
}

uint16_t hw16_data_segment() { return fake_setup_segment; }

uint16_t hw16_data_offset(const void* object) {
  uint8_t* segment_base = &world().memory[uint32_t{fake_setup_segment} * 16];
  auto* p = static_cast<uint8_t*>(const_cast<void*>(object));
  if (p >= segment_base && p < segment_base + 0x10000) return static_cast<uint16_t>(p - segment_base);
  auto& offsets = world().offsets;
  for (auto& [o, known] : offsets)
    if (known == object) return o;
  const uint16_t o = static_cast<uint16_t>(0xf000 + offsets.size() * 0x10);
  offsets.emplace_back(o, p);
  return o;
}

void* hw16_data_pointer(uint16_t offset) { return &world().memory[uint32_t{fake_setup_segment} * 16 + offset]; }

uint32_t hw16_stack_pointer() { return world().machine.stack_pointer; }

bool hw16_flags_ac_toggles() { return world().machine.alignment_check_toggles; }

void hw16_interrupts_off() { world().machine.interrupts_off = true; }

void hw16_far_call(uint32_t segment_offset) { world().machine.far_calls.push_back(segment_offset); }

extern "C" void hw16_enter_protected_mode(uint32_t entry, uint32_t record) {
  fprintf(stderr, "fake BIOS machine: protected mode at 0x%x with the record at 0x%x\n", entry, record);
  _exit(fake_halt_exit_status + 1);
}
