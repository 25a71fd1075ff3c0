#include "inspect/rpm_query.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "support/logger.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven {
namespace {

constexpr std::string_view kTarget = "malvend::ostreeutil";

std::string join_path(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

// True when the directory exists and holds an entry that is not hidden;
// false when it holds none or does not exist. Other failures throw.
bool has_visible_entry(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());  // close-on-exec, as glibc opens it
  if (!dir) {
    if (errno == ENOENT) return false;
    throw Error::last_os();
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) throw Error::os(err);
      return false;
    }
    // "." and ".." begin with a period like every other hidden entry.
    if (e->d_name[0] != '.') {
      ::closedir(dir);
      return true;
    }
  }
}

// Tokens separated by runs of Unicode white space (the text is valid UTF-8).
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const auto d = utf8::decode_one(text.substr(i));
    if (utf8::is_whitespace(d.code_point)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// A build time: decimal seconds since the epoch, as the date parser reads
// them, with its messages.
Timestamp parse_build_time(std::string_view text) {
  if (text.empty()) throw Error("premature end of input");
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative || text[0] == '+') ++i;
  if (i == text.size()) throw Error("premature end of input");
  if (text[i] < '0' || text[i] > '9') throw Error("input contains invalid characters");
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  if (i < text.size()) throw Error("trailing input");
  if (overflow) throw Error("input is out of range");
  auto t = Timestamp::from_unix(negative ? -value : value);
  if (!t) throw Error("input is out of range");
  return *t;
}

}  // namespace

namespace ostreeutil {

Command rpm_cmd(const std::string& sysroot) {
  Command cmd("rpm");
  for (std::string_view candidate : {"usr/lib/sysimage/rpm", "usr/share/rpm"}) {
    const std::string path = join_path(sysroot, candidate);
    if (has_visible_entry(path)) {
      const std::string arg = "--dbpath=" + path;
      log_debug(kTarget, "Using dbpath {}", quote(arg));
      cmd.arg(arg);
      return cmd;
    }
  }
  log_debug(kTarget, "Failed to find dbpath");
  return cmd;
}

}  // namespace ostreeutil

namespace packagesystem {

ContentMetadata rpm_parse_metadata(std::string_view output) {
  if (!utf8::is_valid(output)) throw Error(utf8::error_message(output));
  std::map<std::string, Timestamp> packages;  // byte order of the package texts
  for (std::string_view token : split_whitespace(output)) {
    const size_t comma = token.find(',');
    if (comma == std::string_view::npos) throw Error(fmt::format("Failed to parse: {}", token));
    const std::string_view package = token.substr(0, comma);
    const Timestamp built =
        with_context("Failed to parse rpm buildtime", [&] { return parse_build_time(token.substr(comma + 1)); });
    packages.insert_or_assign(std::string(package), built);
  }
  if (packages.empty()) throw Error("Failed to find any RPM packages matching files in source efidir");

  ContentMetadata meta;
  meta.timestamp = packages.begin()->second;
  std::vector<Module> modules;
  for (const auto& [package, built] : packages) {
    meta.timestamp = std::max(meta.timestamp, built);
    if (!meta.version.empty()) meta.version += ',';
    meta.version += package;
    modules.push_back(parse_evr(package));
  }
  std::sort(modules.begin(), modules.end());
  meta.versions = std::move(modules);
  return meta;
}

}  // namespace packagesystem
}  // namespace malven
