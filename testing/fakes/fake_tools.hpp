// Puts the fake tools of testing/fakes on PATH under the real tools'
// names, for tests that need output no real tool here can give.
//
//   fake_tools::OnPath fakes({"lsblk", "blkid"});   // lsblk -> fake-lsblk ...
//   setenv("FAKE_LSBLK_DIR", canned.c_str(), 1);
//
// In a sandbox root, install the links inside the root and put that
// directory on PATH in the chrooted child; the fakes directory must be
// bound into the root at its own path (fake_tools::dir()).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef MALVEN_FAKES_DIR
#error "MALVEN_FAKES_DIR must name testing/fakes"
#endif

namespace fake_tools {

inline std::string dir() { return MALVEN_FAKES_DIR; }

// Creates `bin` with links <name> -> <dir()>/fake-<name>.
inline void install(const std::string& bin, const std::vector<std::string>& names) {
  std::filesystem::create_directories(bin);
  for (const auto& name : names) {
    const std::string target = dir() + "/fake-" + name;
    if (::access(target.c_str(), X_OK) != 0) throw std::runtime_error("no fake tool " + target);
    std::filesystem::create_symlink(target, bin + "/" + name);
  }
}

// A fresh directory of fakes at the front of PATH while the object lives.
class OnPath {
 public:
  explicit OnPath(const std::vector<std::string>& names) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/malven-fakes.XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    bin_ = templ;
    install(bin_, names);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  ~OnPath() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(bin_, ec);
  }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;
  const std::string& bin() const { return bin_; }

 private:
  std::string bin_;
  std::string old_path_;
};

}  // namespace fake_tools
