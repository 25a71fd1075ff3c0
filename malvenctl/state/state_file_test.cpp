/*
 * Exercises loading, writing and locking of the state file inside one process, each test on its
 * own scratch root under /tmp with empty boot and run directories. A test puts files, links or
 * modes in place, calls the loader or a lock guard, and compares the resulting bytes, modes or
 * complete error chain. Two JSON constants tie the tests together: the legacy one, once loaded and
 * written back, must equal the current one byte for byte. Some tests change the process-wide
 * creation mask and put it back afterwards.
 */
#include "state/state_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is on the file before
// the loader opens it. An existing file keeps its mode.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a regular
// file of mode 0644 compares equal to 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char templ[] = "/tmp/malven-state-file-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "boot");
    fs::create_directories(root_ / "run");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path state_path() const { return root_ / "boot" / "malvend-state.json"; }
  // Opens a new handle on each call, because the guard factories take over the Dir they receive.
  Dir root() const { return Dir::open_ambient_dir(root_); }

  fs::path root_;
};

// Key order and the absence of spaces matter: this is also the exact text expected from the
// writer.
const std::string kCurrent =
    R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"v1","versions":null},)"
    R"("filetree":null,"adopted-from":null}},"pending":null,"static-configs":null})";
// Conversion adds the Z offset, fills versions, filetree and adopted-from with null and drops the
// pending v2 entry, which gives kCurrent.
const std::string kLegacy = R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00","version":"v1"}}},)"
                            R"("pending":{"EFI":{"timestamp":"2020-01-02T00:00:00","version":"v2"}}})";

TEST_F(StateFileTest, LoadsEitherLayout) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string written_back;  // compact text of the loaded state; "none" when absent
    std::string error;         // the error instead
  };
  const std::vector<Case> cases = {
      {"no state file", [](const fs::path&) {}, "none", ""},
      {"no boot directory", [](const fs::path& r) { fs::remove_all(r / "boot"); }, "none", ""},
      {"the current layout", [](const fs::path& r) { write_file(r / "boot/malvend-state.json", kCurrent); }, kCurrent,
       ""},
      {"the legacy layout, converted", [](const fs::path& r) { write_file(r / "boot/malvend-state.json", kLegacy); },
       kCurrent, ""},
      {"an empty file", [](const fs::path& r) { write_file(r / "boot/malvend-state.json", ""); }, "",
       "Loading saved state: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"legacy but for one field: the current layout's error counts",
       [](const fs::path& r) {
         // The number 7 as version keeps the legacy reader from accepting this, so the first error
         // is rethrown. Its column 62 is the closing quote of the timestamp: 41 characters lead up
         // to the value, which takes 21 with its quotes.
         write_file(r / "boot/malvend-state.json",
                    R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00","version":7}}}})");
       },
       "", "Loading saved state: premature end of input at line 1 column 62"},
      {"an unknown top-level key in both layouts",
       [](const fs::path& r) { write_file(r / "boot/malvend-state.json", R"({"installed":{},"x":1})"); }, "",
       "Loading saved state: unknown field `x`, expected one of `installed`, `pending`, `static-configs` at line 1 "
       "column 19"},
      {"bytes that are not UTF-8",
       [](const fs::path& r) { write_file(r / "boot/malvend-state.json", "{\"installed\":{\"\xff\":1}}"); }, "",
       "Loading saved state: stream did not contain valid UTF-8"},
      {"a directory in place of the file",
       [](const fs::path& r) { fs::create_directory(r / "boot/malvend-state.json"); }, "",
       "Loading saved state: Is a directory (os error 21)"},
      {"a NUL and garbage after the document",
       [](const fs::path& r) {
         // The NUL is appended as a char because a C string would end there. The document before
         // it has 16 characters, hence column 17.
         write_file(r / "boot/malvend-state.json", std::string(R"({"installed":{}})") + '\0' + "garbage");
       },
       "", "Loading saved state: parse error at line 1, column 17: a NUL byte, which JSON text never holds"},
      // Only a document of the old layout's shape is read as one: this
      // file's adopted-from and pending entries would be dropped.
      {"the current layout with one timestamp without offset",
       [](const fs::path& r) {
         // The first 62 characters equal those of the legacy case above, so the same column is
         // reported.
         write_file(r / "boot/malvend-state.json",
                    R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00","version":"v1"},)"
                    R"("adopted-from":{"timestamp":"2019-01-01T00:00:00","version":"v0"}}},)"
                    R"("pending":{"EFI":{"timestamp":"2020-01-02T00:00:00","version":"v2"}}})");
       },
       "", "Loading saved state: premature end of input at line 1 column 62"},
      {"a FIFO in place of the file",
       [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "boot/malvend-state.json").c_str(), 0644), 0); }, "",
       "Loading saved state: \"boot/malvend-state.json\" is a FIFO, not a regular file"},
      // The program writes the file only ever as a regular file: a link
      // there was made by someone else, whatever it names.
      {"a link to a state file that reads well",
       [](const fs::path& r) {
         // The target exists and holds a valid state, so only the link itself can be the reason
         // for the refusal.
         write_file(r / "boot/elsewhere.json", kCurrent);
         fs::create_symlink("elsewhere.json", r / "boot/malvend-state.json");
       },
       "", "Loading saved state: \"boot/malvend-state.json\" is a symbolic link, not a regular file"},
      {"a dangling link",
       [](const fs::path& r) { fs::create_symlink("gone.json", r / "boot/malvend-state.json"); }, "",
       "Loading saved state: \"boot/malvend-state.json\" is a symbolic link, not a regular file"},
      {"larger than any state file, refused unread",
       [](const fs::path& r) {
         write_file(r / "boot/malvend-state.json", "");
         // 64 << 20 is 67108864, the limit in the message; one more byte is the smallest size that
         // must be refused.
         fs::resize_file(r / "boot/malvend-state.json", (64u << 20) + 1);  // sparse: nothing to read
       },
       "", "Loading saved state: \"boot/malvend-state.json\" is larger than 67108864 bytes"},
      {"boot is a regular file",
       [](const fs::path& r) {
         fs::remove_all(r / "boot");
         write_file(r / "boot", "");
       },
       "", "Loading saved state: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // Cases leave links, a FIFO or even a regular file named boot behind, so boot is rebuilt
    // before each one.
    fs::remove_all(root_ / "boot");
    fs::create_directories(root_ / "boot");
    c.prepare(root_);
    // The type check keeps the test from opening a FIFO, which would block without a writer. It
    // follows links, so a linked state file is compared too.
    const std::string before = fs::is_regular_file(state_path()) ? read_file(state_path()) : "";
    if (c.error.empty()) {
      const auto state = SavedState::load_from_disk(root_);
      EXPECT_EQ(state ? saved_state_to_compact(*state) : "none", c.written_back) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { SavedState::load_from_disk(root_); }).full(), c.error) << c.what;
    }
    // Loading never changes the file.
    if (fs::is_regular_file(state_path())) {
      EXPECT_EQ(read_file(state_path()), before) << c.what;
    }
  }
  // A missing root is an error, unlike a missing boot directory, and carries a second context
  // naming the path.
  EXPECT_EQ(error_of([&] { SavedState::load_from_disk(root_ / "missing"); }).full(),
            "Loading saved state: opening sysroot '" + (root_ / "missing").string() +
                "': No such file or directory (os error 2)");
}

// A device node would be read without end (/dev/zero's kind here).
TEST_F(StateFileTest, ADeviceNodeAsTheStateFileIsRefusedUnread) {
  // Making a device node needs privilege; without it the test fails here and does not skip.
  ASSERT_EQ(::mknod(state_path().c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << "cannot make a device node: " << std::strerror(errno);
  EXPECT_EQ(error_of([&] { SavedState::load_from_disk(root_); }).full(),
            "Loading saved state: \"boot/malvend-state.json\" is a character device, not a regular file");
}

TEST_F(StateFileTest, WritesCompactJsonWithMode0644) {
  write_file(state_path(), kLegacy);
  const auto state = SavedState::load_from_disk(root_);
  ASSERT_TRUE(state.has_value());
  // Keeping the old file's mode would give 0400, and leaving the new mode to the mask below would
  // give 0600, so 0644 can only come from setting it explicitly.
  fs::permissions(state_path(), fs::perms::owner_read);
  const mode_t saved_mask = umask(077);
  StateLockGuard::unlocked(root()).update_state(*state);
  umask(saved_mask);
  EXPECT_EQ(read_file(state_path()), kCurrent);
  EXPECT_EQ(mode_of(state_path()), 0644u);
  // An unlocked guard takes no lock and creates no lock file.
  EXPECT_FALSE(fs::exists(root_ / "run" / "malvend-lock"));
  // A single name in boot shows that the atomic replacement left no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "boot")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"malvend-state.json"});
}

TEST_F(StateFileTest, WritingFailsPlainlyWhenBootIsUnusable) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  };
  // The cases run in order without a reset between them, and the check after the loop relies on
  // the last one having left its "keep" file.
  const std::vector<Case> cases = {
      {"boot missing", [&] { fs::remove_all(root_ / "boot"); }, "No such file or directory (os error 2)"},
      {"boot a regular file",
       [&] {
         fs::remove_all(root_ / "boot");
         write_file(root_ / "boot", "keep");
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // The messages have no "Writing state file" prefix because boot is opened before that context
    // begins.
    EXPECT_EQ(error_of([&] { StateLockGuard::unlocked(root()).update_state(SavedState{}); }).full(), c.error) << c.what;
  }
  EXPECT_EQ(read_file(root_ / "boot"), "keep");
}

// An flock belongs to the open file description, so this separate open conflicts with a guard even
// in the same process. LOCK_NB makes it return at once, and the close gives up a lock it obtained.
// A file that cannot be opened also yields false.
bool can_lock_now(const fs::path& lock_file) {
  const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return ok;
}

TEST_F(StateFileTest, LockGuardHoldsTheLockAndTheTerminationGuard) {
  const fs::path lock = root_ / "run" / "malvend-lock";
  // Under this mask a plain creation with 0644 would end as 0600, so the mode check below depends
  // on the explicit fchmod.
  const mode_t saved_mask = umask(077);
  {
    StateLockGuard guard = SavedState::acquire_write_lock(root());
    umask(saved_mask);
    EXPECT_TRUE(guard.holds_lock());
    EXPECT_EQ(mode_of(lock), 0644u);
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_FALSE(can_lock_now(lock));
    EXPECT_EQ(SignalTerminationGuard::active(), 1);
    guard.update_state(SavedState{});
    EXPECT_EQ(read_file(state_path()), R"({"installed":{},"pending":null,"static-configs":null})");
    // Moving has to pass the lock on without a gap; the end of the block then releases it.
    StateLockGuard moved = std::move(guard);
    EXPECT_FALSE(can_lock_now(lock));
  }
  umask(saved_mask);
  EXPECT_TRUE(can_lock_now(lock));
  EXPECT_EQ(SignalTerminationGuard::active(), 0);
}

TEST_F(StateFileTest, AnExistingLockFileIsNeverReplaced) {
  const fs::path lock = root_ / "run" / "malvend-lock";
  write_file(lock, "kept");
  // Mode 0600 differs from the 0644 given to new lock files, so a chmod of an existing one would
  // show.
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  stat(lock.c_str(), &before);
  { const StateLockGuard guard = SavedState::acquire_write_lock(root()); }
  struct stat after {};
  stat(lock.c_str(), &after);
  // The inode number would reveal a replacement even if content and mode had been copied.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(read_file(lock), "kept");
}

TEST_F(StateFileTest, LockingErrors) {
  fs::remove_all(root_ / "run");
  EXPECT_EQ(error_of([&] { SavedState::acquire_write_lock(root()); }).full(),
            "Creating lock file: No such file or directory (os error 2)");
  fs::create_directories(root_ / "run");
  // The existence check looks at the link itself and finds it, so creation is skipped and the
  // failure comes from the open, where the absolute target leads out of the root.
  fs::create_symlink("/nonexistent", root_ / "run" / "malvend-lock");
  EXPECT_EQ(error_of([&] { SavedState::acquire_write_lock(root()); }).full(),
            "Opening lock file: \"" + (root_ / "run/malvend-lock").string() + "\": a path led outside of the filesystem");
  // The termination guard is made only after the lock is taken, so a failed attempt leaves none
  // active.
  EXPECT_EQ(SignalTerminationGuard::active(), 0);
}

}  // namespace
}  // namespace malven
