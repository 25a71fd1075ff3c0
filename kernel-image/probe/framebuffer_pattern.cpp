/*
 * Matches whole words on a command line and fills a linear frame buffer with a position-dependent
 * pattern. Drawing takes the type, geometry and colour fields from the record and reports a reason
 * and returns if they are unusable. Only after these checks is the buffer mapped and written, row
 * by row.
 */
#include "framebuffer_pattern.h"

#include "physical_memory.h"
#include "probe_report.h"

namespace {

// screen_info offsets in the record.
constexpr uint64_t si_is_vga = 0x0f, si_width = 0x12, si_height = 0x14, si_depth = 0x16, si_base = 0x18,
                   si_line_length = 0x24, si_colour_fields = 0x26, si_capabilities = 0x36, si_ext_base = 0x3a;
constexpr uint8_t video_type_vesa_lfb = 0x23, video_type_efi = 0x70;
constexpr uint32_t capability_64bit_base = 1u << 1;

struct colour_field {
  uint8_t size, position;
};

// Scales an 8-bit intensity to the field: with 5 bits at position 11, 0xff becomes 0x1f and then
// 0xf800. A field of size 0 adds nothing.
uint64_t field_value(uint32_t intensity, colour_field f) {
  if (f.size == 0) return 0;
  const uint64_t value = f.size <= 8 ? intensity >> (8 - f.size) : uint64_t{intensity} << (f.size - 8);
  return value << f.position;
}

}  // namespace

bool command_line_has_word(const char* line, uint64_t limit, const char* word) {
  uint64_t i = 0;
  while (i < limit && line[i]) {
    while (i < limit && line[i] == ' ') ++i;
    uint64_t k = 0;
    while (i + k < limit && line[i + k] && line[i + k] == word[k]) ++k;
    // The match must stop at a space, the NUL or the limit, so probe.patterns does not count as
    // probe.pattern.
    const bool ends = i + k >= limit || line[i + k] == 0 || line[i + k] == ' ';
    if (word[k] == 0 && ends) return true;
    while (i < limit && line[i] && line[i] != ' ') ++i;
  }
  return false;
}

void draw_framebuffer_pattern(uint64_t bp) {
  const uint8_t type = read_physical<uint8_t>(bp + si_is_vga);
  if (type != video_type_vesa_lfb && type != video_type_efi) {
    report_raw("pattern", "none reason=no-linear-frame-buffer");
    return;
  }
  const uint32_t width = read_physical<uint16_t>(bp + si_width), height = read_physical<uint16_t>(bp + si_height);
  const uint32_t depth = read_physical<uint16_t>(bp + si_depth);
  const uint32_t line_length = read_physical<uint16_t>(bp + si_line_length);
  uint64_t base = read_physical<uint32_t>(bp + si_base);
  if (read_physical<uint32_t>(bp + si_capabilities) & capability_64bit_base)
    base |= uint64_t{read_physical<uint32_t>(bp + si_ext_base)} << 32;
  colour_field red, green, blue;
  red = {read_physical<uint8_t>(bp + si_colour_fields), read_physical<uint8_t>(bp + si_colour_fields + 1)};
  green = {read_physical<uint8_t>(bp + si_colour_fields + 2), read_physical<uint8_t>(bp + si_colour_fields + 3)};
  blue = {read_physical<uint8_t>(bp + si_colour_fields + 4), read_physical<uint8_t>(bp + si_colour_fields + 5)};
  // Rounds up to whole bytes: a depth of 15 takes 2.
  const uint32_t bytes_per_pixel = (depth + 7) / 8;
  if (depth == 0 || depth > 32 || (!red.size && !green.size && !blue.size)) {
    report_raw("pattern", "none reason=no-direct-colour");
    return;
  }
  // A line may be longer than its pixels, and the padding is left untouched; a shorter one would
  // make rows overlap.
  if (base == 0 || width == 0 || height == 0 || line_length < width * bytes_per_pixel) {
    report_raw("pattern", "none reason=bad-geometry");
    return;
  }
  map_or_fail(base, uint64_t{line_length} * height);
  for (uint32_t y = 0; y < height; ++y) {
    volatile uint8_t* row = reinterpret_cast<volatile uint8_t*>(base + uint64_t{y} * line_length);
    for (uint32_t x = 0; x < width; ++x) {
      // The pattern wraps every 256 pixels: at (300, 2) red is 44, green 2 and blue 46.
      const uint64_t pixel = field_value(x & 0xff, red) | field_value(y & 0xff, green) |
                             field_value((x ^ y) & 0xff, blue);
      for (uint32_t b = 0; b < bytes_per_pixel; ++b) row[x * bytes_per_pixel + b] = static_cast<uint8_t>(pixel >> (8 * b));
    }
  }
  report_raw("pattern", "drawn");
}
