// The one walker of a loader's setup_data chain, over chains given as
// lists of next links: every node the chain reaches is visited, first
// visits come in chain order, and the walk ends on chains that loop (after
// a number of steps proportional to the nodes reached) and on chains that
// merely go on (after the node limit).
#include "setup_data_walk.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Node i sits at address (i + 1) * 0x40; next[i] is the index of the node
// after it, or -1 for the end.
uint64_t address_of(long index) { return index < 0 ? 0 : static_cast<uint64_t>(index + 1) * 0x40; }

struct walk_result {
  std::vector<long> first_visits;  // each node the first time it is visited
  unsigned visits = 0;
};

walk_result walk(const std::vector<long>& next) {
  walk_result r;
  std::set<long> seen;
  for (setup_data_walk w = setup_data_walk_from(next.empty() ? 0 : address_of(0)); w.node;) {
    const long index = static_cast<long>(w.node / 0x40) - 1;
    ++r.visits;
    if (seen.insert(index).second) r.first_visits.push_back(index);
    setup_data_walk_step(w, address_of(next[index]));
  }
  return r;
}

// tail nodes, then a loop of loop nodes back to the node after the tail
// (loop 0: the chain ends after the tail).
std::vector<long> chain(long tail, long loop) {
  std::vector<long> next;
  const long count = tail + loop;
  for (long i = 0; i < count; ++i) next.push_back(i + 1 < count ? i + 1 : (loop ? tail : -1));
  return next;
}

TEST(SetupDataWalk, VisitsEveryReachedNodeInChainOrderAndEndsOnLoops) {
  const struct {
    long tail, loop;
  } cases[] = {{0, 0}, {1, 0}, {7, 0}, {0, 1}, {1, 1}, {0, 2}, {0, 5}, {3, 9},
               {9, 3}, {2, 31}, {40, 7}, {100, 1000}, {1000, 100}, {0, 2047}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tail " << c.tail << ", loop " << c.loop);
    const walk_result r = walk(chain(c.tail, c.loop));
    std::vector<long> expected;
    for (long i = 0; i < c.tail + c.loop; ++i) expected.push_back(i);
    EXPECT_EQ(r.first_visits, expected);
    // The mark is at most twice the nodes reached behind, and the walk
    // comes round once the loop fits between the mark and the walk.
    EXPECT_LE(r.visits, 4 * static_cast<unsigned>(c.tail + c.loop) + 2);
  }
}

TEST(SetupDataWalk, AChainThatGoesOnEndsAtTheNodeLimit) {
  for (long count : {long{setup_data_node_limit} - 1, long{setup_data_node_limit}, long{setup_data_node_limit} + 1,
                     3 * long{setup_data_node_limit}}) {
    SCOPED_TRACE(count);
    const walk_result r = walk(chain(count, 0));
    EXPECT_EQ(r.visits, std::min<unsigned>(count, setup_data_node_limit));
    EXPECT_EQ(r.first_visits.size(), r.visits);
  }
  // A loop too long to come round within the limit ends there too.
  const walk_result r = walk(chain(10, 5000));
  EXPECT_EQ(r.visits, setup_data_node_limit);
}

}  // namespace
