#include "state/apply_diff.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/os/retry_eintr.hpp"
#include "state/freeze_thaw.hpp"
#include "support/failpoints.hpp"
#include "support/logger.hpp"
#include "support/quoting.hpp"

namespace malven::filetree {
namespace {

constexpr std::string_view kTarget = "malvend::filetree";

// An entry exists when a status query of it (following links) succeeds.
bool exists(const Dir& dir, const std::string& path) {
  try {
    (void)dir.metadata(path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string_view parent_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

void sync_filesystem(const Dir& dir) {
  OwnedFd fd = reopen_as_ownedfd(dir);
  if (::syncfs(fd.get()) < 0) throw Error::last_os();
}

// Copies the content and permission bits of `from` below `src` to `to`
// below `dest`, replacing a file that is there.
// Both were listed as regular files (or, for `to`, as nothing), but either
// may have been replaced since: neither opening waits on a FIFO, and each
// descriptor is checked to be a regular file.
void copy_file(const Dir& src, std::string_view from, const Dir& dest, std::string_view to) {
  const RegularFile in = RegularFile::open(src, from, file_rules::kBootLoaderFile);
  OwnedFd out = open_regular_for_writing(dest, to, 0600);
  // Exactly the source's bits, whatever the creation mask and any earlier
  // file at the name.
  if (::fchmod(out.get(), in.metadata().permissions()) < 0) throw Error::last_os();
  bool in_kernel = true;
  for (;;) {
    const ssize_t n = retry_eintr([&] {
      return in_kernel ? ::copy_file_range(in.fd(), nullptr, out.get(), nullptr, 1 << 30, 0)
                       : ::sendfile(out.get(), in.fd(), nullptr, 1 << 30);
    });
    if (n < 0 && in_kernel && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      in_kernel = false;
      continue;
    }
    if (n < 0) throw Error::last_os();
    if (n == 0) break;
  }
}

std::string join(const std::string& tmp, std::string_view first, std::string_view path) {
  // path is first + "/" + rest.
  return tmp + std::string(path.substr(first.size()));
}

// Top-level name -> the name of its copy, in name order.
using Exchanges = std::map<std::string, std::string>;

// Step 2's copy of a live top-level directory, made once: the first entry
// that is touched below it copies it whole, later ones find the copy. True
// when this call made the copy.
bool copy_live_dir(const Dir& dest, const std::string& first, const std::string& tmp, std::string_view before) {
  if (exists(dest, tmp) || !exists(dest, first)) return false;
  with_context_fn([&] { return fmt::format("copy {} to {} before {}", first, tmp, before); },
                  [&] { copy_dir(dest, first, tmp); });
  return true;
}

// Step 2 for a removal: an entry below a top-level directory is removed
// from the directory's copy (made now unless an earlier step made it); a
// top-level entry itself is removed where it is.
void stage_removal(const Dir& dest, const std::string& path, Exchanges& exchanges) {
  const auto [first, tmp] = get_first_dir(path);
  std::string target = path;
  if (path != first) {
    if (copy_live_dir(dest, first, tmp, "removing " + path)) exchanges.insert_or_assign(first, tmp);
    target = join(tmp, first, path);
  }
  with_context_fn([&] { return fmt::format("removing {}", quote(target)); },
                  [&] { (void)remove_file_optional(dest, target); });
}

// Step 2 for a change or an addition: the source file is written into the
// copy of its top-level directory, or, for a top-level file, under the
// temporary name.
void stage_update(const Dir& src, const Dir& dest, const std::string& key, Exchanges& exchanges) {
  const std::string dpath = get_dest_efi_path(key);
  const auto [first, tmp] = get_first_dir(dpath);
  std::string target = tmp;
  if (dpath != first) {
    copy_live_dir(dest, first, tmp, "updating " + key);
    target = join(tmp, first, dpath);
    dest.create_dir_all(parent_part(target), 0700);
    with_context_fn([&] { return fmt::format("removing {} before copying", target); },
                    [&] { (void)remove_file_optional(dest, target); });
  }
  exchanges.insert_or_assign(first, tmp);
  with_context_fn([&] { return fmt::format("copying {} to {}", quote(key), quote(target)); },
                  [&] { copy_file(src, key, dest, target); });
}

// Step 4: each copy takes its live entry's place in one exchange, or by a
// plain rename where there is no live entry yet.
void swap_into_place(const Dir& dest, const Exchanges& exchanges) {
  // Named references rather than a structured binding: the lambdas below
  // capture them, which clang 14 (the fuzz tree's compiler) cannot do with
  // bindings.
  for (const auto& exchange : exchanges) {
    const auto& first = exchange.first;
    const auto& tmp = exchange.second;
    log_trace(kTarget, "doing local exchange for {} and {}", tmp, quote(first));
    if (exists(dest, first)) {
      with_context_fn([&] { return fmt::format("exchange for {} and {}", tmp, quote(first)); },
                      [&] { rename_exchange(dest, tmp, first); });
    } else {
      with_context_fn([&] { return fmt::format("rename for {} and {}", tmp, quote(first)); },
                      [&] { dest.rename(tmp, dest, first); });
    }
    failpoint(kExchangeFailpoint);
  }
}

// Step 5: the old contents that the exchanges left under the temporary
// names are removed.
void remove_swapped_out(const Dir& dest, const Exchanges& exchanges) {
  for (const auto& exchange : exchanges) {
    const auto& tmp = exchange.second;  // captured below: a binding cannot be in clang 14
    log_trace(kTarget, "cleanup: {}", tmp);
    with_context("clean up temp", [&] {
      const std::optional<Metadata> m = symlink_metadata_optional(dest, tmp);
      if (!m) return;  // renamed into place: nothing old to remove
      if (m->is_dir()) {
        remove_dir_all(dest, tmp);
      } else {
        dest.remove_file(tmp);
      }
    });
  }
}

}  // namespace

std::pair<std::string, std::string> get_first_dir(std::string_view path) {
  // Only plain relative paths: a "." or ".." component would let a change
  // that is meant for a copy reach a live entry.
  const auto invalid = [&] { return Error(fmt::format("Invalid path: {}", path)); };
  if (path.empty() || path.starts_with('/')) throw invalid();
  std::size_t start = 0;
  std::string first;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(start, slash - start);
    if (c.empty() || c == "." || c == "..") throw invalid();
    if (first.empty()) first = std::string(c);
    start = slash + 1;
  }
  return {first, std::string(kTmpPrefix) + first};
}

void copy_dir_with_args(const Dir& dir, std::string_view src, std::string_view dst,
                        const std::vector<std::string>& options) {
  Command cmd("cp");
  cmd.args(options);
  // A name that begins with "-" must never be read as an option.
  cmd.arg(command::path_argument(src));
  cmd.arg(command::path_argument(dst));
  cwd_dir(cmd, reopen_as_ownedfd(dir));
  command::run_inherited(cmd);
  log_debug(kTarget, "Copy {} to {}", src, dst);
}

void copy_dir(const Dir& dir, std::string_view src, std::string_view dst) { copy_dir_with_args(dir, src, dst, {"-a"}); }

void cleanup_tmp(const Dir& dir) {
  for (const DirEntry& entry : dir.read_dir(".")) {
    const std::string name = with_context("Getting file name", [&] { return entry.file_name(); });
    std::optional<FileType> type = listed_file_type(entry.d_type());
    if (!type) type = dir.symlink_metadata(name).file_type();
    const bool ours = name.starts_with(kTmpPrefix);
    if (*type == FileType::Directory) {
      if (ours) {
        remove_dir_all(dir, name);
      } else {
        cleanup_tmp(dir.open_dir(name));
      }
    } else if (*type == FileType::File && ours) {
      dir.remove_file(name);
    }
  }
}

void apply_diff(const Dir& src, const Dir& dest, const FileTreeDiff& diff) {
  with_context("cleaning up temporary files", [&] { cleanup_tmp(dest); });

  Exchanges exchanges;
  for (const std::string& path : diff.removals) stage_removal(dest, path, exchanges);
  for (const std::string& key : diff.changes) stage_update(src, dest, key, exchanges);
  for (const std::string& key : diff.additions) stage_update(src, dest, key, exchanges);

  // Everything that is about to go live is on disk before the first swap:
  // a power loss after a swap must not leave a live entry with unwritten
  // files.
  if (!exchanges.empty()) sync_filesystem(dest);
  swap_into_place(dest, exchanges);
  sync_filesystem(dest);
  remove_swapped_out(dest, exchanges);
  freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(dest));
}

}  // namespace malven::filetree
