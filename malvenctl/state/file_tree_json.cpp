#include "state/file_tree_json.hpp"

namespace malven {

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
                        {"source", json::kOptional, [&](const json::Value& v) { m.source = json::read_string(v); }},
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
                         [&](const json::Value& v) { t.children = json::read_map(v, read_file_metadata); }},
                    });
  return t;
}

}  // namespace malven
