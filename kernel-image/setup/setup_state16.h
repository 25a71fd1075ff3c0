// Every variable of the 16-bit set-up that changes while it runs, and the
// reset that host tests call (the set-up itself starts from its cleared
// zero-initialised data, which is what the reset restores).
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "boot_protocol_header.h"
#include "core_state.h"
#include "cpu_features.h"

// The set-up's own header, as the loader filled it (file offset 0x1f1 of
// the set-up segment; a plain variable in host tests).
extern "C" boot_protocol_header setup_header;

// The record the set-up builds; its linear address goes to the 32-bit entry.
extern boot_parameter_record setup_record;

// The heap: from setup_heap_start to end (offsets in the data segment);
// usable only when the loader set loadflags bit 7.
struct setup_heap_state {
  bool usable;
  uint32_t end;
  uint32_t next;
};
extern setup_heap_state setup_heap;

// The required processor features that are missing, per feature word.
extern uint32_t missing_features[cpu_feature_word_count];

// A mode of a card's list: columns and rows (x, y) of a text mode, or
// pixels and bits per pixel of a graphics mode (depth 0 for text).
struct video_mode_entry {
  uint16_t mode, x, y, depth;
};

// The screen as it was before the mode changed: geometry, cursor and the
// heap offset of a copy of its text (0 when the heap did not hold it).
struct saved_screen {
  uint16_t columns, lines, x, y;
  uint16_t cells;
};

// The video step: the adapter found, the cards' mode lists, the geometry
// a mode forces and the screen saved before the change.
struct setup_video_state {
  uint8_t adapter;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
  bool graphic_mode;
  bool restore_wanted;                   // a text mode was set: put the old text back
  uint16_t forced_columns, forced_rows;  // 0: the BIOS's
  uint16_t vesa_memory;                  // 64 KiB units, from the VBE information
  uint32_t vesa_capabilities;
  const video_mode_entry* card_modes[3];  // the VGA list, the VESA and BIOS lists on the heap
  uint16_t card_counts[3];
  saved_screen saved;
};
extern setup_video_state setup_video;

// Where the zero-initialised data ends and the heap begins.
inline constexpr uint32_t setup_heap_start = 0x5300;

inline void reset_setup_state() {
  reset_core_state();
  setup_record = {};
  setup_heap = {};
  setup_video = {};
  for (uint32_t& word : missing_features) word = 0;
}
