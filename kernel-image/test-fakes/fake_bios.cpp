/*
 * Plays the machine that the 16-bit set-up runs on, inside an ordinary host process. bios_call
 * copies the caller's registers, logs the call, lets the handler for the interrupt number edit the
 * copy and hands it back; far memory accesses go through at(), and port traffic arrives through
 * the two hooks given to fake_cpu. These paths share the single object behind world(), so a mode
 * set through int 0x10 shows up in the BIOS data area and in the video registers. fake_bios_reset
 * has to run before a test, since it installs the port hooks and fills in the text screen's data.
 * Events that would leave the set-up end the process with a status of their own.
 */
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
// fake_bios_reset zeroes this header, so a test fills in its fields after the reset.
boot_protocol_header setup_header;
}

namespace {

// 1 MiB + 64 KiB covers whatever a segment:offset pair can reach: ffff:ffff is 0xffff0 + 0xffff =
// 0x10ffef.
constexpr uint32_t real_memory_size = 0x110000;
// The E820 signature: the caller passes it in EDX and a good answer repeats it in EAX.
constexpr uint32_t smap = 0x534d4150;

struct fake_bios_world {
  fake_bios_machine machine;
  std::vector<uint8_t> memory = std::vector<uint8_t>(real_memory_size);
  // Objects of the set-up handed to the BIOS by offset: host objects do
  // not live in the fake segment, so each gets an offset of its own.
  std::vector<std::pair<uint16_t, void*>> offsets;
  // Counts E820 calls from 0, failed ones included; system_services compares it with the call
  // numbers a test picked for a bad answer.
  int e820_calls = 0;
  bool controller_expects_output_port = false;
  uint8_t port92 = 0;
  bool keyboard_waited = false;
  // The video registers' index ports. The attribute controller's
  // flip-flop expects data after a mode set (a BIOS ends by writing the
  // index that turns the screen on); reading the input status register
  // puts it back to "index".
  bool attribute_expects_index = false;
  uint8_t attribute_index = 0, controller_index = 0, crt_index = 0;
};

// Built on first use. The reset assigns a new value to this same object, so a reference to the
// machine stays good across it, while pointers into memory do not: the vector's buffer is
// replaced.
fake_bios_world& world() {
  static fake_bios_world w;
  return w;
}

// With A20 closed, address bit 20 is dropped as on an 8086: ffff:0010 is 0x100000 and wraps to 0.
// With it open the same pair reaches the memory above 1 MiB.
uint32_t linear(uint16_t segment, uint16_t offset) {
  uint32_t l = uint32_t{segment} * 16 + offset;
  if (!world().machine.a20_open) l &= 0xfffff;
  return l;
}

// Where the BIOS reads or writes segment:offset.
uint8_t* at(uint16_t segment, uint16_t offset) {
  // Matches an object's registered offset exactly. An offset further inside the object is not in
  // the table and falls through to the memory array, so objects are accessed from their start.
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

// Keeps the upper half of the register, as a service that answers in 16-bit registers does.
void set_low16(uint32_t& r, uint16_t v) { r = (r & 0xffff0000u) | v; }

constexpr uint32_t vbe_mode_list = 0xc0100;  // the mode numbers, in the video BIOS's segment

// With no VBE version set, AX comes back unchanged, which is how a BIOS without VBE looks.
// Otherwise success (0x004f) is set first and the last branch replaces it with a failure.
void vbe(bios_registers& r) {
  fake_bios_machine& m = world().machine;
  const uint16_t ax = low16(r.eax);
  if (!m.vbe_version) return;
  set_low16(r.eax, 0x004f);
  if (ax == 0x4f00) {
    uint8_t* info = at(r.es, low16(r.edi));
    memcpy(info, "VESA", 4);
    memcpy(info + 4, &m.vbe_version, 2);
    // The list address becomes a segment:offset pair: 0xc0100 >> 4 is segment 0xc010 and the low
    // four bits are offset 0, giving 0xc0100000.
    const uint32_t capabilities = 1, list = (vbe_mode_list >> 4) << 16 | (vbe_mode_list & 0xf);
    memcpy(info + 0x0a, &capabilities, 4);
    memcpy(info + 0x0e, &list, 4);
    memcpy(info + 0x12, &m.vbe_memory, 2);
    uint8_t* numbers = &world().memory[vbe_mode_list];
    // Fills the 64 KiB from the list's start with mode number 0x0400, so that a reader looking for
    // 0xffff finds none. The loop below then puts the configured modes over the beginning.
    if (m.vbe_list_unterminated)
      for (uint32_t i = 0; i + 1 < 0x10000 - (vbe_mode_list & 0xf); i += 2) memcpy(numbers + i, "\x00\x04", 2);
    // One extra round writes the 0xffff terminator, unless the list is to stay unterminated: three
    // modes give four entries.
    for (size_t i = 0; i < m.vbe_modes.size() + !m.vbe_list_unterminated; ++i) {
      const uint16_t n = i < m.vbe_modes.size() ? m.vbe_modes[i].number : 0xffff;
      memcpy(numbers + 2 * i, &n, 2);
    }
    return;
  }
  const fake_vbe_mode* mode = nullptr;
  // Drops the flag bits above the mode number, such as the linear frame buffer bit: 0x4118 looks
  // up mode 0x118.
  const uint16_t wanted = (ax == 0x4f01 ? low16(r.ecx) : low16(r.ebx)) & 0x1ff;
  for (const fake_vbe_mode& v : m.vbe_modes)
    if (v.number == wanted) mode = &v;
  if (ax == 0x4f01 && mode) {
    uint8_t* info = at(r.es, low16(r.edi));
    memcpy(info, &mode->attributes, 2);
    memcpy(info + 0x10, &mode->bytes_per_line, 2);
    memcpy(info + 0x12, &mode->width, 2);
    memcpy(info + 0x14, &mode->height, 2);
    info[0x18] = mode->planes;
    info[0x19] = mode->bits_per_pixel;
    info[0x1b] = mode->memory_model;
    info[0x1d] = 2;
    memcpy(info + 0x1f, mode->colour_fields, 8);
    memcpy(info + 0x28, &mode->frame_buffer, 4);
  } else if (ax == 0x4f02 && mode) {
    // Keeps BX whole, flag bits included, so a test can see how the mode was asked for.
    m.vbe_mode_set = low16(r.ebx);
  } else if (ax == 0x4f08) {
    set_low16(r.ebx, 0x0800);
  } else if (ax == 0x4f0a) {
    r.es = 0xc000;
    set_low16(r.edi, 0x1234);
  } else {
    // AL 0x4f with AH 1: the function is known but failed. An unknown mode number ends here as
    // well as an unknown function.
    set_low16(r.eax, 0x014f);
  }
}

// Time moves only with clock reads: at three reads a second, reads 0 to 2 fall in second 0 and
// read 3 in second 1. The rate must not be 0, as it is the divisor.
unsigned clock_seconds_now() { return world().machine.clock_reads / world().machine.clock_reads_per_second; }

// The user types once the set-up waits: a status query (AH 1) sees a key
// only after an earlier one saw none, so that a flush before a prompt
// drains nothing of what is typed at it.
void keyboard(bios_registers& r) {
  auto& keys = world().machine.keys;
  // Looks at the front key alone, so a later key waits for the one before it even if its own time
  // has come.
  const bool ready = !keys.empty() && keys.front().after_seconds <= clock_seconds_now();
  if (high8(r.eax) == 0x01) {
    if (ready && world().keyboard_waited) {
      r.eflags &= ~flags_zero;
    } else {
      // A set zero flag means no key. Having answered so once, later queries may report a key,
      // until the reset.
      r.eflags |= flags_zero;
      world().keyboard_waited = true;
    }
  } else if (high8(r.eax) == 0x00) {
    // The blocking read does not advance the clock, so a key that is not ready now could not
    // become ready. The process ends instead of hanging.
    if (!ready) {
      fprintf(stderr, "fake BIOS machine: the set-up waits for a key that never comes\n");
      _exit(fake_halt_exit_status + 2);
    }
    // The character lands in AL and the scan code in AH is 0.
    set_low16(r.eax, keys.front().character);
    keys.erase(keys.begin());
  }
}

void clock(bios_registers& r) {
  if (high8(r.eax) != 0x02) return;
  // Taken before the count goes up, so the first read shows second 0. The result goes into DH as
  // BCD: 37 becomes 0x37.
  const unsigned seconds = clock_seconds_now() % 60;
  ++world().machine.clock_reads;
  r.edx = (r.edx & 0xffff00ffu) | uint32_t((seconds / 10) << 4 | seconds % 10) << 8;
  set_carry(r, false);
}

// The test's own modes are searched first, so a test can redefine 3 or 7. The pointer into
// bios_modes holds until that vector changes.
const fake_bios_mode* known_mode(uint8_t number) {
  static const fake_bios_mode text_80x25[2] = {{3}, {7}};
  for (const fake_bios_mode& m : world().machine.bios_modes)
    if (m.number == number) return &m;
  if (number == 3 || number == 7) return &text_80x25[number == 7];
  return nullptr;
}

void set_video_mode(uint8_t number) {
  // Bit 7 of the number asks the BIOS to keep the screen's contents; it is not part of the mode,
  // so 0x83 sets mode 3.
  const fake_bios_mode* m = known_mode(number & 0x7f);
  if (!m) return;  // refused: the mode stays
  // One replacement step only: the sets_instead of the replacing mode is not followed, so two
  // modes that name each other cannot loop.
  if (m->sets_instead >= 0) m = known_mode(static_cast<uint8_t>(m->sets_instead));
  if (!m) return;  // a replacement the table does not know: refused too
  world().machine.video_mode = m->number;
  // The data area holds the columns as a little-endian word at 0x44a and the last row's index at
  // 0x484, so 25 rows are stored as 24.
  world().memory[0x44a] = static_cast<uint8_t>(m->columns);
  world().memory[0x44b] = static_cast<uint8_t>(m->columns >> 8);
  world().memory[0x484] = static_cast<uint8_t>(m->rows - 1);
  world().attribute_expects_index = false;
}

void video(bios_registers& r) {
  const uint8_t ah = high8(r.eax);
  if (ah == 0x00) set_video_mode(low8(r.eax));
  if (ah == 0x4f) vbe(r);
  if (ah == 0x0e) world().machine.teletype.push_back(static_cast<char>(low8(r.eax)));
  if (ah == 0x03) {
    set_low16(r.ecx, 0x0607);
    set_low16(r.edx, static_cast<uint16_t>(world().machine.cursor_row << 8 | world().machine.cursor_column));
  }
  if (ah == 0x02) {
    world().machine.cursor_row = high8(r.edx);
    world().machine.cursor_column = low8(r.edx);
  }
  if (ah == 0x0f) {
    // Columns are read back from the data area, not from the mode table, so a test that pokes
    // 0x44a changes this answer too.
    set_low16(r.eax, static_cast<uint16_t>(world().memory[0x44a] << 8 | world().machine.video_mode));
    set_low16(r.ebx, 0);
  }
  const fake_adapter adapter = world().machine.adapter;
  // A CGA leaves BL at 0x10, the value passed in, which shows that no EGA BIOS answered.
  if (low16(r.eax) == 0x1200 && low8(r.ebx) == 0x10 && adapter != fake_adapter::cga) set_low16(r.ebx, 0x0003);
  // AL 0x1a says the function exists and BL 8 names a VGA with a colour display. Other adapters
  // leave AL at 0.
  if (low16(r.eax) == 0x1a00 && adapter == fake_adapter::vga) {
    set_low16(r.eax, 0x001a);
    set_low16(r.ebx, 0x0008);
  }
}

void system_services(bios_registers& r) {
  fake_bios_machine& m = world().machine;
  // Both registers are compared in full, so leftovers in the upper half of EAX make the call go
  // unanswered.
  if (r.eax == 0xe820 && r.edx == smap) {
    const int call = world().e820_calls++;
    const uint32_t index = r.ebx;
    // EBX is used directly as the index of the entry to return; an index past the end, as with an
    // empty map, gives carry.
    if (call == m.e820_carry_call || index >= m.e820.size()) {
      set_carry(r, true);
      return;
    }
    set_carry(r, false);
    // The entry is still delivered with a wrong signature, so the signature is the one sign of the
    // bad answer.
    r.eax = call == m.e820_bad_signature_call ? 0 : smap;
    memcpy(at(r.es, low16(r.edi)), &m.e820[index], sizeof(e820_entry));
    r.ecx = sizeof(e820_entry);
    // A continuation of 0 marks the last entry: with three entries the calls return 1, 2 and 0.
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
    // Fills the EDD result from offset 4 on and leaves the caller's size field at 0 alone. The
    // geometry is the same for each disk, whatever its sector count.
    uint8_t* p = at(r.ds, low16(r.esi));
    const uint32_t cylinders = 1024, heads = 16, sectors_per_track = 63;
    memcpy(p + 4, &cylinders, 4);
    memcpy(p + 8, &heads, 4);
    memcpy(p + 12, &sectors_per_track, 4);
    memcpy(p + 16, &d.sectors, 8);
    memcpy(p + 24, &d.bytes_per_sector, 2);
    set_carry(r, false);
  } else if (ah == 0x08) {
    // CL holds the sector count in its low six bits (0x3f is 63) and cylinder bits 8 and 9 on top;
    // with CH 0xfe that makes 0x3fe.
    set_low16(r.ecx, 0xfeff);  // cylinder 0x3fe, 63 sectors
    set_low16(r.edx, 0x0f00 | drive);
    set_carry(r, false);
  } else if (low16(r.eax) == 0x0201) {
    set_carry(r, d.read_fails);
    // Copies the disk's first sector whichever sector was asked for, straight into linear memory
    // without the object table of at(). first_sector must hold at least 512 bytes.
    if (!d.read_fails) memcpy(&world().memory[linear(r.es, low16(r.ebx))], d.first_sector.data(), 512);
  } else {
    set_carry(r, true);
  }
}

// False means that nobody answers at this port; the value is then left untouched.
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
  // The registers of the current mode (80x25 text when a test set a
  // number the table does not know).
  const fake_bios_mode* mode = known_mode(world().machine.video_mode);
  if (!mode) mode = known_mode(3);
  if (port == 0x3da || port == 0x3ba) {
    // Reading the status register is what makes the next write to 0x3c0 an index. Without it that
    // write could be taken as data.
    world().attribute_expects_index = true;
    *value = 0;
    return true;
  }
  // The mask removes the bit that keeps the screen on, so indexes 0x10 and 0x30 both select the
  // mode control register.
  if (port == 0x3c1) {
    *value = (world().attribute_index & 0x1f) == 0x10 ? (mode->attribute_graphics ? 0x01 : 0x0c) : 0;
    return true;
  }
  if (port == 0x3cf) {
    *value = world().controller_index == 6 ? (mode->controller_graphics ? 0x05 : 0x0e) : 0;
    return true;
  }
  if (port == 0x3d5 && world().crt_index == 0x0f) {
    *value = mode->cursor_low;
    return true;
  }
  return false;  // other CRT registers read as an unanswered port
}

void port_write(uint16_t port, uint8_t value) {
  fake_bios_machine& m = world().machine;
  // Command 0xd1 makes the next byte at port 0x60 the controller's output port. A different
  // command in between cancels that.
  if (port == 0x64 && m.keyboard_controller) world().controller_expects_output_port = value == 0xd1;
  if (port == 0x60 && m.keyboard_controller && world().controller_expects_output_port) {
    world().controller_expects_output_port = false;
    // Bit 1 of the output port drives A20. A byte with the bit clear does not close the gate again
    // here.
    if ((value & 2) && m.controller_opens_a20) m.a20_open = true;
  }
  if (port == 0x92) {
    world().port92 = value;
    if ((value & 2) && m.port92_opens_a20) m.a20_open = true;
  }
  if (port == 0x3c0) {  // index and data by turns
    if (world().attribute_expects_index) world().attribute_index = value;
    world().attribute_expects_index = !world().attribute_expects_index;
  }
  if (port == 0x3ce) world().controller_index = value;
  if (port == 0x3d4) world().crt_index = value;
}

}  // namespace

fake_bios_machine& fake_bios() { return world().machine; }

void fake_bios_reset() {
  // Swaps in a new memory buffer and forgets the registered objects, so pointers from
  // fake_real_memory and offsets from hw16_data_offset must be fetched again.
  world() = fake_bios_world{};
  setup_header = {};
  fake_cpu().on_port_read = port_read;
  fake_cpu().on_port_write = port_write;
  // The BIOS data area of an 80x25 text screen with a 16-line font.
  world().memory[0x44a] = 80;
  world().memory[0x484] = 24;
  world().memory[0x485] = 16;
}

// The checked at() throws for an address outside the array.
uint8_t* fake_real_memory(uint32_t linear_address) { return &world().memory.at(linear_address); }

// Matches the registers as they were on entry, so an answer written into EAX does not hide the
// call.
std::vector<bios_registers> fake_bios_calls(uint8_t number, uint16_t function, bool ax) {
  std::vector<bios_registers> found;
  for (const fake_bios_call& c : world().machine.calls)
    if (c.number == number && (ax ? low16(c.in.eax) == function : high8(c.in.eax) == function)) found.push_back(c.in);
  return found;
}

// The BIOS.
extern "C" void bios_call(uint8_t number, const bios_registers* in, bios_registers* out) {
  // Working on a copy lets in and out be the same object, and an interrupt with no handler hands
  // the registers back unchanged.
  bios_registers r = *in;
  world().machine.calls.push_back({number, *in});
  if (number == 0x10) video(r);
  if (number == 0x15) system_services(r);
  if (number == 0x13) disk_services(r);
  if (number == 0x16) keyboard(r);
  if (number == 0x1a) clock(r);
  if (out) *out = r;
}

bios_registers fresh_bios_registers() {
  bios_registers r = {};
  r.ds = r.es = fake_setup_segment;
  // Carry starts set, so a service that nobody answers looks failed instead of successful.
  r.eflags = flags_carry;
  return r;
}

// The set-up's facade.
uint8_t hw16_far_read8(uint16_t segment, uint16_t offset) { return *at(segment, offset); }
// Copied bytewise because a real-mode offset need not be aligned for the host.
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

// Goes upwards a word at a time, and the casts wrap each offset within its segment: after 0xfffe
// comes 0.
void hw16_far_copy_words(uint16_t segment, uint16_t offset, uint16_t source_segment, uint16_t source, uint16_t words) {
  for (uint16_t i = 0; i < words; ++i)
    hw16_far_write16(segment, static_cast<uint16_t>(offset + 2 * i),
                     hw16_far_read16(source_segment, static_cast<uint16_t>(source + 2 * i)));
}

uint16_t hw16_data_segment() { return fake_setup_segment; }

// Objects inside the fake segment get their true offset. Others get invented ones, 0xf000, 0xf010
// and so on, which leaves room for 256 before the 16-bit offset wraps. The same address keeps its
// offset until the reset.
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

// Resolves against the segment's memory alone; invented offsets are looked up in at().
void* hw16_data_pointer(uint16_t offset) { return &world().memory[uint32_t{fake_setup_segment} * 16 + offset]; }

uint32_t hw16_stack_pointer() { return world().machine.stack_pointer; }

bool hw16_flags_ac_toggles() { return world().machine.alignment_check_toggles; }

void hw16_interrupts_off() { world().machine.interrupts_off = true; }

void hw16_far_call(uint32_t segment_offset) { world().machine.far_calls.push_back(segment_offset); }

// The jump to protected mode has no way back, so it ends the process. The status differs by one
// from that of the endless key wait, which lets a test tell the two apart.
extern "C" void hw16_enter_protected_mode(uint32_t entry, uint32_t record) {
  fprintf(stderr, "fake BIOS machine: protected mode at 0x%x with the record at 0x%x\n", entry, record);
  _exit(fake_halt_exit_status + 1);
}
