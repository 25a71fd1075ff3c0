// This first form knows the VGA card's standard text mode: "normal"
// (0xffff) and 0x0f00 set 80x25, 0x0f04 keeps the firmware's mode; any
// other number keeps the firmware's mode as well.
#include "video16.h"

#include "bios_call.h"
#include "setup_hardware16.h"
#include "setup_state16.h"

namespace {

constexpr uint16_t bios_data_segment = 0x40;
constexpr uint16_t bda_columns = 0x4a, bda_rows_minus_one = 0x84, bda_font_height = 0x85;

constexpr uint16_t mode_normal = 0xffff, mode_80x25 = 0x0f00, mode_keep = 0x0f04;

bios_registers video_call(uint32_t eax, uint32_t ebx = 0) {
  bios_registers in = fresh_bios_registers(), out;
  in.eax = eax;
  in.ebx = ebx;
  bios_call(0x10, &in, &out);
  return out;
}

void probe_vga_card() {
  screen_info_record& s = setup_record.screen_info;
  const bios_registers ega = video_call(0x1200, 0x10);
  s.orig_video_ega_bx = low16(ega.ebx);
  if (low8(ega.ebx) == 0x10) return;  // CGA, MDA or Hercules
  if (low8(video_call(0x1a00).eax) == 0x1a) s.orig_video_isVGA = 1;
}

void store_mode_parameters() {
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
  s.orig_video_cols = static_cast<uint8_t>(hw16_far_read16(bios_data_segment, bda_columns));
  s.orig_video_lines = low8(s.orig_video_ega_bx) == 0x10
                           ? 25
                           : static_cast<uint8_t>(hw16_far_read8(bios_data_segment, bda_rows_minus_one) + 1);
}

}  // namespace

void select_video_mode() {
  setup_heap.next = setup_heap_start;
  store_mode_parameters();
  probe_vga_card();

  uint16_t mode = setup_record.hdr.vid_mode;
  if (mode == mode_normal || mode == mode_80x25) {
    const uint8_t current = low8(video_call(0x0f00).eax) & 0x7f;
    video_call(current == 7 ? 0x0007 : 0x0003);
    mode = mode_80x25;
  } else {
    mode = mode_keep;
  }
  setup_record.hdr.vid_mode = mode;
  store_mode_parameters();
}
