// The video mode. Three cards offer modes, in menu order: the VGA card's
// fixed text modes (with the EGA and CGA/MDA/HGC lists for older
// adapters), the VESA BIOS Extensions' text and linear-frame-buffer modes
// (VBE 1.2 and later, functions 0x4f00 to 0x4f0a), and the BIOS, whose
// modes 0x100 + n set BIOS mode n (its list, found by trying every mode
// number on an EGA or VGA, is built only when the user types "scan" at the
// menu: a BIOS may hang on a number it does not know). vid_mode names
// a mode by number, position in the menu, (rows << 8) + columns or a
// card's extended range; 0xfffd asks through a menu.
#include "video16.h"

#include "bios_call.h"
#include "bounded_formatter.h"
#include "hardware.h"
#include "memory_routines.h"
#include "setup_console16.h"
#include "setup_hardware16.h"
#include "setup_state16.h"

namespace {

constexpr uint16_t bios_data_segment = 0x40;
constexpr uint16_t bda_columns = 0x4a, bda_rows_minus_one = 0x84, bda_font_height = 0x85;

constexpr uint16_t mode_normal = 0xffff, mode_extended = 0xfffe, mode_ask = 0xfffd, mode_80x25 = 0x0f00,
                   mode_8_pixel_font = 0x0f01, mode_80x43 = 0x0f02, mode_80x28 = 0x0f03, mode_keep = 0x0f04,
                   mode_80x30 = 0x0f05, mode_80x34 = 0x0f06, mode_80x60 = 0x0f07;
constexpr uint16_t mode_recompute_vertical_end = 0x8000;
constexpr uint16_t bios_mode_base = 0x100, vesa_mode_base = 0x200;
constexpr uint32_t word_scan = 0x1ccb7;  // "scan" read as a number with letters as digits

enum : uint8_t { adapter_cga = 0, adapter_ega = 1, adapter_vga = 2 };
enum : uint8_t { card_vga = 0, card_vesa = 1, card_bios = 2, card_total = 3 };

constexpr video_mode_entry cga_modes[] = {{mode_80x25, 80, 25, 0}};
constexpr video_mode_entry ega_modes[] = {{mode_80x25, 80, 25, 0}, {mode_8_pixel_font, 80, 43, 0}};
constexpr video_mode_entry vga_modes[] = {
    {mode_80x25, 80, 25, 0}, {mode_8_pixel_font, 80, 50, 0}, {mode_80x43, 80, 43, 0}, {mode_80x28, 80, 28, 0},
    {mode_80x30, 80, 30, 0}, {mode_80x34, 80, 34, 0},        {mode_80x60, 80, 60, 0}};

bios_registers video_call(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0) { return bios_int(0x10, eax, ebx, ecx); }

// A VBE call that fills buffer (ES:DI).
bios_registers vbe_call(uint32_t eax, uint32_t ecx, void* buffer) {
  bios_registers in = fresh_bios_registers(), out;
  in.eax = eax;
  in.ecx = ecx;
  in.edi = hw16_data_offset(buffer);
  bios_call(0x10, &in, &out);
  return out;
}

bool vbe_ok(const bios_registers& r) { return low16(r.eax) == 0x004f; }

uint8_t current_bios_mode() { return low8(video_call(0x0f00).eax) & 0x7f; }

uint16_t heap_free() { return setup_heap.usable ? static_cast<uint16_t>(setup_heap.end - setup_heap.next) : 0; }

// --- keyboard and clock (interrupts 0x16 and 0x1a) ---------------------------

bios_registers keyboard_call(uint32_t eax) { return bios_int(0x16, eax); }

bool key_available() { return !(keyboard_call(0x0100).eflags & flags_zero); }
uint8_t read_key() { return low8(keyboard_call(0).eax); }

void flush_keyboard() {
  while (key_available()) read_key();
}

uint8_t clock_seconds() { return high8(bios_int(0x1a, 0x0200).edx); }

// A key, or 0 once the clock's seconds changed 30 times without one.
uint8_t read_key_with_timeout() {
  uint8_t last = clock_seconds();
  for (unsigned changes = 0; changes < 30;) {
    if (key_available()) return read_key();
    const uint8_t now = clock_seconds();
    if (now != last) {
      last = now;
      ++changes;
    }
  }
  return 0;
}

// --- the screen's parameters, saved and restored ------------------------------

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

uint16_t text_segment() { return setup_record.screen_info.orig_video_mode == 7 ? 0xb000 : 0xb800; }

// The text screen goes to the heap when the heap holds it with room to
// spare (256 cells) for the mode lists.
void save_screen() {
  const screen_info_record& s = setup_record.screen_info;
  saved_screen& saved = setup_video.saved;
  const uint16_t cells = s.orig_video_cols * s.orig_video_lines;
  if (heap_free() < (cells + 256u) * 2) return;
  saved = {s.orig_video_cols, s.orig_video_lines, s.orig_x, s.orig_y, static_cast<uint16_t>(setup_heap.next)};
  hw16_far_copy_words(hw16_data_segment(), saved.cells, text_segment(), 0, cells);
  setup_heap.next += cells * 2u;
}

// The saved text in the new text screen: blanks (attribute 7), then the
// saved rows and columns that fit, and the cursor clamped into the screen.
void restore_screen() {
  const saved_screen& saved = setup_video.saved;
  screen_info_record& s = setup_record.screen_info;
  if (!setup_video.restore_wanted || !saved.cells || setup_video.graphic_mode) return;
  const uint16_t columns = s.orig_video_cols, lines = s.orig_video_lines, screen = text_segment();
  // The blanks: two cells, then each cell copied onto the one two cells
  // on, which repeats them over the rest of the screen.
  const uint16_t cells = columns * lines;
  hw16_far_write32(screen, 0, 0x07200720);
  hw16_far_copy_words(screen, 4, screen, 0, cells < 2 ? 0 : cells - 2);
  const uint16_t width = saved.columns < columns ? saved.columns : columns;
  for (uint16_t y = 0; y < lines && y < saved.lines; ++y)
    hw16_far_copy_words(screen, y * columns * 2, hw16_data_segment(), saved.cells + y * saved.columns * 2, width);
  s.orig_x = static_cast<uint8_t>(saved.x < columns ? saved.x : columns - 1);
  s.orig_y = static_cast<uint8_t>(saved.y < lines ? saved.y : lines - 1);
  bios_int(0x10, 0x0200, 0, 0, uint16_t(s.orig_y << 8 | s.orig_x));
}

// --- VGA card -----------------------------------------------------------------

void probe_vga_card() {
  screen_info_record& s = setup_record.screen_info;
  const bios_registers ega = video_call(0x1200, 0x10);
  s.orig_video_ega_bx = low16(ega.ebx);
  const video_mode_entry* list = cga_modes;
  uint16_t count = 1;
  setup_video.adapter = adapter_cga;
  if (low8(ega.ebx) != 0x10) {  // else CGA, MDA or Hercules
    setup_video.adapter = adapter_ega;
    list = ega_modes;
    count = 2;
    if (low8(video_call(0x1a00).eax) == 0x1a) {
      setup_video.adapter = adapter_vga;
      s.orig_video_isVGA = 1;
      list = vga_modes;
      count = sizeof vga_modes / sizeof vga_modes[0];
    }
  }
  setup_video.card_modes[card_vga] = list;
  setup_video.card_counts[card_vga] = count;
}

uint16_t crt_index_port() { return (hw_port_in_byte(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

__attribute__((noinline)) void crt_write(uint16_t port, uint8_t index, uint8_t value) {
  hw_port_out_byte(index, port);
  hw_port_out_byte(value, port + 1);
}

__attribute__((noinline)) uint8_t indexed_read(uint16_t port, uint8_t index) {
  hw_port_out_byte(index, port);
  return hw_port_in_byte(port + 1);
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

// The vertical display end from the BIOS's row count and font height:
// bits 0-7 in register 0x12, bit 8 in bit 1 and bit 9 in bit 6 of the
// overflow register 7, with register 0x11's write protection cleared first.
void recompute_vertical_end() {
  const uint16_t crt = crt_index_port();
  const uint16_t rows =
      setup_video.forced_rows ? setup_video.forced_rows : hw16_far_read8(bios_data_segment, bda_rows_minus_one) + 1;
  const uint16_t end = static_cast<uint16_t>(rows * hw16_far_read8(bios_data_segment, bda_font_height) - 1);
  crt_write(crt, 0x11, indexed_read(crt, 0x11) & 0x7f);
  crt_write(crt, 0x12, static_cast<uint8_t>(end));
  const uint8_t overflow = indexed_read(crt, 0x07) & ~0x42;
  crt_write(crt, 0x07, static_cast<uint8_t>(overflow | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
}

void force_geometry(const video_mode_entry& entry) {
  setup_video.restore_wanted = true;
  setup_video.forced_columns = entry.x;
  setup_video.forced_rows = entry.y;
}

// The BIOS calls (AX, BX, CX) that the VGA text modes are made of, and
// two steps of the set-up's own: 480 scan lines, and a vertical display
// end of 480 or 476 lines.
constexpr uint16_t vga_calls[][3] = {
    {0x1112, 0, 0},       // 0: 8x8 font
    {0x1111, 0, 0},       // 1: 8x14 font
    {0x1200, 0x20, 0},    // 2: alternate print-screen routine
    {0x1201, 0x34, 0},    // 3: cursor emulation off
    {0x0100, 0, 0x0607},  // 4: cursor shape
    {0x0100, 0, 0x0b0c},  // 5: cursor shape
    {0x1201, 0x30, 0},    // 6: 350 scan lines
    {0x0003, 0, 0},       // 7: BIOS mode 3
};
enum : uint8_t { step_480_lines = 8, step_end_480 = 9, step_end_476 = 10, step_done = 0xff };

// The steps of modes 0x0f01 to 0x0f07 (0x0f04 sets nothing), four each.
constexpr uint8_t vga_mode_steps[][4] = {
    {0, 2, 3, 4},                                  // 0x0f01 8-pixel font
    {6, 7, 0, step_done},                          // 0x0f02 80x43
    {1, 3, 5, step_done},                          // 0x0f03 80x28
    {step_done},                                   // 0x0f04
    {step_480_lines, step_end_480, step_done},     // 0x0f05 80x30
    {step_480_lines, 1, step_end_476, step_done},  // 0x0f06 80x34
    {step_480_lines, 0, step_end_480, step_done},  // 0x0f07 80x60
};

int set_vga_mode(const video_mode_entry& entry) {
  video_call(current_bios_mode() == 7 ? 0x0007 : 0x0003);
  force_geometry(entry);
  const unsigned index = entry.mode - mode_8_pixel_font;
  if (index >= sizeof vga_mode_steps / sizeof vga_mode_steps[0]) return 0;
  for (const uint8_t step : vga_mode_steps[index]) {
    if (step == step_done) break;
    if (step == step_480_lines)
      set_480_scan_lines();
    else if (step >= step_end_480)
      set_vertical_end(step == step_end_480 ? 480 : 476);
    else
      video_call(vga_calls[step][0], vga_calls[step][1], vga_calls[step][2]);
  }
  return 0;
}

// --- VESA card ----------------------------------------------------------------

// The VBE controller information (function 0x4f00, 512 bytes) and mode
// information (function 0x4f01, 256 bytes), the fields used here.
struct __attribute__((packed)) vbe_controller_information {
  uint32_t signature;  // "VESA"
  uint16_t version;
  uint32_t oem_name;
  uint32_t capabilities;  // bit 0: the palette width can be switched
  uint16_t mode_list_offset, mode_list_segment;
  uint16_t total_memory;  // 64 KiB units
  uint8_t rest[512 - 0x14];
};
static_assert(sizeof(vbe_controller_information) == 512);

struct __attribute__((packed)) vbe_mode_information {
  uint16_t attributes;
  uint8_t window_fields[0x0e];
  uint16_t bytes_per_line;   // 0x10
  uint16_t width, height;    // 0x12, 0x14
  uint8_t char_fields[2];    // 0x16
  uint8_t planes;            // 0x18
  uint8_t bits_per_pixel;    // 0x19
  uint8_t banks;             // 0x1a
  uint8_t memory_model;      // 0x1b
  uint8_t bank_size;         // 0x1c
  uint8_t image_pages;       // 0x1d
  uint8_t reserved_1e;       // 0x1e
  uint8_t colour_fields[8];  // 0x1f: red, green, blue, reserved size and position
  uint8_t direct_colour_info;
  uint32_t frame_buffer;  // 0x28
  uint8_t rest[256 - 0x2c];
};
static_assert(sizeof(vbe_mode_information) == 256);

bool vesa_mode_information(uint16_t mode, vbe_mode_information* info) {
  memory_fill(info, 0, sizeof *info);
  return vbe_ok(vbe_call(0x4f01, mode, info));
}

video_mode_entry* next_heap_entry() {
  return static_cast<video_mode_entry*>(hw16_data_pointer(static_cast<uint16_t>(setup_heap.next)));
}

// Appends entry to card's list at the heap's end (the caller checked room).
__attribute__((noinline)) void add_heap_entry(unsigned card, const video_mode_entry& entry) {
  *next_heap_entry() = entry;
  setup_heap.next += sizeof(video_mode_entry);
  ++setup_video.card_counts[card];
}

// Text modes with BIOS output, and packed-pixel or direct-colour graphics
// with a linear frame buffer in one plane, from the controller's list.
void probe_vesa_card() {
  vbe_controller_information controller;
  vbe_mode_information info;
  memory_fill(&controller, 0, sizeof controller);
  if (!vbe_ok(vbe_call(0x4f00, 0, &controller)) || controller.signature != 0x41534556 || controller.version < 0x0102)
    return;
  setup_video.vesa_capabilities = controller.capabilities;
  setup_video.vesa_memory = controller.total_memory;
  setup_video.card_modes[card_vesa] = next_heap_entry();
  // The list ends at 0xffff, or at the end of its segment when a BIOS
  // leaves the end mark out.
  for (uint16_t i = 0; i < 0xfffe; i += 2) {
    const uint16_t number = hw16_far_read16(controller.mode_list_segment, controller.mode_list_offset + i);
    if (number == 0xffff || heap_free() < sizeof(video_mode_entry)) break;
    if (number > 0x1ff || !vesa_mode_information(number, &info)) continue;
    uint16_t depth = 0;
    if ((info.attributes & 0x15) != 0x05) {
      if ((info.attributes & 0x99) != 0x99 || (info.memory_model != 4 && info.memory_model != 6) || info.planes != 1)
        continue;
      depth = info.bits_per_pixel;
    }
    add_heap_entry(card_vesa, {static_cast<uint16_t>(vesa_mode_base + number), info.width, info.height, depth});
  }
}

int set_vesa_mode(const video_mode_entry& entry) {
  vbe_mode_information info;
  uint16_t mode = entry.mode - vesa_mode_base;
  if (!vesa_mode_information(mode, &info)) return -1;
  const bool graphics = info.attributes & 0x10;
  if (graphics) mode |= 0x4000;  // linear frame buffer
  if (!vbe_ok(video_call(0x4f02, mode))) return -1;
  if (!graphics) {
    force_geometry(entry);
    return 0;
  }
  setup_video.graphic_mode = true;
  screen_info_record& s = setup_record.screen_info;
  s.orig_video_isVGA = 0x23;
  s.vesa_attributes = info.attributes;
  s.lfb_linelength = info.bytes_per_line;
  s.lfb_width = info.width;
  s.lfb_height = info.height;
  s.lfb_depth = info.bits_per_pixel;
  s.pages = info.image_pages;
  s.lfb_base = info.frame_buffer;
  memory_copy(&s.red_size, info.colour_fields, 8);
  s.lfb_size = setup_video.vesa_memory;
  if (s.lfb_depth <= 8) {
    uint8_t width = 6;
    if (setup_video.vesa_capabilities & 1) width = high8(video_call(0x4f08, 0x0800).ebx);
    memory_fill(&s.red_size, 0, 8);
    s.red_size = s.green_size = s.blue_size = s.rsvd_size = width;
  }
  const bios_registers pm = video_call(0x4f0a);
  if (vbe_ok(pm)) {
    s.vesapm_seg = pm.es;
    s.vesapm_off = low16(pm.edi);
  }
  return 0;
}

// --- BIOS card ----------------------------------------------------------------

// Sets BIOS mode n; when the BIOS keeps another mode, the old one is set
// again and the answer is false.
bool set_bios_mode(uint8_t n) {
  const uint8_t old = current_bios_mode();
  video_call(n);
  if (current_bios_mode() == n) return true;
  video_call(old);
  return false;
}

// Entry index of all the cards' lists taken in order, and its card;
// null past the last one.
__attribute__((noinline)) const video_mode_entry* entry_at(unsigned index, unsigned* card) {
  for (*card = 0; *card < card_total; ++*card) {
    if (index < setup_video.card_counts[*card]) return &setup_video.card_modes[*card][index];
    index -= setup_video.card_counts[*card];
  }
  return nullptr;
}

bool listed(uint16_t mode) {
  unsigned card;
  for (unsigned i = 0; const video_mode_entry* e = entry_at(i, &card); ++i)
    if (e->mode == mode) return true;
  return false;
}

// Whether the screen shows text: the graphics bit (bit 0) clear in the
// attribute controller's mode control register (0x10) and in the graphics
// controller's miscellaneous register (6), and the CRT controller's
// register 0x0f (cursor location low) reading 0, where a mode set leaves
// the cursor. The attribute controller takes index and data on one port by
// turns: reading the input status register (index port + 6) makes the
// next write an index, written with bit 5 set, which keeps the screen on.
// (The BIOS's next mode set leaves the controller as it wants it.)
bool screen_shows_text() {
  const uint16_t crt = crt_index_port();
  hw_port_in_byte(crt + 6);
  return !((indexed_read(0x3c0, 0x30) | indexed_read(0x3ce, 6)) & 1) && indexed_read(crt, 0x0f) == 0;
}

// Every BIOS mode number from 0x14 on that no card lists yet, while the
// heap holds an entry: the ones the BIOS sets (and reads back) as text
// modes join the list with the BIOS data area's columns and rows. The
// mode of the start is set again at the end. A second scan continues the
// same list, which stays the last thing on the heap.
void probe_bios_card() {
  if (setup_video.adapter == adapter_cga) return;
  if (!setup_video.card_counts[card_bios]) setup_video.card_modes[card_bios] = next_heap_entry();
  const uint8_t start = current_bios_mode();
  for (uint16_t n = 0x14; n < 0x80 && heap_free() >= sizeof(video_mode_entry); ++n) {
    const uint16_t mode = bios_mode_base + n;
    if (listed(mode) || !set_bios_mode(static_cast<uint8_t>(n)) || !screen_shows_text()) continue;
    add_heap_entry(card_bios, {mode, hw16_far_read16(bios_data_segment, bda_columns),
                               static_cast<uint16_t>(hw16_far_read8(bios_data_segment, bda_rows_minus_one) + 1), 0});
  }
  video_call(start);
}

// --- setting a mode -------------------------------------------------------------

int set_card_mode(unsigned card, const video_mode_entry& entry) {
  if (card == card_vga) return set_vga_mode(entry);
  if (card == card_vesa) return set_vesa_mode(entry);
  if (!set_bios_mode(static_cast<uint8_t>(entry.mode - bios_mode_base))) return -1;
  setup_video.restore_wanted = true;
  return 0;
}

// The first entry of the cards, in order, whose position (counted over
// entries with x or y non-zero), mode or (y << 8) + x is number, set by its
// card: its mode, -1 when the card fails, -2 when no entry matches.
int32_t set_listed_mode(uint16_t number) {
  unsigned position = 0, card;
  for (unsigned i = 0; const video_mode_entry* e = entry_at(i, &card); ++i) {
    const bool listed = e->x || e->y;
    if ((listed && position == number) || e->mode == number || (e->y << 8) + e->x == number)
      return set_card_mode(card, *e) < 0 ? -1 : e->mode;
    position += listed;
  }
  return -2;
}

// Sets mode; the mode actually set, or -1 when no card sets it.
int32_t set_mode(uint16_t mode) {
  if (mode == mode_keep) return mode_keep;
  if (mode == mode_normal) mode = mode_80x25;
  if (mode == mode_extended) mode = mode_8_pixel_font;
  const uint16_t number = mode & ~mode_recompute_vertical_end;
  int32_t set = set_listed_mode(number);
  if (set == -2) {
    // The extended ranges: VESA modes 0x200 + n, BIOS modes 0x100 + n.
    const video_mode_entry e = {number, 0, 0, 0};
    set = -1;
    if (number >= vesa_mode_base && number < vesa_mode_base + 0x200)
      set = set_card_mode(card_vesa, e) < 0 ? -1 : number;
    else if (number >= bios_mode_base && number < bios_mode_base + 0x80)
      set = set_card_mode(card_bios, e) < 0 ? -1 : number;
  }
  if (set >= 0 && (mode & mode_recompute_vertical_end)) recompute_vertical_end();
  return set;
}

// --- the menu -----------------------------------------------------------------

const char* card_name(unsigned card) {
  if (card == card_vesa) return "VESA";
  if (card == card_bios) return "BIOS";
  return setup_video.adapter == adapter_vga ? "VGA" : setup_video.adapter == adapter_ega ? "EGA" : "CGA/MDA/HGC";
}

void show_menu() {
  unsigned total = 0, card;
  for (unsigned i = 0; const video_mode_entry* e = entry_at(i, &card); ++i) total += e->x && e->y;
  const unsigned columns = total > 19 ? 3 : 1;
  for (unsigned c = 0; c < columns; ++c) setup_puts("Mode: Resolution:  Type: ");
  setup_putchar('\n');
  char select = '0';
  unsigned shown = 0;
  for (unsigned i = 0; const video_mode_entry* e = entry_at(i, &card); ++i) {
    if (!e->x || !e->y) continue;
    char rest[16];  // "%dx%d" of rows and depth for graphics, "%d" of rows for text
    stub_snprintf(rest, sizeof rest, e->depth ? "%dx%d" : "%d", e->y, e->depth);
    setup_printf("%c %03X %4dx%-7s %-6s", select, e->mode ? e->mode : (e->y << 8) + e->x, e->x, rest, card_name(card));
    if (++shown % columns == 0) setup_putchar('\n');
    select = select == '9' ? 'a' : select == 'z' || select == ' ' ? ' ' : static_cast<char>(select + 1);
  }
  if (shown % columns) setup_putchar('\n');
}

// Up to four letters or digits, echoed, read as a hexadecimal number in
// which letters count from 10 on (so "scan" is a number too); no
// characters give 0x0f04.
uint32_t read_menu_answer() {
  setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
  char typed[4];
  unsigned count = 0;
  for (;;) {
    const char c = static_cast<char>(read_key());
    if (c == '\r') break;
    if (c == '\b' && count) {
      --count;
      setup_puts("\b \b");
    } else if (count < 4 && ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) {
      typed[count++] = c;
      setup_putchar(c);
    }
  }
  setup_putchar('\n');
  if (!count) return mode_keep;
  uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i)
    value = value * 16 + (typed[i] <= '9' ? typed[i] - '0' : (typed[i] | 0x20) - 0x57);
  return value;
}

// The prompt: Enter shows the menu; Space or 30 clock seconds keep the
// mode; anything else rings the bell.
bool menu_wanted() {
  setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  flush_keyboard();
  for (;;) {
    const uint8_t key = read_key_with_timeout();
    if (key == '\r') return true;
    if (key == ' ' || key == 0) return false;
    setup_putchar('\a');
  }
}

uint16_t choose_from_menu() {
  for (;;) {
    show_menu();
    const uint32_t answer = read_menu_answer();
    if (answer != word_scan) return static_cast<uint16_t>(answer);
    probe_bios_card();
  }
}

}  // namespace

void select_video_mode() {
  setup_heap.next = setup_heap_start;
  // The adapter first: the line count stored (and the screen saved) with
  // it is the BIOS's, not the CGA's fixed 25.
  probe_vga_card();
  if (!setup_video.graphic_mode) store_mode_parameters();
  save_screen();
  probe_vesa_card();

  uint16_t mode = setup_record.hdr.vid_mode;
  if (mode == mode_ask) mode = menu_wanted() ? choose_from_menu() : mode_keep;
  int32_t set;
  while ((set = set_mode(mode)) < 0) {
    setup_printf("Undefined video mode number: %x\n", mode);
    mode = choose_from_menu();
  }
  setup_record.hdr.vid_mode = static_cast<uint16_t>(set);
  if (!setup_video.graphic_mode) store_mode_parameters();
  restore_screen();
}
