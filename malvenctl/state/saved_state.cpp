/*
 * Turns the saved state into JSON and back, and reads the older layout as well. The parse
 * functions first build a json::Value from the text, then hand it to a record reader, which passes
 * maps and nested records on to further readers. Writing goes the other way, from the record to a
 * json::Object and then to compact text. A caller can test a parsed document with
 * has_saved_state01_shape, read it with the matching reader and turn an old record into the
 * current one with upconvert.
 */
#include "state/saved_state.hpp"

#include "state/file_tree_json.hpp"

namespace malven {
namespace {

// An absent value becomes an explicit null rather than a left-out key. has_saved_state01_shape
// depends on this, since it tells the layouts apart by the presence of such keys.
json::Object optional_meta(const std::optional<ContentMetadata>& meta) {
  return meta ? content_metadata_to_json(*meta) : json::Object(nullptr);
}

InstalledContent01 read_installed_content01(const json::Value& value) {
  InstalledContent01 c;
  json::read_record(value, "struct InstalledContent01",
                    {
                        {"meta", json::kRequired, [&](const json::Value& v) { c.meta = read_content_metadata01(v); }},
                        {"filetree", json::kOptional, [&](const json::Value& v) { c.filetree = read_file_tree(v); }},
                    });
  return c;
}

}  // namespace

json::Object installed_content_to_json(const InstalledContent& content) {
  // Keys come out in the order they are assigned here, and the tests compare the bytes, so moving
  // a line changes the output.
  json::Object o = json::Object::object();
  o["meta"] = content_metadata_to_json(content.meta);
  o["filetree"] = content.filetree ? file_tree_to_json(*content.filetree) : json::Object(nullptr);
  o["adopted-from"] = optional_meta(content.adopted_from);
  return o;
}

json::Object saved_state_to_json(const SavedState& state) {
  json::Object o = json::Object::object();
  o["installed"] = json::object_from_map(state.installed, installed_content_to_json);
  // An absent map is written as null and an empty one as {}, so the two stay distinct after a
  // round trip.
  o["pending"] =
      state.pending ? json::object_from_map(*state.pending, content_metadata_to_json) : json::Object(nullptr);
  o["static-configs"] = optional_meta(state.static_configs);
  return o;
}

std::string saved_state_to_compact(const SavedState& state) { return json::to_compact(saved_state_to_json(state)); }

InstalledContent read_installed_content(const json::Value& value) {
  InstalledContent c;
  // Each callback stores its part into c by reference. A missing "meta" is an error, while a
  // missing optional key leaves its member empty.
  json::read_record(
      value, "struct InstalledContent",
      {
          {"meta", json::kRequired, [&](const json::Value& v) { c.meta = read_content_metadata(v); }},
          {"filetree", json::kOptional, [&](const json::Value& v) { c.filetree = read_file_tree(v); }},
          {"adopted-from", json::kOptional, [&](const json::Value& v) { c.adopted_from = read_content_metadata(v); }},
      });
  return c;
}

SavedState read_saved_state(const json::Value& value) {
  SavedState s;
  json::read_record(value, "struct SavedState",
                    {
                        {"installed", json::kRequired,
                         [&](const json::Value& v) { s.installed = json::read_map(v, read_installed_content); }},
                        {"pending", json::kOptional,
                         [&](const json::Value& v) { s.pending = json::read_map(v, read_content_metadata); }},
                        {"static-configs", json::kOptional,
                         [&](const json::Value& v) { s.static_configs = read_content_metadata(v); }},
                    },
                    json::UnknownKeys::Refuse);
  return s;
}

// "static-configs" is not listed and unknown keys are refused, so text from
// saved_state_to_compact, which holds that key even when null, fails here.
SavedState01 read_saved_state01(const json::Value& value) {
  SavedState01 s;
  json::read_record(value, "struct SavedState01",
                    {
                        {"installed", json::kRequired,
                         [&](const json::Value& v) { s.installed = json::read_map(v, read_installed_content01); }},
                        {"pending", json::kOptional,
                         [&](const json::Value& v) { s.pending = json::read_map(v, read_content_metadata01); }},
                    },
                    json::UnknownKeys::Refuse);
  return s;
}

SavedState parse_saved_state(std::string_view text) { return read_saved_state(json::parse(text)); }

SavedState01 parse_saved_state01(std::string_view text) { return read_saved_state01(json::parse(text)); }

namespace {

// Only the key counts: a member whose value is null is still present.
bool has_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return false;
  for (const json::Member& m : value.members)
    if (m.key == key) return true;
  return false;
}

}  // namespace

// Judges by keys alone and leaves wrong types to the readers. {"installed":{}} gives true; with
// "static-configs":null added it gives false.
bool has_saved_state01_shape(const json::Value& document) {
  if (!document.is_object() || has_member(document, "static-configs")) return false;
  for (const json::Member& top : document.members) {
    // A null "pending" has no entries to inspect.
    if (!top.value.is_object()) continue;
    for (const json::Member& entry : top.value.members) {
      if (top.key == "installed") {
        if (has_member(entry.value, "adopted-from")) return false;
        if (entry.value.is_object())
          for (const json::Member& field : entry.value.members)
            if (field.key == "meta" && has_member(field.value, "versions")) return false;
      } else if (top.key == "pending" && has_member(entry.value, "versions")) {
        return false;
      }
    }
  }
  return true;
}

// Consumes the old record: versions and file trees are moved out, so it must not be used
// afterwards. What the old layout lacks, adopted_from and static_configs, stays empty.
SavedState SavedState01::upconvert() && {
  SavedState out;
  for (auto& [name, old] : installed) {
    InstalledContent c;
    c.meta = ContentMetadata{old.meta.timestamp, std::move(old.meta.version), std::nullopt};
    c.filetree = std::move(old.filetree);
    out.installed.emplace(name, std::move(c));
  }
  // Pending entries of the old layout are not carried over.
  return out;
}

}  // namespace malven
