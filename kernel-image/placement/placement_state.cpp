// The placement layer's variables (see placement_state.h), all
// zero-initialised.
#include "placement_state.h"

immovable_range immovable_ranges[immovable_range_capacity];

placement_variables placement;
