/*
 * Gives tests a mount namespace of their own and runs commands or functions there, optionally
 * chrooted. enter_private_mount_namespace comes first: it records the old and new namespace ids in
 * the environment, which inside() checks here and in child processes that inherit it. The tmpfs
 * and root constructors refuse to work without that check. Temporary directories, mounts and loop
 * devices are owned by objects whose destructors undo them. Commands pass through run_in, which
 * captures both output streams, and failures surface as std::runtime_error.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef MALVEN_SANDBOX_TOOLS
#error "MALVEN_SANDBOX_TOOLS must name the directory of the sandbox tools"
#endif

namespace sandbox {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sandbox: " + what); }

// Reads errno itself, so call it before anything else can change errno.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "/" propagates no mount events in this namespace. Where several mounts
// are stacked on "/", the last one listed is the one in effect.
bool root_is_private() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool seen = false, is_private = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountpoint, options, f;
    fields >> id >> parent >> devno >> root >> mountpoint >> options;
    if (mountpoint != "/") continue;
    seen = true;
    // Each "/" line starts afresh, so an earlier mount's verdict does not outlast the one stacked
    // over it.
    is_private = true;
    // The optional fields end at "-". A "shared:1" or "master:1" among them means that mount
    // events still pass between this mount and others.
    while (fields >> f && f != "-") {
      if (f.rfind("shared:", 0) == 0 || f.rfind("master:", 0) == 0) is_private = false;
    }
  }
  // An unreadable mountinfo leaves seen false and counts as not private.
  return seen && is_private;
}

std::string read_file(int fd) {
  std::string out;
  char buf[8192];
  // The child wrote through the same open file description, which leaves the shared offset at the
  // end of the data.
  if (lseek(fd, 0, SEEK_SET) < 0) fail_errno("lseek");
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs argv and returns its raw wait status and output; an empty chroot_dir means no chroot.
// Output goes to memory files rather than pipes, so a command that prints a lot cannot block while
// the parent waits for it.
RunResult run_in(const std::vector<std::string>& argv, const std::string& chroot_dir) {
  if (argv.empty()) fail("empty command");
  int out = memfd_create("sandbox-out", MFD_CLOEXEC);
  int err = memfd_create("sandbox-err", MFD_CLOEXEC);
  if (out < 0 || err < 0) fail_errno("memfd_create");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A pipe that the child closes on a successful exec, or fills with errno.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) < 0) fail_errno("pipe2");
  pid_t pid = fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    int e = 0;
    // dup2 makes descriptors 1 and 2 without close-on-exec, so they survive the exec while the
    // original memory files close.
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0) e = errno;
    if (!e && !chroot_dir.empty()) {
      // The chroot comes before execvp, so the command is looked up inside the root. SANDBOX_ROOT
      // changes only in the child.
      if (chroot(chroot_dir.c_str()) < 0 || chdir("/") < 0 || setenv("SANDBOX_ROOT", "/", 1) < 0) e = errno;
    }
    if (!e) {
      execvp(args[0], args.data());
      e = errno;
    }
    (void)!write(status_pipe[1], &e, sizeof e);
    // _exit skips the exit handlers and the stdio buffers copied from the parent.
    _exit(127);
  }
  // With its own write end open, the parent would never see the end of the pipe and the read below
  // would hang.
  close(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  RunResult r;
  while (waitpid(pid, &r.wait_status, 0) < 0) {
    if (errno != EINTR) fail_errno("waitpid");
  }
  // A full int means that the exec or a step before it failed; a successful exec closes the pipe
  // and leaves n at 0.
  if (n == sizeof child_errno) {
    close(out);
    close(err);
    // waitpid and close may have changed errno, so the child's value is put back for fail_errno.
    errno = child_errno;
    fail_errno("cannot start " + argv[0]);
  }
  r.out = read_file(out);
  r.err = read_file(err);
  close(out);
  close(err);
  return r;
}

// Any nonzero wait status throws, with the whole command line in the message. The number shown is
// the raw status: exit code 1 appears as 256.
void run_tool_checked(const std::vector<std::string>& argv, std::string* out = nullptr) {
  RunResult r = run(argv);
  if (r.wait_status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    fail(cmd + " failed (wait status " + std::to_string(r.wait_status) + "): " + r.err);
  }
  if (out) *out = r.out;
}

// The image of a LoopDisk, made.
std::string partitioned_image(const std::string& dir, const std::string& size, const std::string& layout) {
  const std::string image = dir + "/disk.img";
  make_partitioned_image(image, size, layout);
  return image;
}

}  // namespace

// Wait status 256 gives 1; a command killed by a signal has no exit code and gives -1.
int RunResult::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string unavailable_reason() {
  if (geteuid() != 0) return "needs root: mount namespaces, mounts and loop devices";
  return "";
}

std::string mount_namespace_id() {
  char buf[128];
  ssize_t n = readlink("/proc/self/ns/mnt", buf, sizeof buf - 1);
  if (n < 0) fail_errno("readlink /proc/self/ns/mnt");
  // readlink adds no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

// Trusts the recorded ids only if they fit the present: a process that merely inherited the
// variables but runs in another namespace has a different current id. It must also differ from
// process 1's namespace, a test that is skipped when that link cannot be read.
bool inside() {
  std::string cur = mount_namespace_id();
  std::string recorded = env_or_empty("MALVEN_SANDBOX_NS");
  std::string host = env_or_empty("MALVEN_SANDBOX_HOST_NS");
  if (recorded.empty() || host.empty() || cur != recorded || cur == host) return false;
  char buf[128];
  ssize_t n = readlink("/proc/1/ns/mnt", buf, sizeof buf - 1);
  if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == cur) return false;
  return root_is_private();
}

void require_inside() {
  if (!inside()) fail("refusing to run outside the sandbox's own mount namespace");
}

void enter_private_mount_namespace() {
  if (inside()) return;
  // Read before unshare, because afterwards the link names the new namespace.
  std::string host = mount_namespace_id();
  if (unshare(CLONE_NEWNS) < 0) fail_errno("unshare(CLONE_NEWNS)");
  // A new namespace copies the propagation settings of the old one, so without this, mounts made
  // here could still reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) fail_errno("making / private");
  std::string mine = mount_namespace_id();
  if (mine == host) fail("the mount namespace did not change");
  setenv("MALVEN_SANDBOX_HOST_NS", host.c_str(), 1);
  setenv("MALVEN_SANDBOX_NS", mine.c_str(), 1);
  require_inside();
}

std::string tools_dir() { return MALVEN_SANDBOX_TOOLS; }

TempDir::TempDir() {
  std::string base = env_or_empty("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/malven-test.XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
  if (!mkdtemp(templ.data())) fail_errno("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

TmpfsMount::TmpfsMount(const std::string& size) {
  require_inside();
  std::string options = "size=" + size + ",mode=0755";
  if (mount("malven-small", path().c_str(), "tmpfs", 0, options.c_str()) < 0) fail_errno("mounting a tmpfs of " + size);
}

// MNT_DETACH takes the mount out of the tree even while files on it are still in use.
TmpfsMount::~TmpfsMount() { umount2(path().c_str(), MNT_DETACH); }

LoopDevice::LoopDevice(const std::string& image) : image_(image) {
  std::string out;
  // The tool's standard output is the device path; its trailing newline must go, because
  // partition() appends to it.
  run_tool_checked({tools_dir() + "/sandbox-loop", "attach", image}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  path_ = out;
}

LoopDevice::~LoopDevice() {
  try {
    run_tool_checked({tools_dir() + "/sandbox-loop", "detach", path_, image_});
  } catch (const std::exception&) {
    // Nothing better to do in a destructor; the tool already said why.
  }
}

// "/dev/loop0" with number 2 gives "/dev/loop0p2".
std::string LoopDevice::partition(int number) const { return path_ + "p" + std::to_string(number); }

SandboxRoot::SandboxRoot(const RootOptions& options) {
  require_inside();
  std::vector<std::string> argv = {tools_dir() + "/sandbox-mkroot", "--size", options.size};
  if (!options.fixture.empty()) argv.insert(argv.end(), {"--fixture", options.fixture});
  for (const auto& b : options.binds) argv.insert(argv.end(), {"--bind", b});
  for (const auto& b : options.ro_binds) argv.insert(argv.end(), {"--ro-bind", b});
  argv.insert(argv.end(), {"--", path()});
  // If the tool fails, this throws and the destructor does not run for the unfinished object.
  run_tool_checked(argv);
}

SandboxRoot::~SandboxRoot() {
  // Detaching the root's tmpfs takes every mount below it along.
  umount2(path().c_str(), MNT_DETACH);
}

RunResult SandboxRoot::run_chrooted(const std::vector<std::string>& argv) const { return run_in(argv, path()); }

// Runs body in a forked child inside the root, so changes it makes to memory never reach the
// caller. The child's exit code says what the memory file holds: 0 for the result, 1 for an
// exception's message, 2 for an answer that could not be written completely.
std::string SandboxRoot::call_chrooted(const std::function<std::string()>& body) const {
  // The answer travels in a memory file: the child writes it, the parent
  // reads it after the child has exited.
  int answer = memfd_create("sandbox-answer", MFD_CLOEXEC);
  if (answer < 0) fail_errno("memfd_create");
  pid_t pid = fork();
  if (pid < 0) {
    close(answer);
    fail_errno("fork");
  }
  if (pid == 0) {
    int code = 0;
    std::string text;
    try {
      if (chroot(path().c_str()) < 0 || chdir("/") < 0 || setenv("SANDBOX_ROOT", "/", 1) < 0) {
        fail_errno("entering the root");
      }
      text = body();
    } catch (const std::exception& e) {
      text = e.what();
      code = 1;
    }
    // write may take only part of the text, so the loop continues from the bytes already done.
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(answer, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
    // No destructors or exit handlers of the copied test process.
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      close(answer);
      fail_errno("waitpid");
    }
  }
  std::string text = read_file(answer);
  close(answer);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) fail("chrooted call failed: " + text);
  // Reached after a signal or exit code 2, which shows as wait status 512.
  fail("chrooted call ended with wait status " + std::to_string(status));
}

RunResult run(const std::vector<std::string>& argv) { return run_in(argv, ""); }

RunResult run_checked(const std::vector<std::string>& argv) {
  RunResult r = run(argv);
  if (WIFSIGNALED(r.wait_status)) {
    throw std::runtime_error(argv[0] + " killed by signal " + std::to_string(WTERMSIG(r.wait_status)) + ": " + r.err);
  }
  if (r.wait_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  return r;
}

void make_partitioned_image(const std::string& image, const std::string& size, const std::string& layout) {
  // The second "sh" becomes $0, so size, image and layout arrive as $1 to $3. Passing them as
  // arguments keeps spaces and quotes in them out of the shell's parsing.
  run_checked(
      {"sh", "-c", "truncate -s \"$1\" \"$2\" && printf '%s' \"$3\" | sfdisk -q \"$2\"", "sh", size, image, layout});
}

// loop attaches the file that image names, so image must stay declared before loop: members are
// initialized in declaration order.
LoopDisk::LoopDisk(const std::string& dir, const std::string& size, const std::string& layout,
                   std::vector<int> ext4_partitions)
    : image(partitioned_image(dir, size, layout)), loop(image), ext4_partitions(std::move(ext4_partitions)) {
  format();
}

void LoopDisk::format() const {
  // -F forces mkfs.ext4 over an earlier file system, so format() can be repeated on the same disk.
  for (int n : ext4_partitions) run_checked({"mkfs.ext4", "-q", "-F", loop.partition(n)});
}

std::string device_number(const std::string& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) throw std::runtime_error("stat " + node + ": " + std::strerror(errno));
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) throw std::runtime_error(node + " is not a device node");
  // Uses st_rdev, the device that the node stands for, not st_dev, the one that holds the node.
  // Major 8, minor 1 gives "8:1".
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

}  // namespace sandbox
