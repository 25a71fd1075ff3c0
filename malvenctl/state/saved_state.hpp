// What the state file remembers: the content installed for each component,
// updates started and not yet finished, and the version of the static GRUB
// configuration; and the layout earlier releases wrote, read and converted.
//
//   {"installed":{"EFI":{"meta":{...},"filetree":{...},"adopted-from":null}},
//    "pending":null,"static-configs":null}
//
// Only the top level refuses keys it does not know; every record inside
// skips them. Loading, locking and writing the file are in state_file.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "inspect/content_metadata.hpp"
#include "support/os/dir.hpp"
#include "state/content_json.hpp"
#include "state/file_tree.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace malven {

class StateLockGuard;

struct InstalledContent {
  ContentMetadata meta;
  std::optional<FileTree> filetree;
  // Set when the component was adopted: the version the adoption probe saw.
  std::optional<ContentMetadata> adopted_from;

  bool operator==(const InstalledContent&) const = default;
};

struct SavedState {
  // Component name ("EFI", "BIOS") -> what is installed.
  std::map<std::string, InstalledContent> installed;
  // Component name -> the version whose installation started and has not
  // been recorded as finished.
  std::optional<std::map<std::string, ContentMetadata>> pending;
  std::optional<ContentMetadata> static_configs;

  // The state of the root at `root` (every caller passes "/"); none when
  // it has no state file. Defined in state_file.cpp.
  static std::optional<SavedState> load_from_disk(const std::string& root);
  // Takes the state lock of the root, waiting as long as another process
  // holds it. Defined in state_file.cpp.
  static StateLockGuard acquire_write_lock(Dir root);

  bool operator==(const SavedState&) const = default;
};

// The layout earlier releases wrote (read only, never written).
struct InstalledContent01 {
  ContentMetadata01 meta;
  std::optional<FileTree> filetree;

  bool operator==(const InstalledContent01&) const = default;
};

struct SavedState01 {
  std::map<std::string, InstalledContent01> installed;
  std::optional<std::map<std::string, ContentMetadata01>> pending;

  // The current record: every installed entry with its timestamp taken as
  // UTC, no package list and the same file tree; pending entries dropped.
  SavedState upconvert() &&;

  bool operator==(const SavedState01&) const = default;
};

json::Object installed_content_to_json(const InstalledContent& content);
json::Object saved_state_to_json(const SavedState& state);
// The state file's bytes: compact JSON, no final line feed.
std::string saved_state_to_compact(const SavedState& state);

InstalledContent read_installed_content(const json::Value& value);
SavedState read_saved_state(const json::Value& value);
SavedState01 read_saved_state01(const json::Value& value);

// Parse the whole text of a state file in one layout; JSON errors as the
// reader gives them.
SavedState parse_saved_state(std::string_view text);
SavedState01 parse_saved_state01(std::string_view text);

// True when the document could only have been written in the layout of
// earlier releases: an object whose top level, entries and metadata hold
// none of the keys the current layout always writes ("static-configs",
// "adopted-from", "versions").
bool has_saved_state01_shape(const json::Value& document);

}  // namespace malven
