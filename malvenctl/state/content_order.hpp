// Whether the content the OS image offers is newer than what is installed.
//
//   switch (can_upgrade_to(installed, offered)) ...  // less: the offer is newer
//
// Package lists are compared position by position with the package order
// (name, then version); a position where the installed package is older
// makes the offer an upgrade even when an earlier position was newer.
#pragma once

#include <compare>

#include "inspect/content_metadata.hpp"

namespace malven {

// How the installed content orders against the offered one: less (the
// offer is an upgrade), equivalent (the same version), greater (the offer
// is older). Uses both package lists when both records carry one;
// otherwise equal version texts are the same version, and different ones
// are read as comma-separated package lists.
std::weak_ordering can_upgrade_to(const ContentMetadata& installed, const ContentMetadata& offered);

}  // namespace malven
