/*
 * Links an image by running an external linker on files in a temporary folder. The kit's object
 * and script, the payload and the records are written there first, then the linker is spawned and
 * awaited, and its output is read back into memory. The folder's lifetime covers the whole run, so
 * both the result and the linker's messages must be read before it goes out of scope. Set-up and
 * linker failures surface as LinkError.
 */
#include "image_linker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "file_io.h"
#include "interrupt_cleanup.h"

extern char** environ;

namespace kimage {
namespace {

// A folder of our own under $TMPDIR (or /tmp), removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so pattern holds the
    // real folder name afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kimage-link-XXXXXX";
    // An interrupt between creating the folder and registering it would
    // leave it behind.
    SignalsHeld held;
    if (!::mkdtemp(pattern.data()))
      throw LinkError("cannot create a temporary folder: " + std::string(std::strerror(errno)));
    path_ = pattern;
    cleanup_.emplace(path_, InterruptCleanup::Kind::folder);
  }
  ~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // registration is dropped last, so the folder stays registered while it is being deleted.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    cleanup_.reset();
  }
  // A copy would delete the folder while the other object still uses it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::optional<InterruptCleanup> cleanup_;
};

// A scratch file inside the folder: nothing to sync or replace.
void write_scratch_file(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LinkError("cannot create " + path + ": " + std::strerror(errno));
  // write may accept fewer bytes than asked, so each pass continues from done. An interrupted call
  // is simply repeated.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which could overwrite errno.
      std::string message = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      throw LinkError(message);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw LinkError("cannot write " + path + ": " + std::strerror(errno));
}

// Returns at most the last 4096 bytes: a file of 5000 is read from byte 904. An unreadable file
// gives an empty string, so the caller can still report the linker's own failure.
std::string tail_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = read_whole_file(path);
  } catch (const FileError&) {
    return "";
  }
  const size_t keep = 4096;
  size_t from = bytes.size() > keep ? bytes.size() - keep : 0;
  return std::string(bytes.begin() + static_cast<long>(from), bytes.end());
}

}  // namespace

std::vector<uint8_t> link_image(const ImageKit& kit, std::span<const uint8_t> payload, std::span<const uint8_t> records,
                                uint64_t base) {
  TemporaryFolder folder;
  // The script finds the payload and the records by these file names.
  const std::string object = folder.file("image.o"), script = folder.file("image.ld"),
                    payload_file = folder.file("kimage-payload.bin"),
                    records_file = folder.file("kimage-constants.bin"), output = folder.file("image.elf"),
                    messages = folder.file("linker-messages");
  write_scratch_file(object, kit.image_object);
  write_scratch_file(script, kit.linker_script);
  write_scratch_file(payload_file, payload);
  write_scratch_file(records_file, records);

  // The longest result is 27 characters of prefix, 16 hex digits and the terminator, 44 bytes in
  // all.
  char base_text[64];
  std::snprintf(base_text, sizeof base_text, "--defsym=image_link_base=0x%llx", static_cast<unsigned long long>(base));
  // Order matters here: -b applies to the inputs after it. The object is therefore read as ELF,
  // the payload and records as raw bytes, and the last pair switches the format back.
  std::vector<std::string> args = {KIMAGE_LINKER,
                                   "-pie",
                                   "--no-dynamic-linker",
                                   "-z",
                                   "norelro",
                                   "-z",
                                   "noexecstack",
                                   "--build-id=none",
                                   "--no-warn-rwx-segments",
                                   "-T",
                                   script,
                                   base_text,
                                   "-o",
                                   output,
                                   object,
                                   "-b",
                                   "binary",
                                   payload_file,
                                   records_file,
                                   "-b",
                                   "elf64-x86-64"};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn. The
  // null entry ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added, so descriptor 1 must be opened before it is duplicated
  // onto 2. Both output streams then land in the messages file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The linker writes into the temporary folder: an interrupt waits until
  // it is done, then removes the folder. The linker itself runs with the
  // signals open.
  SignalsHeld held;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag the empty mask would be ignored and the child would inherit the caller's
  // blocked signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  // posix_spawn returns the error number itself, so the check below uses spawned and not errno. It
  // does no PATH search for argv[0].
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw LinkError(std::string("cannot run the linker ") + KIMAGE_LINKER + ": " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw LinkError("waiting for the linker: " + std::string(std::strerror(errno)));
  // WEXITSTATUS means something only after a normal exit, so a linker killed by a signal is told
  // apart first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw LinkError("the linker failed (" +
                    (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status))) +
                    "):\n" + tail_of(messages));
  // The bytes are in memory before the folder is removed on return. A FileError from this read
  // reaches the caller as it is.
  return read_whole_file(output);
}

}  // namespace kimage
