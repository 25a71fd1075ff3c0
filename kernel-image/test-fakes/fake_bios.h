// Host stand-in for the 16-bit set-up's machine (setup/setup_hardware16.h
// and setup/bios_call.h): the BIOS services the set-up calls, real-mode
// memory below 1 MiB + 64 KiB with an A20 gate, and the set-up's data
// segment. Ports, CPUID and MSRs stay fake_hardware's; the keyboard
// controller and port 0x92 answer here through its port hook.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bios_call.h"
#include "e820_entry.h"

inline constexpr uint16_t fake_setup_segment = 0x1000;

struct fake_bios_call {
  uint8_t number;
  bios_registers in;
};

// A hard disk behind int 0x13 (BIOS drives 0x80, 0x81, ... in order).
struct fake_disk {
  uint64_t sectors = 2048;
  uint16_t bytes_per_sector = 512;
  bool edd = true;  // answers the EDD check (AH 0x41)
  std::vector<uint8_t> first_sector = std::vector<uint8_t>(512);
  bool read_fails = false;
};

// A mode of the fake VBE BIOS (mode information fields).
struct fake_vbe_mode {
  uint16_t number;
  uint16_t attributes = 0x9b;  // supported, colour graphics, linear frame buffer
  uint16_t width = 1024, height = 768;
  uint8_t bits_per_pixel = 16, memory_model = 6, planes = 1;
  uint16_t bytes_per_line = 2048;
  uint32_t frame_buffer = 0xfd000000;
  uint8_t colour_fields[8] = {5, 11, 6, 5, 5, 0, 0, 0};
};

// A BIOS video mode that int 0x10 AH 0 sets (AL = number): a text mode
// writes its columns and rows into the BIOS data area. What the video
// registers read once it is set: the graphics bit (bit 0) of the attribute
// controller's mode control register (0x10) and of the graphics
// controller's miscellaneous register (6), and the CRT controller's
// cursor location low (0x0f). A mode with sets_instead set makes the BIOS
// set that mode for this number instead.
struct fake_bios_mode {
  uint8_t number;
  uint16_t columns = 80;
  uint8_t rows = 25;
  bool attribute_graphics = false;
  bool controller_graphics = false;
  uint8_t cursor_low = 0;
  int sets_instead = -1;
};

enum class fake_adapter { cga, ega, vga };

// A key of the keyboard queue: its character, typed once the clock's
// seconds changed this often since the first clock read.
struct fake_key {
  uint8_t character;
  unsigned after_seconds = 0;
};

struct fake_bios_machine {
  // The text cursor (int 0x10 AH 2 sets it, AH 3 reads it).
  uint8_t cursor_row = 0, cursor_column = 0;
  // The display adapter (int 0x10 AH 0x12 BL 0x10 and AX 0x1a00 answer as
  // an EGA or VGA does; a CGA leaves them unanswered).
  fake_adapter adapter = fake_adapter::vga;
  // The current BIOS video mode (int 0x10 AH 0x0f), and the modes AH 0
  // sets beside 3 and 7 (80x25 text, always known); other numbers are
  // refused and leave the mode as it is.
  uint8_t video_mode = 3;
  std::vector<fake_bios_mode> bios_modes;
  // int 0x10 VBE functions 0x4f00-0x4f0a: none when vbe_version is 0.
  uint16_t vbe_version = 0;
  uint16_t vbe_memory = 256;  // 64 KiB units
  std::vector<fake_vbe_mode> vbe_modes;
  uint16_t vbe_mode_set = 0;           // BX of the last successful 0x4f02
  bool vbe_list_unterminated = false;  // the mode list fills its segment, no 0xffff
  // int 0x16 and the clock of int 0x1a: the clock's seconds advance once
  // every clock_reads_per_second reads.
  std::vector<fake_key> keys;
  unsigned clock_reads_per_second = 3;
  unsigned clock_reads = 0;
  std::vector<fake_disk> disks;
  // int 0x15 E820: the entries; the call (0-based) that answers with a
  // wrong signature or with carry set, -1 for none.
  std::vector<e820_entry> e820;
  int e820_bad_signature_call = -1;
  int e820_carry_call = -1;
  // int 0x15 E801: carry when unsupported, else AX, BX, CX, DX.
  bool e801_supported = true;
  uint16_t e801_ax = 0, e801_bx = 0, e801_cx = 0, e801_dx = 0;
  uint16_t extended_memory_k = 0;  // int 0x15 AH 0x88
  // The A20 gate and who can open it.
  bool a20_open = false;
  bool bios_opens_a20 = false;
  bool keyboard_controller = true;  // absent: its ports read 0xff
  bool controller_opens_a20 = false;
  bool port92_opens_a20 = false;
  // Whatever the teletype printed.
  std::string teletype;
  // Every call, in order.
  std::vector<fake_bios_call> calls;
  // Far calls of the loader's hook (segment:offset).
  std::vector<uint32_t> far_calls;
  bool interrupts_off = false;
  uint32_t stack_pointer = 0xfff0;
  bool alignment_check_toggles = true;
};

fake_bios_machine& fake_bios();
// Forgets everything: fresh machine, memory cleared, A20 closed.
void fake_bios_reset();
// Linear memory (below 1 MiB + 64 KiB), without the A20 wrap.
uint8_t* fake_real_memory(uint32_t linear);

// The calls of one interrupt number with AH (or AX when ax is true).
std::vector<bios_registers> fake_bios_calls(uint8_t number, uint16_t function, bool ax = true);
