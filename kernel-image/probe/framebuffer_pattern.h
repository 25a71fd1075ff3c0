// The probe's frame-buffer pattern: asked for by the word "probe.pattern"
// on its command line, the probe fills the linear frame buffer that the
// record's screen_info describes with a pattern that depends only on the
// pixel position and the colour fields, reports it, and halts after its
// report instead of leaving QEMU, so that the runner can take a screendump.
//
// Pixel (x, y) gets the 8-bit intensities red = x & 0xff, green = y & 0xff,
// blue = (x ^ y) & 0xff; a field of n bits holds the intensity's top n bits
// (shifted left when n > 8), at the field's position; reserved bits are 0.
// The pixel's (depth + 7) / 8 bytes are stored little-endian at
// lfb_base + y * lfb_linelength + x * ((depth + 7) / 8). The runner's
// testing/qemu/qemuboot/framebuffer_pattern.py computes the same pixels.
//
// Report keys:
//   pattern=drawn                 the frame buffer was filled
//   pattern=none reason=...       no frame buffer to fill (text mode, no
//                                 direct-colour fields, depth above 32)
#pragma once

#include <stdint.h>

// True when the command line at command_line (mapped, NUL-terminated
// within limit bytes) holds the word exactly.
bool command_line_has_word(const char* command_line, uint64_t limit, const char* word);

// Fills the frame buffer of the record at boot_params when it describes a
// direct-colour linear frame buffer, and reports the outcome.
void draw_framebuffer_pattern(uint64_t boot_params);
