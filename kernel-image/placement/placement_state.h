// Every variable of the placement layer that changes while the image
// runs, and its reset (see core/core_state.h for how the layers keep their
// state). placement_state.cpp defines them all.
#pragma once

#include <stdint.h>

#include "acpi_root_pointer.h"
#include "core_state.h"
#include "memory_routines.h"
#include "random_placement.h"

// The SRAT's ranges that cannot be hot-removed (read_immovable_memory_ranges).
extern immovable_range immovable_ranges[immovable_range_capacity];

// What choose_random_placement works with; see random_placement.h.
extern placement_variables placement;

// Resets the placement layer's variables and those of the core it uses.
inline void reset_placement_state() {
  reset_core_state();
  memory_fill(immovable_ranges, 0, sizeof immovable_ranges);
  memory_fill(&placement, 0, sizeof placement);
}
