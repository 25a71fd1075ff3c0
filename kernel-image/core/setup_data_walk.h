// Walking a loader's setup_data chain, which may loop back on itself.
//
// The walk keeps a marked node, moved ahead to the node it has reached
// after 1, 2, 4, ... steps past the previous mark. Once the chain returns
// to the mark, the steps since it have gone round the whole loop: every
// node the chain reaches has been visited, and in the same order a walk
// without the mark would have met them first. A chain that merely goes on
// is still ended by the walker's own node bound.
#pragma once

#include <stdint.h>

struct setup_data_walk {
  uint64_t mark;
  uint32_t since_mark;
  uint32_t mark_distance;
};

inline setup_data_walk setup_data_walk_from(uint64_t first) { return {first, 0, 1}; }

// Called with the next node after each node visited: true when the chain
// has come back to a node it has passed, so the walk can stop.
inline bool setup_data_walk_came_round(setup_data_walk& walk, uint64_t next) {
  if (next == walk.mark) return true;
  if (++walk.since_mark == walk.mark_distance) {
    walk.mark = next;
    walk.since_mark = 0;
    walk.mark_distance *= 2;
  }
  return false;
}
