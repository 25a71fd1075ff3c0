// The static GRUB configuration installer. This build does not have it
// yet: every call fails, so callers stop before anything depends on it.
#pragma once

#include <optional>
#include <string>

#include "support/os/dir.hpp"

namespace malven::grubconfigs {

// Installs the static GRUB configuration below sysroot (and the copy for
// the EFI vendor directory when a vendor is given).
void install(const Dir& sysroot, const std::optional<std::string>& src_root, const std::optional<std::string>& vendor,
             bool write_uuid);

}  // namespace malven::grubconfigs
