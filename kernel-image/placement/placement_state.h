// The reset of the placement layer's state (see core/core_state.h for
// how the layers keep their state). Placement keeps no variables of its
// own yet: a variable it needs goes into a placement_state.cpp and is
// reset here.
#pragma once

#include "core_state.h"

// Resets the placement layer's variables and those of the core it uses.
inline void reset_placement_state() { reset_core_state(); }
