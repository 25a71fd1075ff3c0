// Test helper: a scratch file system for the tests that freeze, thaw and
// swap entries on a real volume. An ext4 file system on a loop device (or
// a tmpfs), mounted in the test process's private mount namespace, never
// on the host's own file systems. Root only.
//
//   ScratchVolume esp(ScratchVolume::Kind::Ext4);
//   ... esp.path() ...
//   // the end: thawed (in case a test left it frozen), unmounted, detached
#pragma once

#include <memory>
#include <string>

#include "sandbox.hpp"

namespace malven::testing {

class ScratchVolume {
 public:
  enum class Kind { Ext4, Tmpfs };

  explicit ScratchVolume(Kind kind, const std::string& size = "64M");
  ~ScratchVolume();
  ScratchVolume(const ScratchVolume&) = delete;
  ScratchVolume& operator=(const ScratchVolume&) = delete;

  // The mount point.
  const std::string& path() const { return mount_point_; }

  // Freezes and thaws through the kernel directly, bypassing the code
  // under test. `freeze` returns the error number (0 on success).
  int freeze() const;
  int thaw() const;
  // True when the file system is frozen now (a freeze request is refused
  // as busy).
  bool is_frozen() const;

 private:
  sandbox::TempDir dir_;
  std::unique_ptr<sandbox::LoopDisk> disk_;
  std::string mount_point_;
};

// Empty when the machine can run these tests, otherwise why not.
std::string scratch_volume_unavailable_reason();

}  // namespace malven::testing
