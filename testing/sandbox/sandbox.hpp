// The sandbox harness for C++ tests: a private mount namespace for the test
// process, small tmpfs mounts, loop devices and a sandbox root in which a
// program can be run chrooted. The shell tools beside this file
// (sandbox-run, sandbox-mkroot, sandbox-loop) do the work, so scripts and
// C++ tests share one implementation; see README.md.
//
//   TEST(Something, NeedsMounts) {
//     if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
//     sandbox::enter_private_mount_namespace();
//     sandbox::TmpfsMount small("64k");
//     ... write into small.path() until the disk is full ...
//   }
//
// Nothing here mounts outside the namespace: every mount helper first
// checks that the process is inside the namespace it entered.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sandbox {

// An empty text when this process may use the harness, otherwise why not
// (for example "needs root: mount namespaces and mounts").
std::string unavailable_reason();

// The identity of this process's mount namespace ("mnt:[4026531832]").
std::string mount_namespace_id();

// Moves the process into a new mount namespace whose mounts propagate
// nowhere, and records it in the environment (MALVEN_SANDBOX_NS,
// MALVEN_SANDBOX_HOST_NS) so that the shell tools and child processes
// recognise it. Does nothing when already inside. The process must still
// be single-threaded. Throws std::runtime_error on failure.
void enter_private_mount_namespace();

// True inside the namespace that enter_private_mount_namespace (or
// sandbox-run) created, with "/" private.
bool inside();

// Throws std::runtime_error unless inside().
void require_inside();

// The directory of the harness's shell tools.
std::string tools_dir();

// A fresh temporary directory under $TMPDIR (or /tmp), removed with what
// it holds when the object goes away. Needs no namespace.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A tmpfs of the given size ("64k", "1m") on a fresh directory; unmounted
// and removed at the end. Needs the namespace.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A loop device backed by `image`, with its partitions added. Detached at
// the end, and only while it is still backed by `image`. Needs root; loop
// devices are machine-wide, so tests that use one declare the CTest
// resource "loop:1".
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }
  // "/dev/loopNpM".
  std::string partition(int number) const;

 private:
  std::string image_;
  std::string path_;
};

struct RootOptions {
  std::string fixture;                // copied into the root, if not empty
  std::vector<std::string> binds;     // "SRC" or "SRC:DST", read-write
  std::vector<std::string> ro_binds;  // the same, read-only
  std::string size = "512m";          // of the root's tmpfs
};

struct RunResult {
  int wait_status = 0;  // as from waitpid
  std::string out;
  std::string err;
  int exit_code() const;  // -1 when the process did not exit normally
};

// A sandbox root (see sandbox-mkroot): a tmpfs with overlays of the host's
// /usr and /etc, fresh /run and /tmp, /dev, /proc and /sys. Needs the
// namespace; everything is unmounted and removed at the end.
class SandboxRoot {
 public:
  explicit SandboxRoot(const RootOptions& options = {});
  ~SandboxRoot();
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;
  const std::string& path() const { return dir_.path(); }

  // Runs argv chrooted into the root (working directory "/"), with
  // SANDBOX_ROOT=/ added to the environment, and collects its output.
  RunResult run_chrooted(const std::vector<std::string>& argv) const;

  // Calls `body` in a child process chrooted into the root (working
  // directory "/", SANDBOX_ROOT=/) and returns the text it returned. The
  // child starts as a copy of this process, so code under test runs with
  // fresh process-wide state for every call and whatever it changes
  // (environment, once-only caches) stays in the child. When `body` throws,
  // or the child dies, this throws std::runtime_error with the reason.
  std::string call_chrooted(const std::function<std::string()>& body) const;

 private:
  TempDir dir_;
};

// Runs argv (argv[0] looked up in PATH) and collects its output. Throws
// when it cannot be started.
RunResult run(const std::vector<std::string>& argv);

// A step of a test's set-up that must succeed: runs argv as run() does and
// returns its result. When it exits with a status other than 0, throws
// std::runtime_error "ARGV0 failed: " followed by what it wrote on its
// standard error; when a signal ends it, "ARGV0 killed by signal N: "
// followed by the same.
RunResult run_checked(const std::vector<std::string>& argv);

// A sparse disk image of `size` bytes (as truncate takes it: "64M") at
// `image`, partitioned by sfdisk from `layout` (an sfdisk script:
// "label: gpt\nsize=4MiB\n..."). Needs no root. Throws as run_checked
// does, with sfdisk's own error text.
void make_partitioned_image(const std::string& image, const std::string& size, const std::string& layout);

// A disk for tests: a sparse image "disk.img" of `size` in `dir`,
// partitioned from `layout` (as make_partitioned_image does), on a loop
// device, with fresh ext4 file systems on the partitions numbered in
// `ext4_partitions`. Needs what LoopDevice needs.
//   sandbox::LoopDisk disk(work.path(), "64M", "label: gpt\nsize=16MiB\n\n", {1, 2});
//   mount(disk.loop.partition(1), ...);
struct LoopDisk {
  LoopDisk(const std::string& dir, const std::string& size, const std::string& layout,
           std::vector<int> ext4_partitions);
  // Fresh, empty ext4 file systems on those partitions again.
  void format() const;

  const std::string image;
  const LoopDevice loop;
  const std::vector<int> ext4_partitions;
};

// The device number of a block or character device node as "MAJOR:MINOR"
// (decimal, the form of /proc and lsblk: "1:3" for /dev/null). Throws
// std::runtime_error when the node cannot be read or is not a device.
std::string device_number(const std::string& node);

}  // namespace sandbox
