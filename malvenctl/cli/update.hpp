// Bringing installed components up to what the OS image offers, and taking
// over boot loaders installed by other means. Each component is changed
// under the state lock, with the state written before (a pending entry)
// and after (the new installed entry), so an interruption leaves a pending
// entry that status reports and the next update finishes.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/command_sets.hpp"
#include "components/component.hpp"

namespace malven::cli {

struct UpdateResult {
  ContentMetadata previous;
  ContentMetadata updated;
  // The version of an earlier update of this component that was left
  // pending.
  std::optional<ContentMetadata> interrupted;
};

// Updates one installed component; none when there was nothing to do
// (also when another client did it meanwhile).
std::optional<UpdateResult> update(const std::string& name, const RootContext& context);

// Adopts one component; the offered metadata when adopted, none when the
// component declined.
std::optional<ContentMetadata> adopt_and_update(const std::string& name, const RootContext& context,
                                                bool with_static_config);

// The update verb.
void client_run_update(std::span<const std::string> args);
// The adopt-and-update verb.
void client_run_adopt_and_update(const AdoptAndUpdateOpts& opts, std::span<const std::string> args);

}  // namespace malven::cli
