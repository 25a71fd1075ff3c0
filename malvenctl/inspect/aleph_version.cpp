#include "inspect/aleph_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/regular_file.hpp"
#include "support/json_read.hpp"

namespace malven::tamrok {
namespace {

// The open file's metadata with its birth time, where the kernel and the
// file system keep one.
struct Metadata {
  struct statx stx {};
  bool has_statx = true;
};

Metadata metadata_of(int fd) {
  Metadata m;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &m.stx) == 0) return m;
  if (errno != ENOSYS) throw Error::last_os();
  // A kernel without statx: plain metadata, no birth time at all.
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw Error::last_os();
  m.has_statx = false;
  m.stx.stx_mask = 0;
  return m;
}

}  // namespace

Aleph parse_aleph(std::string_view text) {
  Aleph aleph;
  json::read_record(json::parse(text), "struct Aleph",
                    {
                        {"version", json::kRequired,
                         [&](const json::Value& v) { aleph.version = json::read_text_without_nul(v, "version"); }},
                    });
  return aleph;
}

std::optional<std::pair<Aleph, Timestamp>> get_aleph_version() {
  const std::string path(kAlephPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return std::nullopt;
  RegularFile file = with_context_fn([&] { return "Opening " + path; },
                                     [&] { return RegularFile::open_plain(path, file_rules::kInstallationRecord); });
  const Metadata meta = metadata_of(file.fd());
  // The record's version becomes a state file's adopted-from version: one
  // the state file would refuse (a NUL in it) is refused here, before
  // anything is adopted, with the file named.
  Aleph aleph = with_context_fn([&] { return "Reading " + path; }, [&] { return parse_aleph(file.read_all()); });
  if (!meta.has_statx) throw Error("creation time is not available on this platform currently");
  if (!(meta.stx.stx_mask & STATX_BTIME)) throw Error("creation time is not available for the filesystem");
  const auto born = Timestamp::from_unix(meta.stx.stx_btime.tv_sec, meta.stx.stx_btime.tv_nsec);
  if (!born) throw Error("creation time is out of range");
  return std::make_pair(std::move(aleph), *born);
}

}  // namespace malven::tamrok
