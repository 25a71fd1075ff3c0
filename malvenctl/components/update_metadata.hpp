// The update metadata files of an OS image: one compact ContentMetadata per
// component in usr/lib/malvend/updates, named after the component
// ("EFI.json", "BIOS.json"). Written once when the image is built, read on
// every status, update, adoption and installation.
//
//   component::write_update_metadata("/image", efi, meta);
//   std::optional<ContentMetadata> offered = component::get_component_update(sysroot, efi);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/component.hpp"

namespace malven::component {

// Relative to the image root; it also holds the EFI payload tree "EFI".
inline constexpr std::string_view kUpdatesDir = "usr/lib/malvend/updates";

// The component's name followed by ".json".
std::string component_update_data_name(const Component& component);

// Writes the metadata file (0644, atomically) into the image at sysroot,
// whose updates directory must already exist.
void write_update_metadata(const std::string& sysroot, const Component& component, const ContentMetadata& meta);

// The metadata the image offers for the component; absent when there is no
// file. A broken file fails with "Loading update for component <name>"
// over "failed to parse \"<relative path>\"".
std::optional<ContentMetadata> get_component_update(const Dir& sysroot, const Component& component);

}  // namespace malven::component
