// The ostree repository option sysroot.bootloader of the running system's
// repository at /sysroot/ostree/repo: read where adoption and the move to
// a static GRUB configuration need it, set to "none" once malvenctl's
// static GRUB configuration is in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace malven::ostreeutil {

inline constexpr std::string_view kSysrootRepoArgument = "--repo=/sysroot/ostree/repo";

// `ostree config --repo=/sysroot/ostree/repo get sysroot.bootloader`: the
// value without trailing white space; none when ostree reports failure
// (the option is not set, there is no repository). Only a failure to
// start ostree ("Querying ostree sysroot.bootloader") or output that is not
// UTF-8 is an error. Nothing ostree writes is shown.
std::optional<std::string> get_ostree_bootloader();

// What a successful `ostree config get` printed, as get_ostree_bootloader
// answers it: the text without trailing white space, or an error when it
// is not UTF-8.
std::string parse_ostree_bootloader_reply(std::string_view text);

// Fails unless set_ostree_bootloader can work: ostree opens the
// repository (`ostree config get core.repo_version` succeeds) and its
// directory is writable. The failure names the repository and carries
// ostree's own complaint, control characters escaped. Asked before
// anything is written for the static GRUB configuration, which ends by
// setting the option.
void require_repository();

// Sets sysroot.bootloader to "none", with ostree's own output and errors
// shown; a non-zero exit fails with "Failed to set 'sysroot.bootloader'
// to 'none' in ostree repo config".
void set_ostree_bootloader();

}  // namespace malven::ostreeutil
