// The records of the status report: per installed component what is
// installed, what the OS image offers and whether that is an upgrade; per
// adoptable component what the adoption probe found. The status command
// prints them as text or as pretty JSON:
//
//   {
//     "components": {
//       "EFI": {
//         "installed": {...}, "interrupted": null, "update": {...},
//         "updatable": "upgradable", "adopted-from": null
//       }
//     },
//     "adoptable": {}
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "inspect/content_metadata.hpp"
#include "support/json_write.hpp"

namespace malven {

enum class UpdatableState { NoUpdateAvailable, AtLatestVersion, Upgradable, WouldDowngrade };

// "no-update-available", "at-latest-version", "upgradable", "would-downgrade".
std::string_view updatable_state_text(UpdatableState state);

struct ComponentStatus {
  ContentMetadata installed;
  // The component's pending entry: an update that started and did not finish.
  std::optional<ContentMetadata> interrupted;
  // What the OS image offers.
  std::optional<ContentMetadata> update;
  UpdatableState updatable = UpdatableState::NoUpdateAvailable;
  std::optional<ContentMetadata> adopted_from;

  bool operator==(const ComponentStatus&) const = default;
};

struct Adoptable {
  ContentMetadata version;
  bool confident = false;

  bool operator==(const Adoptable&) const = default;
};

struct Status {
  std::map<std::string, ComponentStatus> components;
  std::map<std::string, Adoptable> adoptable;

  bool operator==(const Status&) const = default;
};

json::Object status_to_json(const Status& status);
// Indented by two blanks per level, no final line feed.
std::string status_to_pretty(const Status& status);

}  // namespace malven
