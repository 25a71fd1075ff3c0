#include "state/content_json.hpp"

#include "support/quoting.hpp"

namespace malven {

bool timestamp_is_writable(const Timestamp& t) {
  const std::int64_t year = t.civil().year;
  return year >= 0 && year <= 9999;
}

Timestamp read_content_timestamp(const json::Value& value) {
  const Timestamp t = json::read_timestamp(value);
  // An offset can move a valid local time across year 0 or 9999; such an
  // instant has no four-digit UTC form and could never be read back.
  if (!timestamp_is_writable(t)) json::fail_at(value, "input is out of range");
  return t;
}

namespace {

// No version holds a NUL: one there marks a damaged or forged record and
// would cut the text short wherever it meets a C string. Refused in update
// metadata as well, since an offered version is copied into the state
// file, which must read back.
std::string read_version_text(const json::Value& value) { return json::read_text_without_nul(value, "version"); }

}  // namespace

json::Object content_metadata_to_json(const ContentMetadata& meta) {
  json::Object o = json::Object::object();
  o["timestamp"] = meta.timestamp.to_rfc3339();
  o["version"] = meta.version;
  o["versions"] = module_list_to_json(meta.versions);
  return o;
}

std::string content_metadata_to_compact(const ContentMetadata& meta) {
  return json::to_compact(content_metadata_to_json(meta));
}

ContentMetadata read_content_metadata(const json::Value& value) {
  ContentMetadata m;
  json::read_record(
      value, "struct ContentMetadata",
      {
          {"timestamp", json::kRequired, [&](const json::Value& v) { m.timestamp = read_content_timestamp(v); }},
          {"version", json::kRequired, [&](const json::Value& v) { m.version = read_version_text(v); }},
          {"versions", json::kOptional, [&](const json::Value& v) { m.versions = read_module_list(v); }},
      });
  return m;
}

ContentMetadata parse_content_metadata(std::string_view text) { return read_content_metadata(json::parse(text)); }

ContentMetadata01 read_content_metadata01(const json::Value& value) {
  ContentMetadata01 m;
  json::read_record(
      value, "struct ContentMetadata01",
      {
          {"timestamp", json::kRequired, [&](const json::Value& v) { m.timestamp = json::read_naive_timestamp(v); }},
          {"version", json::kRequired, [&](const json::Value& v) { m.version = read_version_text(v); }},
      });
  return m;
}

std::string content_metadata_debug(const ContentMetadata& meta) {
  std::string versions = "None";
  if (meta.versions) {
    versions = "Some([";
    for (std::size_t i = 0; i < meta.versions->size(); ++i) {
      if (i > 0) versions += ", ";
      versions += (*meta.versions)[i].debug();
    }
    versions += "])";
  }
  return "ContentMetadata { timestamp: " + meta.timestamp.to_rfc3339() + ", version: " + quote(meta.version) +
         ", versions: " + versions + " }";
}

}  // namespace malven
