/*
 * Runs findmnt on an open directory, reads its JSON and picks the record that describes that
 * directory. The parser fills two vectors in step, records and device numbers, and the selection
 * relies on equal indexes. The tool starts inside the directory and is asked about ".", so the
 * directory's path is never needed.
 */
#include "inspect/filesystem.hpp"

#include "support/os/command.hpp"
#include "inspect/mount.hpp"
#include "support/json_read.hpp"
#include "support/quoting.hpp"

namespace malven::filesystem {
namespace {

Filesystem read_filesystem(const json::Value& value) {
  Filesystem fs;
  json::read_record(value, "struct Filesystem",
                    {
                        {"source", json::kRequired, [&](const json::Value& v) { fs.source = json::read_string(v); }},
                        {"fstype", json::kRequired, [&](const json::Value& v) { fs.fstype = json::read_string(v); }},
                        {"options", json::kRequired, [&](const json::Value& v) { fs.options = json::read_string(v); }},
                        {"uuid", json::kOptional, [&](const json::Value& v) { fs.uuid = json::read_string(v); }},
                    });
  return fs;
}

// The "maj:min" text of a record object, read beside its fields.
std::string device_number(const json::Value& value) {
  // A record in array form has no keys, so its device number stays empty and can't match a
  // directory.
  if (!value.is_object()) return "";
  for (const auto& m : value.members) {
    if (m.key == "maj:min" && m.value.is_string()) return m.value.text;
  }
  return "";
}

}  // namespace

Findmnt parse_findmnt(std::string_view text) {
  const json::Value doc = json::parse(text);
  Findmnt out;
  json::read_record(doc, "struct Findmnt",
                    {
                        {"filesystems", json::kRequired,
                         [&](const json::Value& v) {
                           out.filesystems = json::read_seq(v, read_filesystem);
                           // Pushes an entry for each record, even an empty one; skipping any
                           // would shift the indexes that inspect_filesystem uses.
                           for (const auto& item : v.items) out.device_numbers.push_back(device_number(item));
                         }},
                    });
  return out;
}

Filesystem inspect_filesystem(const Dir& dir) {
  const std::string path = ".";
  Command cmd("findmnt");
  cmd.args({"-J", "-v", "--output=SOURCE,FSTYPE,OPTIONS,UUID,MAJ:MIN", path});
  cmd.cwd_fd_borrowed(dir.fd());
  return with_context_fn([&] { return "Inspecting filesystem " + quote(path); },
                         [&] {
                           Findmnt out = parse_findmnt(command::run_get_output(cmd)->read_to_end());
                           // Must come before the fallback below, because front() on an empty
                           // vector is undefined.
                           if (out.filesystems.empty()) throw Error("findmnt returned no data");
                           const std::string devno = mount::device_number_of(dir);
                           for (size_t i = 0; i < out.filesystems.size(); ++i) {
                             // With stacked mounts the first record may be a hidden one, so the
                             // directory's own device number decides.
                             if (out.device_numbers[i] == devno) return std::move(out.filesystems[i]);
                           }
                           return std::move(out.filesystems.front());
                         });
}

}  // namespace malven::filesystem
