// Walking a loader's setup_data chain, which may loop back on itself or go
// on without end. Every walk of the chain in the image goes through this
// walker, so that no chain a loader hands over can hang the boot:
//
//   for (setup_data_walk walk = setup_data_walk_from(first); walk.node;) {
//     const setup_data header = <read the header at walk.node>;
//     ...
//     setup_data_walk_step(walk, header.next);
//   }
//
// The walk keeps a marked node, moved ahead to the node it has reached
// after 1, 2, 4, ... steps past the previous mark. Once the chain returns
// to the mark, the steps since it have gone round the whole loop: every
// node the chain reaches has been visited, and in the same order a walk
// without the mark would have met them first. A chain that merely goes on
// is ended after setup_data_node_limit nodes.
#pragma once

#include <stdint.h>

inline constexpr uint32_t setup_data_node_limit = 4096;

struct setup_data_walk {
  uint64_t node;  // the node to visit next; 0 once the walk is over
  uint64_t mark;
  uint32_t since_mark;
  uint32_t mark_distance;
  uint32_t visited;
};

inline setup_data_walk setup_data_walk_from(uint64_t first) { return {first, first, 0, 1, 0}; }

// Moves on from the node just visited to next (its header's next field).
// The walk is over at the chain's end, when the chain comes back to a node
// it has passed, or after setup_data_node_limit nodes.
inline void setup_data_walk_step(setup_data_walk& walk, uint64_t next) {
  if (++walk.visited >= setup_data_node_limit || next == walk.mark) {
    walk.node = 0;
    return;
  }
  if (++walk.since_mark == walk.mark_distance) {
    walk.mark = next;
    walk.since_mark = 0;
    walk.mark_distance *= 2;
  }
  walk.node = next;
}
