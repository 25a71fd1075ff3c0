// Package records: one RPM package of a boot-loader component's content,
// as its base name and version-release ("grub2", "2.06-94").
//
// Ordered by name (byte by byte), then by version with
// uapi_version::strverscmp; equal only when both texts are identical, so
// "1.07" and "1.7" order equal yet are not duplicates.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.hpp"
#include "support/json_write.hpp"

namespace malven {

struct Module {
  std::string name;
  std::string rpm_evr;

  friend std::weak_ordering operator<=>(const Module& a, const Module& b);
  friend bool operator==(const Module& a, const Module& b) { return a.name == b.name && a.rpm_evr == b.rpm_evr; }

  // Module { name: "grub2", rpm_evr: "2.06-94" }
  std::string debug() const;
};

// {"name": ..., "rpm_evr": ...}
json::Object module_to_json(const Module& module);
// An object with both keys (other keys skipped) or a two-element array.
Module read_module(const json::Value& value);
// A list of package records: absent (null) or an array of Module.
std::optional<std::vector<Module>> read_module_list(const json::Value& value);
json::Object module_list_to_json(const std::optional<std::vector<Module>>& modules);

namespace packagesystem {

// The record of one package text: "shim-x64-15.8-3.x86_64" gives shim and
// 15.8-3 (for texts ending in x86_64 the architecture is dropped and the
// name cut at its first minus sign); any other text is split at its first
// minus sign ("grub2-2.12-28": grub2 and 2.12-28) or, without one, is all
// name with an empty version. A text ending in x86_64 without the period
// and two minus signs it should have is treated like any other text.
Module parse_evr(std::string_view text);

// The records of comma-separated package texts (every piece counts, an
// empty one too), sorted, with exact duplicates next to each other removed.
std::vector<Module> parse_evr_vec(std::string_view text);

}  // namespace packagesystem
}  // namespace malven
