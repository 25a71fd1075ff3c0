// The VGA card's text modes: the firmware's 80x25 and the 8-pixel-font,
// 350- and 480-scan-line variants, chosen by vid_mode as a mode number, a
// position in the mode list or (rows << 8) + columns (bit 15 is ignored).
#include "video16.h"

#include "bios_call.h"
#include "hardware.h"
#include "setup_console16.h"
#include "setup_hardware16.h"
#include "setup_state16.h"

namespace {

constexpr uint16_t bios_data_segment = 0x40;
constexpr uint16_t bda_columns = 0x4a, bda_rows_minus_one = 0x84, bda_font_height = 0x85;

constexpr uint16_t mode_normal = 0xffff, mode_extended = 0xfffe, mode_80x25 = 0x0f00, mode_8_pixel_font = 0x0f01,
                   mode_80x43 = 0x0f02, mode_80x28 = 0x0f03, mode_keep = 0x0f04, mode_80x30 = 0x0f05,
                   mode_80x34 = 0x0f06, mode_80x60 = 0x0f07;
constexpr uint16_t mode_recompute_vertical_end = 0x8000;

struct mode_entry {
  uint16_t mode, x, y, depth;
};

enum : uint8_t { adapter_cga = 0, adapter_ega = 1, adapter_vga = 2 };

constexpr mode_entry cga_modes[] = {{mode_80x25, 80, 25, 0}};
constexpr mode_entry ega_modes[] = {{mode_80x25, 80, 25, 0}, {mode_8_pixel_font, 80, 43, 0}};
constexpr mode_entry vga_modes[] = {{mode_80x25, 80, 25, 0}, {mode_8_pixel_font, 80, 50, 0}, {mode_80x43, 80, 43, 0},
                                    {mode_80x28, 80, 28, 0}, {mode_80x30, 80, 30, 0},        {mode_80x34, 80, 34, 0},
                                    {mode_80x60, 80, 60, 0}};

struct mode_list {
  const mode_entry* entries;
  unsigned count;
};

mode_list vga_card_modes() {
  switch (setup_video.adapter) {
    case adapter_vga: return {vga_modes, sizeof vga_modes / sizeof vga_modes[0]};
    case adapter_ega: return {ega_modes, sizeof ega_modes / sizeof ega_modes[0]};
    default: return {cga_modes, 1};
  }
}

bios_registers video_call(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0) {
  bios_registers in = fresh_bios_registers(), out;
  in.eax = eax;
  in.ebx = ebx;
  in.ecx = ecx;
  bios_call(0x10, &in, &out);
  return out;
}

uint8_t current_bios_mode() { return low8(video_call(0x0f00).eax) & 0x7f; }

void probe_vga_card() {
  screen_info_record& s = setup_record.screen_info;
  const bios_registers ega = video_call(0x1200, 0x10);
  s.orig_video_ega_bx = low16(ega.ebx);
  setup_video.adapter = adapter_cga;
  if (low8(ega.ebx) == 0x10) return;  // CGA, MDA or Hercules
  setup_video.adapter = adapter_ega;
  if (low8(video_call(0x1a00).eax) == 0x1a) {
    setup_video.adapter = adapter_vga;
    s.orig_video_isVGA = 1;
  }
}

__attribute__((noinline)) void store_mode_parameters() {
  screen_info_record& s = setup_record.screen_info;
  const bios_registers cursor = video_call(0x0300);
  s.orig_y = high8(cursor.edx);
  s.orig_x = low8(cursor.edx);
  const uint8_t start = high8(cursor.ecx), end = low8(cursor.ecx);
  s.flags = ((start & 0x20) || end < (start & 0x1f)) ? 1 : 0;  // no cursor shown

  const bios_registers mode = video_call(0x0f00);
  s.orig_video_mode = low8(mode.eax) & 0x7f;
  s.orig_video_page = high8(mode.ebx);
  s.orig_video_points = hw16_far_read16(bios_data_segment, bda_font_height);
  s.orig_video_cols = static_cast<uint8_t>(
      setup_video.forced_columns ? setup_video.forced_columns : hw16_far_read16(bios_data_segment, bda_columns));
  if (setup_video.forced_rows)
    s.orig_video_lines = static_cast<uint8_t>(setup_video.forced_rows);
  else if (setup_video.adapter == adapter_cga)
    s.orig_video_lines = 25;
  else
    s.orig_video_lines = static_cast<uint8_t>(hw16_far_read8(bios_data_segment, bda_rows_minus_one) + 1);
}

uint16_t crt_index_port() { return (hw_port_in_byte(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

__attribute__((noinline)) void crt_write(uint16_t port, uint8_t index, uint8_t value) {
  hw_port_out_byte(index, port);
  hw_port_out_byte(value, port + 1);
}

// CRT controller registers for 480 scan lines: vertical sync end (write
// protection off), vertical total, overflow, vertical sync start, vertical
// display end, vertical blank start and end.
constexpr uint8_t timing_480_lines[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                           {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};

void set_480_scan_lines() {
  const uint16_t crt = crt_index_port();
  for (const auto& r : timing_480_lines) crt_write(crt, r[0], r[1]);
  const uint8_t misc = hw_port_in_byte(0x3cc);
  hw_port_out_byte(static_cast<uint8_t>((misc & 0x0d) | 0xe2), 0x3c2);
}

void set_vertical_end(uint16_t lines) {
  const uint16_t crt = crt_index_port();
  crt_write(crt, 0x07, 0x3e);
  crt_write(crt, 0x12, static_cast<uint8_t>(lines - 1));
}

void font_8x8() { video_call(0x1112, 0); }
void font_8x14() { video_call(0x1111, 0); }
void cursor_emulation_off() { video_call(0x1201, 0x34); }

int set_vga_mode(const mode_entry& entry) {
  video_call(current_bios_mode() == 7 ? 0x0007 : 0x0003);
  setup_video.restore_wanted = true;
  setup_video.forced_columns = entry.x;
  setup_video.forced_rows = entry.y;
  switch (entry.mode) {
    case mode_8_pixel_font:
      font_8x8();
      video_call(0x1200, 0x20);  // alternate print-screen routine
      cursor_emulation_off();
      video_call(0x0100, 0, 0x0607);
      break;
    case mode_80x43:
      video_call(0x1201, 0x30);  // 350 scan lines
      video_call(0x0003);
      font_8x8();
      break;
    case mode_80x28:
      font_8x14();
      cursor_emulation_off();
      video_call(0x0100, 0, 0x0b0c);
      break;
    case mode_80x30:
      set_480_scan_lines();
      set_vertical_end(480);
      break;
    case mode_80x34:
      set_480_scan_lines();
      font_8x14();
      set_vertical_end(476);
      break;
    case mode_80x60:
      set_480_scan_lines();
      font_8x8();
      set_vertical_end(480);
      break;
  }
  return 0;
}

// Sets mode; the mode actually set, or -1 for a number no card knows.
int32_t set_mode(uint16_t mode) {
  if (mode == mode_keep) return mode_keep;
  if (mode == mode_normal) mode = mode_80x25;
  if (mode == mode_extended) mode = mode_8_pixel_font;
  const uint16_t number = mode & ~mode_recompute_vertical_end;
  const mode_list list = vga_card_modes();
  unsigned position = 0;
  for (unsigned i = 0; i < list.count; ++i) {
    const mode_entry& e = list.entries[i];
    const bool listed = e.x || e.y;
    if ((listed && position == number) || e.mode == number || (e.y << 8) + e.x == number) {
      set_vga_mode(e);
      return e.mode;
    }
    position += listed;
  }
  return -1;
}

}  // namespace

void select_video_mode() {
  setup_heap.next = setup_heap_start;
  probe_vga_card();
  if (!setup_video.graphic_mode) store_mode_parameters();

  int32_t set = set_mode(setup_record.hdr.vid_mode);
  if (set < 0) {
    // No menu to choose from here: say so and keep the firmware's mode.
    setup_printf("Undefined video mode number: %x\n", setup_record.hdr.vid_mode);
    set = mode_keep;
  }
  setup_record.hdr.vid_mode = static_cast<uint16_t>(set);
  if (!setup_video.graphic_mode) store_mode_parameters();
}
