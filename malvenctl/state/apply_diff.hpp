// Bringing a destination directory (the EFI directory of an EFI system
// partition) in line with a source directory (the payload in the OS image)
// without ever editing a live top-level entry in place:
//
//   1. leftovers of an interrupted run (".btmp." entries) are removed;
//   2. each touched top-level directory is copied whole (cp -a) to
//      ".btmp.<name>" and the removals, changes and additions are made in
//      the copy; a changed top-level file is written as ".btmp.<name>";
//   3. the file system is synced, so that every copy is on disk before it
//      goes live;
//   4. each copy is swapped with its live entry by one exchange rename (a
//      plain rename where the entry is new);
//   5. the file system is synced again, the swapped-out old contents are
//      removed, and the file system is frozen and thawed.
//
// Every top-level entry is therefore at all times wholly old or wholly new;
// an interruption leaves only ".btmp." entries besides, which the next run
// removes. Nothing is rolled back on failure.
//
//   filetree::apply_diff(payload_dir, esp_efi_dir, installed_tree.diff(new_tree));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/os/dir.hpp"
#include "state/file_tree.hpp"

namespace malven::filetree {

// The fault-injection point evaluated after each swap.
inline constexpr std::string_view kExchangeFailpoint = "update::exchange";

// Applies `diff` (keys relative to `src`; additions and changes land at
// get_dest_efi_path of the key in `dest`, removals are taken at the key).
void apply_diff(const Dir& src, const Dir& dest, const FileTreeDiff& diff);

// Removes every directory and regular file whose name begins with ".btmp."
// at any depth below `dir`; other entries, symbolic links among them, stay.
void cleanup_tmp(const Dir& dir);

// The first component of a relative path and its temporary name:
// "EFI/vendor/grub.cfg" -> ("EFI", ".btmp.EFI"). A path without a
// component, an absolute one, or one with "." or ".." components fails
// with "Invalid path: <path>".
std::pair<std::string, std::string> get_first_dir(std::string_view path);

// Runs "cp -a src dst" in `dir`.
void copy_dir(const Dir& dir, std::string_view src, std::string_view dst);
// Runs cp with `options`, then src and dst, in `dir`.
void copy_dir_with_args(const Dir& dir, std::string_view src, std::string_view dst,
                        const std::vector<std::string>& options);

}  // namespace malven::filetree
