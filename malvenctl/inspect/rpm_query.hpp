// The package query: which RPM packages of a root file system own the
// boot-loader files, and when they were built.
//
//   Command cmd = ostreeutil::rpm_cmd(sysroot);
//   cmd.args({"-q", "--queryformat", "%{nevra},%{buildtime} ", "-f", file...});
//   ContentMetadata meta = packagesystem::rpm_parse_metadata(output);
#pragma once

#include <string>
#include <string_view>

#include "inspect/content_metadata.hpp"
#include "support/os/process_command.hpp"

namespace malven {
namespace ostreeutil {

// The "rpm" command with the database of `sysroot`: the first of
// usr/lib/sysimage/rpm and usr/share/rpm below it that holds an entry not
// beginning with a period, given as one argument "--dbpath=<path>"; no
// database argument when neither does. Fails only when a candidate exists
// but cannot be read.
Command rpm_cmd(const std::string& sysroot);

}  // namespace ostreeutil

namespace packagesystem {

// The content made of the query's output: blank-separated tokens
// "<name-epoch:version-release.arch>,<build time>". The timestamp is the
// latest build time, the version text all package texts in byte order
// joined by commas (each once), the package list their records in order.
ContentMetadata rpm_parse_metadata(std::string_view output);

}  // namespace packagesystem
}  // namespace malven
