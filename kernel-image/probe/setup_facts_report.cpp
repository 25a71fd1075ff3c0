/*
 * Prints the screen, memory, keyboard, IST and disk fields of the boot record, each read at a
 * fixed offset from bp. Single numbers go straight to the report functions; values with several
 * parts are joined in a value_text and passed on as raw text. Nothing is mapped here, so the
 * record must be mapped before report_setup_facts is called. The order of the calls is the order
 * of the lines in the report.
 */
#include "setup_facts_report.h"

#include "physical_memory.h"
#include "probe_report.h"

namespace {

// Record offsets, written out here as the probe's independent reading.
constexpr uint64_t bp_orig_x = 0x00, bp_orig_y = 0x01, bp_ext_mem_k = 0x02, bp_orig_video_mode = 0x06,
                   bp_orig_video_cols = 0x07, bp_screen_flags = 0x08, bp_orig_video_lines = 0x0e,
                   bp_orig_video_isvga = 0x0f, bp_orig_video_points = 0x10, bp_lfb_width = 0x12, bp_lfb_height = 0x14,
                   bp_lfb_depth = 0x16, bp_lfb_base = 0x18, bp_lfb_size = 0x1c, bp_lfb_linelength = 0x24, bp_colour_fields = 0x26, bp_vesapm_seg = 0x2e, bp_vesapm_off = 0x30,
                   bp_pages = 0x32, bp_vesa_attributes = 0x34, bp_capabilities = 0x36, bp_ext_lfb_base = 0x3a,
                   bp_ist_info = 0x60, bp_alt_mem_k = 0x1e0, bp_eddbuf_entries = 0x1e9,
                   bp_edd_mbr_sig_buf_entries = 0x1ea, bp_kbd_status = 0x1eb, bp_vid_mode = 0x1fa,
                   bp_edd_mbr_sig_buffer = 0x290, bp_eddbuf = 0xd00;
// The 82-byte stride puts fields at unaligned addresses, which read_physical copes with by copying
// bytes.
constexpr uint64_t edd_record_size = 82, edd_parameters = 8;

// A value line built from several numbers.
class value_text {
 public:
  // Each call returns the object, so parts chain in output order; hex(0xab, 8) appends 0x000000ab.
  value_text& hex(uint64_t v, int min_digits = 1) { return number(v, 16, min_digits, true); }
  value_text& decimal(uint64_t v) { return number(v, 10, 1, false); }
  value_text& comma() {
    put(',');
    return *this;
  }
  // The pointer leads into the object's own buffer, so with a temporary it is valid only until the
  // end of the full expression; the callers pass it to report_raw within that expression.
  const char* text() {
    buffer_[length_] = 0;
    return buffer_;
  }

 private:
  // Digits are produced lowest first and written back reversed. A 64-bit value needs at most 20
  // decimal digits, so 24 suffice.
  value_text& number(uint64_t v, unsigned base, int min_digits, bool prefix) {
    if (prefix) {
      put('0');
      put('x');
    }
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 24);
    while (n < min_digits && n < 24) digits[n++] = '0';
    while (n) put(digits[--n]);
    return *this;
  }
  void put(char c) {
    // Characters past 95 are dropped, which keeps the last byte for the NUL that text() writes.
    if (length_ < sizeof buffer_ - 1) buffer_[length_++] = c;
  }
  char buffer_[96];
  unsigned length_ = 0;
};

// T sets how many bytes are read and must be named by the caller, since the arguments cannot
// supply it.
template <typename T>
T field(uint64_t boot_params, uint64_t offset) {
  return read_physical<T>(boot_params + offset);
}

}  // namespace

void report_setup_facts(uint64_t bp) {
  report_hex("vid_mode", field<uint16_t>(bp, bp_vid_mode));
  report_hex("screen_mode", field<uint8_t>(bp, bp_orig_video_mode));
  report_decimal("screen_cols", field<uint8_t>(bp, bp_orig_video_cols));
  report_decimal("screen_lines", field<uint8_t>(bp, bp_orig_video_lines));
  report_decimal("screen_points", field<uint16_t>(bp, bp_orig_video_points));
  report_hex("screen_isVGA", field<uint8_t>(bp, bp_orig_video_isvga));
  report_raw("screen_cursor",
             value_text().decimal(field<uint8_t>(bp, bp_orig_x)).comma().decimal(field<uint8_t>(bp, bp_orig_y)).text());
  report_decimal("screen_no_cursor", field<uint8_t>(bp, bp_screen_flags) & 1);
  report_raw("screen_lfb", value_text()
                               .decimal(field<uint16_t>(bp, bp_lfb_width))
                               .comma()
                               .decimal(field<uint16_t>(bp, bp_lfb_height))
                               .comma()
                               .decimal(field<uint16_t>(bp, bp_lfb_depth))
                               .comma()
                               .decimal(field<uint16_t>(bp, bp_lfb_linelength))
                               .text());
  report_hex("screen_lfb_base", field<uint32_t>(bp, bp_lfb_base));
  report_decimal("screen_lfb_size", field<uint32_t>(bp, bp_lfb_size));
  value_text colours;
  for (int i = 0; i < 8; ++i) {
    if (i) colours.comma();
    colours.decimal(field<uint8_t>(bp, bp_colour_fields + i));
  }
  report_raw("screen_colours", colours.text());
  report_raw("screen_vesa", value_text()
                                .decimal(field<uint16_t>(bp, bp_pages))
                                .comma()
                                .hex(field<uint16_t>(bp, bp_vesa_attributes))
                                .comma()
                                .hex(field<uint16_t>(bp, bp_vesapm_seg))
                                .comma()
                                .hex(field<uint16_t>(bp, bp_vesapm_off))
                                .text());
  report_hex("screen_capabilities", field<uint32_t>(bp, bp_capabilities));
  report_hex("screen_ext_lfb_base", field<uint32_t>(bp, bp_ext_lfb_base));
  report_decimal("alt_mem_k", field<uint32_t>(bp, bp_alt_mem_k));
  report_decimal("ext_mem_k", field<uint16_t>(bp, bp_ext_mem_k));
  report_hex("kbd_status", field<uint8_t>(bp, bp_kbd_status));
  value_text ist;
  for (int i = 0; i < 4; ++i) {
    if (i) ist.comma();
    ist.hex(field<uint32_t>(bp, bp_ist_info + 4 * i));
  }
  report_raw("ist_info", ist.text());

  const unsigned records = field<uint8_t>(bp, bp_eddbuf_entries);
  report_decimal("eddbuf_entries", records);
  // The count is reported as found, but the loop stops at six records, which end at 0xd00 + 6 * 82
  // = 0xeec. A count of 9 thus prints eddbuf_entries=9 and six edd lines.
  for (unsigned i = 0; i < records && i < 6; ++i) {
    const uint64_t r = bp + bp_eddbuf + i * edd_record_size;
    // Sector count and sector size lie 16 and 24 bytes into the parameters, so at 24 and 32 in the
    // record; the second record's sector count is at 0xd52 + 24 = 0xd6a.
    report_raw("edd", value_text()
                          .hex(read_physical<uint8_t>(r))
                          .comma()
                          .hex(read_physical<uint8_t>(r + 1))
                          .comma()
                          .decimal(read_physical<uint64_t>(r + edd_parameters + 16))
                          .comma()
                          .decimal(read_physical<uint16_t>(r + edd_parameters + 24))
                          .text());
  }
  report_decimal("edd_mbr_sig_buf_entries", field<uint8_t>(bp, bp_edd_mbr_sig_buf_entries));
  // All 16 slots are looked at whatever the entry count says, and empty ones are skipped without
  // shifting the numbers: 0x12345678 in slot 1 prints as 0x81,0x12345678.
  for (unsigned drive = 0; drive < 16; ++drive) {
    const uint32_t signature = field<uint32_t>(bp, bp_edd_mbr_sig_buffer + 4 * drive);
    if (signature) report_raw("edd_mbr_sig", value_text().hex(0x80 + drive).comma().hex(signature, 8).text());
  }
}
