/*
 * Turns a Status into a JSON tree and, on request, into indented text. The pretty printer goes
 * through the same tree, in which each component and each adoptable entry is converted by its own
 * helper.
 */
#include "state/status_report.hpp"

#include "state/content_json.hpp"

namespace malven {
namespace {

// Absent metadata becomes an explicit null, so a component object has all five keys whether or not
// an update, an interruption or an adoption is recorded.
json::Object optional_meta(const std::optional<ContentMetadata>& meta) {
  return meta ? content_metadata_to_json(*meta) : json::Object(nullptr);
}

json::Object component_status_to_json(const ComponentStatus& s) {
  json::Object o = json::Object::object();
  o["installed"] = content_metadata_to_json(s.installed);
  o["interrupted"] = optional_meta(s.interrupted);
  o["update"] = optional_meta(s.update);
  o["updatable"] = std::string(updatable_state_text(s.updatable));
  o["adopted-from"] = optional_meta(s.adopted_from);
  return o;
}

json::Object adoptable_to_json(const Adoptable& a) {
  json::Object o = json::Object::object();
  o["version"] = content_metadata_to_json(a.version);
  o["confident"] = a.confident;
  return o;
}

}  // namespace

// The views point at string literals and stay valid for the whole run.
std::string_view updatable_state_text(UpdatableState state) {
  switch (state) {
    case UpdatableState::NoUpdateAvailable: return "no-update-available";
    case UpdatableState::AtLatestVersion: return "at-latest-version";
    case UpdatableState::Upgradable: return "upgradable";
    case UpdatableState::WouldDowngrade: return "would-downgrade";
  }
  // Reached only by a value outside the four enumerators, which then reads as no update.
  return "no-update-available";
}

json::Object status_to_json(const Status& status) {
  json::Object o = json::Object::object();
  o["components"] = json::object_from_map(status.components, component_status_to_json);
  o["adoptable"] = json::object_from_map(status.adoptable, adoptable_to_json);
  return o;
}

std::string status_to_pretty(const Status& status) { return json::to_pretty(status_to_json(status)); }

}  // namespace malven
