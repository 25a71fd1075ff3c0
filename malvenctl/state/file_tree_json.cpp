/*
 * Converts file trees to JSON objects and back. Writing nests each child's metadata under its path
 * and does not check the paths. Reading fills a local record through callbacks and returns it only
 * once the whole value has been accepted, so a failed read hands back no half-filled tree. Keys
 * and sources pass the same path check, while size and digest are taken without comparing them to
 * a file.
 */
#include "state/file_tree_json.hpp"

#include <fmt/format.h>

#include "support/quoting.hpp"

namespace malven {
namespace {

// A recorded path is joined to a directory and then written or removed,
// and a recorded source names a file of the payload: either must stay
// below its directory. Relative, "/" between non-empty components, none
// of them "." or "..", no NUL.
bool is_path_below_tree(std::string_view path) {
  bool sound = !path.empty() && path.front() != '/' && path.find('\0') == std::string_view::npos;
  // The bound is <= so that a trailing slash still yields an empty last component: for "a/" the
  // second round starts at 2, the length, and refuses the path. "a/b" passes, "a/../b" stops at
  // its second component. After the last component `at` is the length plus one, which ends the
  // loop.
  for (std::size_t at = 0; sound && at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    sound = !component.empty() && component != "." && component != "..";
    at = end + 1;
  }
  return sound;
}

void refuse_unsafe_path(const json::Member& member) {
  if (!is_path_below_tree(member.key))
    throw json::error_at(member.key_end, fmt::format("invalid file-tree path {}, expected a relative path below the tree",
                                                     quote(member.key)));
}

std::string read_source(const json::Value& value) {
  std::string source = json::read_string(value);
  if (!is_path_below_tree(source))
    json::fail_at(value,
                  fmt::format("invalid file-tree source {}, expected a relative path below the payload", quote(source)));
  return source;
}

}  // namespace

json::Object file_metadata_to_json(const FileMetadata& meta) {
  json::Object o = json::Object::object();
  o["source"] = meta.source ? json::Object(*meta.source) : json::Object(nullptr);
  o["size"] = meta.size;
  o["sha512"] = meta.sha512;
  return o;
}

json::Object file_tree_to_json(const FileTree& tree) {
  json::Object o = json::Object::object();
  o["children"] = json::object_from_map(tree.children, file_metadata_to_json);
  return o;
}

FileMetadata read_file_metadata(const json::Value& value) {
  FileMetadata m;
  json::read_record(value, "struct FileMetadata",
                    {
                        {"source", json::kOptional, [&](const json::Value& v) { m.source = read_source(v); }},
                        {"size", json::kRequired, [&](const json::Value& v) { m.size = json::read_u64(v); }},
                        {"sha512", json::kRequired, [&](const json::Value& v) { m.sha512 = json::read_string(v); }},
                    });
  return m;
}

FileTree read_file_tree(const json::Value& value) {
  FileTree t;
  json::read_record(value, "struct FileTree",
                    {
                        {"children", json::kRequired,
                         [&](const json::Value& v) {
                           t.children = json::read_map(v, read_file_metadata);
                           // The check runs over the parsed members, not the map, because only
                           // they carry the position that the error reports.
                           for (const json::Member& m : v.members) refuse_unsafe_path(m);
                         }},
                    });
  return t;
}

}  // namespace malven
