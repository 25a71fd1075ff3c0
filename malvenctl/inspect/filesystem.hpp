// The UUID and type of the file system that holds an open directory, for
// the static GRUB configuration's UUID file.
//
//   filesystem::Filesystem fs = filesystem::inspect_filesystem(boot);
//   if (!fs.uuid) ... "Failed to find UUID for boot"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/dir.hpp"
#include "support/json_value.hpp"

namespace malven::filesystem {

// One record of `findmnt -J -v --output=SOURCE,FSTYPE,OPTIONS,UUID,MAJ:MIN .`.
struct Filesystem {
  std::string source;
  std::string fstype;
  std::string options;
  std::optional<std::string> uuid;  // absent when findmnt prints null
  bool operator==(const Filesystem&) const = default;
};

struct Findmnt {
  std::vector<Filesystem> filesystems;
  // The MAJ:MIN column of each record (empty where it is missing), kept
  // beside the records to tell stacked mounts apart.
  std::vector<std::string> device_numbers;
};

// Reading findmnt's JSON: unknown keys are skipped, a record may be an
// array of its four fields; errors are the JSON reader's.
Findmnt parse_findmnt(std::string_view text);

// The file system of the directory, from findmnt run inside it (the
// handle is lent to the tool, not duplicated, and stays open). Where
// mounts are stacked, findmnt lists the hidden ones first: the answer is
// the record whose device number is the directory's own, else the first.
// Errors carry the context `Inspecting filesystem "."`; an empty answer is
// "findmnt returned no data".
Filesystem inspect_filesystem(const Dir& dir);

}  // namespace malven::filesystem
