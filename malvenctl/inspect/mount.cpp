/*
 * Asks findmnt about mounts and turns its JSON into records. The steps build on one another:
 * run_findmnt hands the tool's output to parse_findmnt, which goes through read_findmnt to
 * read_filesystem, and that one calls itself for nested mounts. Inspecting a directory handle adds
 * a choice on top: the device number from fstat is matched against the maj_min text of the
 * top-level records.
 */
#include "inspect/mount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/json_read.hpp"

namespace malven::mount {
namespace {

// A second descriptor for the directory, for the tool's working directory.
OwnedFd duplicate(const Dir& dir) {
  // The copy is numbered 3 or higher, so it cannot land on standard input, output or error, and it
  // is closed on exec. The Dir keeps its own descriptor, while the command gets one it can own.
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) throw Error::last_os();
  return OwnedFd(fd);
}

}  // namespace

// A key that is absent leaves its optional member at nullopt, so a record without nested mounts
// has no children value rather than an empty list.
Filesystem read_filesystem(const json::Value& value) {
  Filesystem fs;
  json::read_record(value, "struct Filesystem",
                    {
                        {"source", json::kRequired, [&](const json::Value& v) { fs.source = json::read_string(v); }},
                        {"target", json::kRequired, [&](const json::Value& v) { fs.target = json::read_string(v); }},
                        {"maj:min", json::kRequired, [&](const json::Value& v) { fs.maj_min = json::read_string(v); }},
                        {"fstype", json::kRequired, [&](const json::Value& v) { fs.fstype = json::read_string(v); }},
                        {"options", json::kRequired, [&](const json::Value& v) { fs.options = json::read_string(v); }},
                        {"uuid", json::kOptional, [&](const json::Value& v) { fs.uuid = json::read_string(v); }},
                        {"children", json::kOptional,
                         [&](const json::Value& v) { fs.children = json::read_seq(v, read_filesystem); }},
                    });
  return fs;
}

Findmnt read_findmnt(const json::Value& value) {
  Findmnt out;
  json::read_record(value, "struct Findmnt",
                    {
                        {"filesystems", json::kRequired,
                         [&](const json::Value& v) { out.filesystems = json::read_seq(v, read_filesystem); }},
                    });
  return out;
}

Findmnt parse_findmnt(std::string_view text) { return read_findmnt(json::parse(text)); }

Findmnt run_findmnt(const std::vector<std::string>& args, const Dir* cwd, const std::optional<std::string>& path) {
  Command cmd("findmnt");
  if (cwd) cwd_dir(cmd, duplicate(*cwd));
  cmd.args({"-J", "-v", "--output=SOURCE,TARGET,MAJ:MIN,FSTYPE,OPTIONS,UUID"});
  cmd.args(args);
  if (path) cmd.arg(*path);
  command::log_debug(cmd);
  return parse_findmnt(command::run_get_output(cmd)->read_to_end());
}

Filesystem findmnt_filesystem(const std::vector<std::string>& args, const Dir* cwd, const std::string& path) {
  Findmnt out = run_findmnt(args, cwd, path);
  if (out.filesystems.empty()) throw Error("findmnt returned no data for " + path);
  return std::move(out.filesystems.front());
}

std::string device_number_of(const Dir& dir) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) < 0) throw Error::last_os();
  // This has to be spelled as findmnt spells MAJ:MIN, decimal with a colon, because the two are
  // compared as strings.
  return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
}

Filesystem inspect_filesystem_of_dir(const Dir& dir) {
  return with_context("Inspecting filesystem", [&] {
    const std::string path = ".";
    Findmnt out = run_findmnt({"--mountpoint"}, &dir, path);
    if (out.filesystems.empty()) throw Error("findmnt returned no data for " + path);
    // With mounts stacked on this mount point the first record is the
    // lowest, hidden one; the handle names the one on top (or whichever
    // it was opened on).
    const std::string devno = device_number_of(dir);
    for (Filesystem& fs : out.filesystems) {
      // Only the top level is searched, not children. For a handle on 0:45 and records 252:3 and
      // 0:45, the second record is returned.
      if (fs.maj_min == devno) return std::move(fs);
    }
    // No record matched. front() is valid here because an empty answer was refused above.
    return std::move(out.filesystems.front());
  });
}

}  // namespace malven::mount
