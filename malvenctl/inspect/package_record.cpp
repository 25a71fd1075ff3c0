/*
 * Holds package records of name and version: their order, their JSON form and their parsing from
 * text. A comma-separated list is cut into pieces, each piece is read either as a full RPM package
 * text or as plain name-version, and the result is sorted and freed of duplicates. Sorting goes
 * through the comparison defined here, so its rules also fix the order of the parsed lists.
 */
#include "inspect/package_record.hpp"

#include <algorithm>

#include "inspect/version_compare.hpp"
#include "support/json_read.hpp"
#include "support/quoting.hpp"

namespace malven {

// The name decides first, by plain string comparison; versions are compared only between equal
// names, by version rules and not letter by letter.
std::weak_ordering operator<=>(const Module& a, const Module& b) {
  if (int c = a.name.compare(b.name); c != 0) {
    return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return uapi_version::strverscmp(a.rpm_evr, b.rpm_evr);
}

std::string Module::debug() const { return "Module { name: " + quote(name) + ", rpm_evr: " + quote(rpm_evr) + " }"; }

json::Object module_to_json(const Module& module) {
  json::Object o = json::Object::object();
  o["name"] = module.name;
  o["rpm_evr"] = module.rpm_evr;
  return o;
}

Module read_module(const json::Value& value) {
  Module m;
  json::read_record(value, "struct Module",
                    {
                        {"name", json::kRequired,
                         [&](const json::Value& v) { m.name = json::read_text_without_nul(v, "package name"); }},
                        {"rpm_evr", json::kRequired,
                         [&](const json::Value& v) { m.rpm_evr = json::read_text_without_nul(v, "package version"); }},
                    });
  return m;
}

std::optional<std::vector<Module>> read_module_list(const json::Value& value) {
  // null means no list at all and is kept apart from an empty array, which gives an empty vector.
  // module_list_to_json writes the two back the same way.
  if (value.is_null()) return std::nullopt;
  return json::read_seq(value, read_module);
}

json::Object module_list_to_json(const std::optional<std::vector<Module>>& modules) {
  if (!modules) return nullptr;
  json::Object a = json::Object::array();
  for (const auto& m : *modules) a.push_back(module_to_json(m));
  return a;
}

namespace packagesystem {
namespace {

// Without a minus sign the whole text is the name and the version is empty. "grub2-1:2.06-3" gives
// "grub2" and "1:2.06-3".
Module split_at_first_minus(std::string_view text) {
  const size_t minus = text.find('-');
  if (minus == std::string_view::npos) return Module{std::string(text), ""};
  return Module{std::string(text.substr(0, minus)), std::string(text.substr(minus + 1))};
}

constexpr std::string_view kArch = "x86_64";

}  // namespace

// For "grub2-efi-x64-1:2.06-94.x86_64" the architecture goes first, then the last two minus signs
// give release "94" and version "1:2.06". The package "grub2-efi-x64" is cut at its first minus,
// so the result is "grub2" with "1:2.06-94".
Module parse_evr(std::string_view text) {
  if (text.size() >= kArch.size() && text.substr(text.size() - kArch.size()) == kArch) {
    // name-version-release.arch: drop the architecture, then split from the
    // right at the last two minus signs.
    const size_t dot = text.rfind('.');
    if (dot != std::string_view::npos) {
      const std::string_view p = text.substr(0, dot);
      const size_t last = p.rfind('-');
      // With the last minus at index 0, last - 1 would wrap around to npos and rfind would search
      // the whole text again, so that case counts as having no second minus.
      const size_t second =
          last == std::string_view::npos || last == 0 ? std::string_view::npos : p.rfind('-', last - 1);
      // "a-1.x86_64" has only one minus sign left after the cut and falls through to the plain
      // split, giving "a" and "1.x86_64".
      if (last != std::string_view::npos && second != std::string_view::npos) {
        const std::string_view package = p.substr(0, second);
        const std::string_view version = p.substr(second + 1, last - second - 1);
        const std::string_view release = p.substr(last + 1);
        const size_t minus = package.find('-');
        return Module{std::string(package.substr(0, minus)), std::string(version) + "-" + std::string(release)};
      }
    }
    // Not the shape of an RPM package text after all (it can come from a
    // stored version text): read it like any other text.
  }
  return split_at_first_minus(text);
}

std::vector<Module> parse_evr_vec(std::string_view text) {
  std::vector<Module> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // The piece is added before the test for a further comma, so the last one is not lost. Empty
    // text therefore gives one record with empty name and version.
    out.push_back(
        parse_evr(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring equals, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace packagesystem
}  // namespace malven
