/*
 * Turns a component name into an object, and finds out what boot loader state could be adopted on
 * the running system. The probe prefers the recorded installation version and falls back to the
 * age of the ostree deployment directory, with "unknown" as the version.
 */
#include "components/component.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "components/bios.hpp"
#include "components/efi.hpp"
#include "inspect/aleph_version.hpp"
#include "state/content_json.hpp"
#include "support/logger.hpp"

namespace malven::component {

namespace {

constexpr std::string_view kLogTarget = "malvend::component";

// The creation time of a directory of the running system; none when its
// metadata cannot be read at all.
std::optional<struct statx> directory_status(const char* path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return std::nullopt;
  return stx;
}

}  // namespace

std::unique_ptr<Component> new_from_name(std::string_view name) {
  if (name == "EFI") return std::make_unique<Efi>();
  if (name == "BIOS") return std::make_unique<Bios>();
  throw Error(fmt::format("No component {}", name));
}

std::optional<Adoptable> query_adopt_state() {
  return with_context("Querying adoptable state", [&]() -> std::optional<Adoptable> {
    if (auto found = tamrok::get_aleph_version()) {
      // The record comes as a pair with the time second, while ContentMetadata takes the time
      // first.
      ContentMetadata meta{found->second, found->first.version, std::nullopt};
      log_trace(kLogTarget, "Adoptable: {}", content_metadata_debug(meta));
      return Adoptable{std::move(meta), true};
    }
    log_trace(kLogTarget, "No Tamrok aleph detected");
    constexpr const char* kDeploy = "/ostree/deploy";
    // Any failure of this first look, not just absence, means nothing to adopt.
    if (!directory_status(kDeploy)) return std::nullopt;
    // Read again: the first look only decided whether there is anything.
    struct statx stx {};
    if (::statx(AT_FDCWD, kDeploy, 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) throw Error::last_os();
    // statx succeeds even on a file system that keeps no creation time; only this mask bit tells
    // whether stx_btime was filled in.
    if (!(stx.stx_mask & STATX_BTIME)) throw Error("creation time is not available for the filesystem");
    const auto born = Timestamp::from_unix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    if (!born) throw Error("creation time is out of range");
    return Adoptable{ContentMetadata{*born, "unknown", std::nullopt}, true};
  });
}

}  // namespace malven::component
