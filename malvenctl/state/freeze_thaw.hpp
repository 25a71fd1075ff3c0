// Sync, freeze and at once thaw the file system behind a descriptor: the
// freeze makes the kernel write out everything pending and bring the file
// system to a consistent state on disk. File systems that cannot be frozen,
// and callers without the privilege to freeze, get only the sync.
//
//   freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(esp_efi_dir));
#pragma once

#include "support/os/owned_fd.hpp"

namespace malven::freezethaw {

// The freeze and thaw requests (issued with the argument 0).
inline constexpr unsigned long kFreezeRequest = 0xc0045877;  // FIFREEZE
inline constexpr unsigned long kThawRequest = 0xc0045878;    // FITHAW

// Syncs the file system of `fd`, then, with SIGTERM held off, freezes and
// thaws it. A freeze refused as not permitted (EPERM) or not supported
// (EOPNOTSUPP) is success without a thaw; any other failure (for example
// EBUSY for a file system that is already frozen) is returned without a
// thaw. Errors carry the context "fsfreeze_thaw_cycle". The descriptor is
// closed on every path.
void fsfreeze_thaw_cycle(OwnedFd fd);

}  // namespace malven::freezethaw
