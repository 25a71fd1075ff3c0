// Which file system is mounted at a directory, as findmnt reports it.
//
// The directory is given as a handle: findmnt runs with that directory as
// its working directory and is asked about ".", so the answer is about
// exactly the directory the caller holds, wherever it is mounted.
//
//   mount::Filesystem fs = mount::inspect_filesystem_of_dir(boot);
//   // fs.source "/dev/vda3", fs.fstype "ext4", fs.maj_min "252:3"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/dir.hpp"
#include "support/json_value.hpp"

namespace malven::mount {

// One mount of `findmnt -J -v --output=SOURCE,TARGET,MAJ:MIN,FSTYPE,OPTIONS,UUID`.
struct Filesystem {
  std::string source;   // the mounted device or source (no bracketed root: -v)
  std::string target;   // the mount point as findmnt prints it
  std::string maj_min;  // device number of the file system, "259:2"
  std::string fstype;
  std::string options;  // comma-separated
  std::optional<std::string> uuid;
  std::optional<std::vector<Filesystem>> children;  // when findmnt prints a tree

  bool operator==(const Filesystem&) const = default;
};

struct Findmnt {
  std::vector<Filesystem> filesystems;
};

// Reading findmnt's JSON: unknown keys are skipped, a null in a required
// text is a type error, a record may be an array of its fields.
Filesystem read_filesystem(const json::Value& value);
Findmnt read_findmnt(const json::Value& value);
Findmnt parse_findmnt(std::string_view text);

// findmnt with the columns above, then `args`, then `path` when given; in
// `cwd` when given (the handle stays the caller's). Errors of the tool and
// of the reading come without context.
Findmnt run_findmnt(const std::vector<std::string>& args, const Dir* cwd, const std::optional<std::string>& path);

// The first mount of run_findmnt's answer; an empty answer fails with
// "findmnt returned no data for <path>".
Filesystem findmnt_filesystem(const std::vector<std::string>& args, const Dir* cwd, const std::string& path);

// The file system mounted at the directory `dir` (findmnt --mountpoint .
// in it). Where several mounts are stacked on that mount point, findmnt
// lists the hidden lower ones first; the answer is the one whose device
// number is the directory's own, else the first. Errors carry the context
// "Inspecting filesystem".
Filesystem inspect_filesystem_of_dir(const Dir& dir);

// "major:minor" of the file system that holds the open directory.
std::string device_number_of(const Dir& dir);

}  // namespace malven::mount
