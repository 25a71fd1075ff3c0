// The installation version record: a small JSON file at the top of the
// physical root, /sysroot/.tamrok-aleph-version.json, that records which
// version of the OS was installed. Its creation (birth) time dates the
// boot loaders that came with the installation.
//
//   if (auto found = tamrok::get_aleph_version()) {
//     auto& [aleph, born] = *found;   // aleph.version, born.to_rfc3339()
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "support/timestamp.hpp"

namespace malven::tamrok {

inline constexpr std::string_view kAlephPath = "/sysroot/.tamrok-aleph-version.json";

struct Aleph {
  std::string version;  // other keys of the file are skipped
  bool operator==(const Aleph&) const = default;
};

// One JSON object with a "version" text without NUL (or a one-element
// array); the JSON reader's errors ("missing field `version` ...",
// "invalid version "1\0", expected a text without NUL ...").
Aleph parse_aleph(std::string_view text);

// The record of the running system and the file's creation time in UTC.
// None when the file cannot even be looked up (absent, or a path that
// cannot be followed). Fails when it cannot be opened ("Opening <path>"),
// read or parsed ("Reading <path>"), and when the file system or kernel
// keeps no creation time ("creation time is not available for the
// filesystem").
std::optional<std::pair<Aleph, Timestamp>> get_aleph_version();

}  // namespace malven::tamrok
