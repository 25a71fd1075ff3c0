// Which paging mode the image runs in: set by the paging switch, read by
// the page-table builder and the placement code. Initialised data with
// the 4-level values, so the self-move carries them along.
#pragma once

#include <stdint.h>

struct paging_mode_variables {
  uint32_t level5;           // 1 with 5-level paging
  uint32_t top_level_shift;  // 39 (4-level) or 48 (5-level)
  uint32_t pml4_entries;     // entries of a PML4 seen from the top table: 1 or 512
};

extern paging_mode_variables paging_mode;

inline constexpr paging_mode_variables paging_mode_4_level = {0, 39, 1};
inline constexpr paging_mode_variables paging_mode_5_level = {1, 48, 512};
