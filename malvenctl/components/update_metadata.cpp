/*
 * Stores a component's ContentMetadata as compact JSON inside an image and reads it back. Both
 * directions build the file name with component_update_data_name, so a file written for a
 * component is found again under the same name. The writer takes the root as a path and opens it
 * itself, while the reader works relative to a Dir the caller already holds. Errors gain context
 * naming the file or the component.
 */
#include "components/update_metadata.hpp"

#include <fmt/format.h>

#include "state/content_json.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/quoting.hpp"

namespace malven::component {

std::string component_update_data_name(const Component& component) { return std::string(component.name()) + ".json"; }

void write_update_metadata(const std::string& sysroot, const Component& component, const ContentMetadata& meta) {
  const std::string name = component_update_data_name(component);
  std::string shown = sysroot;
  // Only the error text uses this path. Both "/image" and "/image/" give
  // "/image/usr/lib/malvend/updates/EFI.json".
  if (shown.empty() || shown.back() != '/') shown += '/';
  shown += std::string(kUpdatesDir) + "/" + name;
  with_context_fn([&] { return fmt::format("Writing {}", quote(shown)); },
                  [&] {
                    const Dir root = Dir::open_root(sysroot);
                    const Dir updates = root.open_dir(kUpdatesDir);
                    const std::string text =
                        with_context("Serializing metadata", [&] { return content_metadata_to_compact(meta); });
                    // The text is complete by now, so a serialization error leaves an existing
                    // file untouched.
                    atomic_write_with_perms(updates, name, text, 0644);
                  });
}

std::optional<ContentMetadata> get_component_update(const Dir& sysroot, const Component& component) {
  const std::string path = std::string(kUpdatesDir) + "/" + component_update_data_name(component);
  return with_context_fn([&] { return fmt::format("Loading update for component {}", component.name()); },
                         [&]() -> std::optional<ContentMetadata> {
                           const std::optional<std::string> text =
                               read_regular_file_optional(sysroot, path, file_rules::kUpdateMetadata);
                           if (!text) return std::nullopt;
                           return with_context_fn([&] { return fmt::format("failed to parse {}", quote(path)); },
                                                  [&] { return parse_content_metadata(*text); });
                         });
}

}  // namespace malven::component
