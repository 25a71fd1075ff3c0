/*
 * Orders two content records by scanning their package lists for a position that makes the offer
 * newer, and falls back to list length and then to any greater position seen.
 */
#include "state/content_order.hpp"

#include <algorithm>
#include <vector>

namespace malven {
namespace {

std::weak_ordering compare_lists(const std::vector<Module>& installed, const std::vector<Module>& offered) {
  const std::size_t n = std::min(installed.size(), offered.size());
  bool some_greater = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = installed[i] <=> offered[i];
    if (c < 0) return std::weak_ordering::less;
    // Only remembered, since a later position may still return less: a-1.1,b-2.0 against
    // a-1.0,b-2.1 is decided at b.
    if (c > 0) some_greater = true;
  }
  if (installed.size() < offered.size()) return std::weak_ordering::less;
  if (installed.size() > offered.size()) return std::weak_ordering::greater;
  return some_greater ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace

std::weak_ordering can_upgrade_to(const ContentMetadata& installed, const ContentMetadata& offered) {
  if (installed.versions && offered.versions) return compare_lists(*installed.versions, *offered.versions);
  if (installed.version == offered.version) return std::weak_ordering::equivalent;
  return compare_lists(packagesystem::parse_evr_vec(installed.version), packagesystem::parse_evr_vec(offered.version));
}

}  // namespace malven
