// Reading the files that malvenctl takes from the OS image, the EFI system
// partition and the running system (the state file, update metadata,
// os-release, EFI variables, GRUB configurations ...): each must be a
// regular file no larger than a bound chosen for its kind.
//
//   std::optional<std::string> text =
//       read_regular_file_optional(sysroot, "usr/lib/malvend/updates/EFI.json", file_rules::kUpdateMetadata);
//   RegularFile record = RegularFile::open_plain("/sysroot/.x.json", file_rules::kInstallationRecord);
//   std::string bytes = record.read_all();   // record.fd() stays open for statx
//
// A FIFO would keep a plain reader waiting for ever, a device node (or a
// link to one) would feed it without end, and opening some devices acts on
// them (a watchdog starts counting, a tape rewinds). So the path is first
// looked at through a path-only descriptor, which opens nothing; only a
// regular file within the bound is then opened for reading, without
// blocking, and checked once more. Reading stops with an error as soon as
// more than the bound has arrived, whatever size the file reported (files
// of /proc report 0, a file may grow while it is read), so memory never
// grows past the bound.
//
// Errors: not found is the system's ENOENT (none from the optional forms);
// a directory is the system's EISDIR; otherwise
//   "usr/lib/malvend/updates/EFI.json" is a FIFO, not a regular file
//   "boot/malvend-state.json" is a symbolic link, not a regular file
//   "etc/os-release" is larger than 65536 bytes
// with the path as given, in its quoted form.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/os/dir.hpp"
#include "support/os/owned_fd.hpp"

namespace malven {

// Whether a symbolic link as the path's last component is followed (to a
// regular file; beneath a directory handle it must stay below the handle)
// or refused.
enum class FinalLink { Follow, Refuse };

struct FileRules {
  std::uint64_t limit;  // the largest size accepted, in bytes
  FinalLink final_link = FinalLink::Follow;
};

// The bound of each kind of file, generous for what real systems hold.
namespace file_rules {
// The state file: written by this program alone, always as a regular file
// (an atomic rename replaces a link), so a link there was put by someone
// else. Its file trees list every file of the payload.
inline constexpr FileRules kStateFile{std::uint64_t{64} << 20, FinalLink::Refuse};
// One component's update metadata in the OS image: a version and a
// package list.
inline constexpr FileRules kUpdateMetadata{std::uint64_t{1} << 20};
// etc/os-release and etc/system-release: a few lines. Distributions make
// both links (os-release to ../usr/lib/os-release, system-release to the
// distribution's own release file).
inline constexpr FileRules kReleaseFile{std::uint64_t{64} << 10};
// The installation's version record: a small JSON object.
inline constexpr FileRules kInstallationRecord{std::uint64_t{1} << 20};
// One EFI variable in efivarfs: attributes and data; firmware keeps
// variables far smaller.
inline constexpr FileRules kEfiVariable{std::uint64_t{1} << 20};
// A GRUB configuration (the one being migrated, the static pieces of the
// OS image); generated ones with many menu entries stay well below this.
inline constexpr FileRules kGrubConfig{std::uint64_t{16} << 20};
// A sysfs attribute or a udev database record: one value or a few lines.
inline constexpr FileRules kSystemAttribute{std::uint64_t{1} << 20};
// A boot-loader file of the payload or on the EFI system partition: hashed
// and copied as a stream through a fixed buffer, so any size is taken.
inline constexpr FileRules kBootLoaderFile{std::numeric_limits<std::uint64_t>::max()};
}  // namespace file_rules

// A regular file open for reading, with its status at opening.
class RegularFile {
 public:
  // The file at `path` below `dir`, resolved beneath it.
  static RegularFile open(const Dir& dir, std::string_view path, const FileRules& rules);
  // The same; none when the path does not exist (ENOENT, nothing else).
  static std::optional<RegularFile> open_optional(const Dir& dir, std::string_view path, const FileRules& rules);
  // A file of the running system named by a plain path.
  static RegularFile open_plain(const std::string& path, const FileRules& rules);

  int fd() const { return file_.get(); }
  const Metadata& metadata() const { return metadata_; }

  // Everything from the current offset to the end; fails once more than
  // the bound has been read.
  std::string read_all();

 private:
  RegularFile(OwnedFd file, const Metadata& metadata, std::string shown_path, std::uint64_t limit)
      : file_(std::move(file)), metadata_(metadata), shown_path_(std::move(shown_path)), limit_(limit) {}

  OwnedFd file_;
  Metadata metadata_;
  std::string shown_path_;
  std::uint64_t limit_;
};

// The file at `path` below `dir` opened for writing and emptied, created
// with `mode` when there is none. What is there already must be a regular
// file: a symbolic link, a FIFO, a device or a socket is refused with the
// texts above (a FIFO does not block the opening, a device's driver is not
// called where the path-only look sees it).
OwnedFd open_regular_for_writing(const Dir& dir, std::string_view path, mode_t mode);

// The whole contents of the file at `path` below `dir`.
std::string read_regular_file(const Dir& dir, std::string_view path, const FileRules& rules);
// The same; none when the path does not exist.
std::optional<std::string> read_regular_file_optional(const Dir& dir, std::string_view path, const FileRules& rules);
// The whole contents of a file of the running system named by a plain path.
std::string read_regular_file_plain(const std::string& path, const FileRules& rules);

}  // namespace malven
