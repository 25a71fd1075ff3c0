// One version of one component's content: when its producer made it, a
// human-readable version text and, optionally, the packages it was built
// from. The package query produces it; the state records and the update
// metadata files carry it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inspect/package_record.hpp"
#include "support/timestamp.hpp"

namespace malven {

struct ContentMetadata {
  Timestamp timestamp;
  std::string version;
  std::optional<std::vector<Module>> versions;

  bool operator==(const ContentMetadata&) const = default;
};

}  // namespace malven
