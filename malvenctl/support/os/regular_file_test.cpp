#include "support/os/regular_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/error_of.hpp"
#include "support/os/fifo_releaser.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << std::strerror(errno); }

// /dev/zero's kind: a device that reads without end.
void make_zero_device(const fs::path& p) {
  ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0)
      << "cannot make a device node: " << std::strerror(errno);
}

void make_socket(const fs::path& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(s);
}

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/malven-regular-file-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    fs::create_directories(base_ / "root" / "etc");
    fs::create_directories(base_ / "root" / "dev");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path root_path() const { return base_ / "root"; }
  fs::path base_;
};

constexpr FileRules kTen{10};
constexpr FileRules kTenNoLink{10, FinalLink::Refuse};

// Each row prepares root/ and reads one path below it: the contents, or
// the exact error. None of them may block or read without end.
TEST_F(RegularFileTest, ReadsRegularFilesWithinTheBoundAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string path;
    FileRules rules;
    std::string contents;  // expected when no error is
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& r) { write_file(r / "etc/f", "text"); }, "etc/f", kTen, "text", ""},
      {"exactly at the bound", [](const fs::path& r) { write_file(r / "etc/f", "0123456789"); }, "etc/f", kTen,
       "0123456789", ""},
      {"an empty file", [](const fs::path& r) { write_file(r / "etc/f", ""); }, "etc/f", kTen, "", ""},
      {"one byte over the bound", [](const fs::path& r) { write_file(r / "etc/f", "0123456789x"); }, "etc/f", kTen, "",
       "\"etc/f\" is larger than 10 bytes"},
      {"a FIFO", [](const fs::path& r) { make_fifo(r / "etc/f"); }, "etc/f", kTen, "",
       "\"etc/f\" is a FIFO, not a regular file"},
      {"a device node", [](const fs::path& r) { make_zero_device(r / "dev/zero"); }, "dev/zero", kTen, "",
       "\"dev/zero\" is a character device, not a regular file"},
      {"a relative link to a device node",
       [](const fs::path& r) {
         make_zero_device(r / "dev/zero");
         fs::create_symlink("../dev/zero", r / "etc/f");
       },
       "etc/f", kTen, "", "\"etc/f\" is a character device, not a regular file"},
      {"a relative link to a FIFO",
       [](const fs::path& r) {
         make_fifo(r / "etc/fifo");
         fs::create_symlink("fifo", r / "etc/f");
       },
       "etc/f", kTen, "", "\"etc/f\" is a FIFO, not a regular file"},
      {"a socket", [](const fs::path& r) { make_socket(r / "etc/f"); }, "etc/f", kTen, "",
       "\"etc/f\" is a socket, not a regular file"},
      {"a directory", [](const fs::path& r) { fs::create_directory(r / "etc/f"); }, "etc/f", kTen, "",
       "Is a directory (os error 21)"},
      {"a relative link to a regular file, followed",
       [](const fs::path& r) {
         write_file(r / "etc/target", "linked");
         fs::create_symlink("target", r / "etc/f");
       },
       "etc/f", kTen, "linked", ""},
      {"a link where links are refused",
       [](const fs::path& r) {
         write_file(r / "etc/target", "linked");
         fs::create_symlink("target", r / "etc/f");
       },
       "etc/f", kTenNoLink, "", "\"etc/f\" is a symbolic link, not a regular file"},
      {"a link to a directory above the file where links are refused: only the last one counts",
       [](const fs::path& r) {
         fs::create_directory(r / "real");
         write_file(r / "real/f", "through");
         fs::create_directory_symlink("real", r / "dir");
       },
       "dir/f", kTenNoLink, "through", ""},
      {"a link leading out of the root", [](const fs::path& r) { fs::create_symlink("/dev/zero", r / "etc/f"); },
       "etc/f", kTen, "", "\"ROOT/etc/f\": a path led outside of the filesystem"},
      {"a dangling link", [](const fs::path& r) { fs::create_symlink("gone", r / "etc/f"); }, "etc/f", kTen, "",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_path());
    fs::create_directories(root_path() / "etc");
    fs::create_directories(root_path() / "dev");
    c.prepare(root_path());
    const Dir root = Dir::open_ambient_dir(root_path());
    if (c.error.empty()) {
      EXPECT_EQ(read_regular_file(root, c.path, c.rules), c.contents) << c.what;
      EXPECT_EQ(read_regular_file_optional(root, c.path, c.rules), c.contents) << c.what;
      EXPECT_EQ(read_regular_file_plain((root_path() / c.path).string(), c.rules), c.contents) << c.what;
    } else {
      // The root's own path named as ROOT.
      std::string error = error_of([&] { read_regular_file(root, c.path, c.rules); }).full();
      if (const size_t at = error.find(root_path().string()); at != std::string::npos) {
        error.replace(at, root_path().string().size(), "ROOT");
      }
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
}

TEST_F(RegularFileTest, OnlyAMissingFileIsNone) {
  const Dir root = Dir::open_ambient_dir(root_path());
  EXPECT_EQ(read_regular_file_optional(root, "etc/missing", kTen), std::nullopt);
  EXPECT_EQ(read_regular_file_optional(root, "missing/f", kTen), std::nullopt);
  EXPECT_EQ(error_of([&] { read_regular_file(root, "etc/missing", kTen); }).os_code(), ENOENT);
  write_file(root_path() / "etc/file", "x");
  // "etc/file/f" fails with ENOTDIR: only a name that does not exist gives none.
  EXPECT_EQ(error_of([&] { read_regular_file_optional(root, "etc/file/f", kTen); }).os_code(), ENOTDIR);
  make_fifo(root_path() / "etc/fifo");
  EXPECT_EQ(error_of([&] { read_regular_file_optional(root, "etc/fifo", kTen); }).full(),
            "\"etc/fifo\" is a FIFO, not a regular file");
}

// The running system's files by plain path: links are followed wherever
// they lead, what they lead to must still be a regular file in the bound.
TEST_F(RegularFileTest, PlainPathsOfTheRunningSystem) {
  EXPECT_EQ(error_of([] { read_regular_file_plain("/dev/zero", kTen); }).full(),
            "\"/dev/zero\" is a character device, not a regular file");
  const fs::path fifo = base_ / "fifo";
  make_fifo(fifo);
  fs::create_symlink(fifo, base_ / "link");
  EXPECT_EQ(error_of([&] { read_regular_file_plain((base_ / "link").string(), kTen); }).full(),
            "\"" + (base_ / "link").string() + "\" is a FIFO, not a regular file");
  EXPECT_EQ(error_of([] { read_regular_file_plain(std::string("/etc/os-release\0x", 17), kTen); }).os_code(), EINVAL);
  EXPECT_EQ(error_of([] { read_regular_file_plain("/nonexistent/x", kTen); }).os_code(), ENOENT);
}

// A file may hold more than its status says (files of /proc report a size
// of 0): reading stops one byte past the bound, so memory stays bounded
// whatever the file holds.
TEST_F(RegularFileTest, ReadingStopsPastTheBoundWhateverTheReportedSize) {
  RegularFile file = RegularFile::open_plain("/proc/self/status", FileRules{64});
  EXPECT_EQ(file.metadata().len(), 0u);
  EXPECT_EQ(error_of([&] { file.read_all(); }).full(), "\"/proc/self/status\" is larger than 64 bytes");
  // Where the bound is above what it holds, the whole file arrives.
  EXPECT_NE(read_regular_file_plain("/proc/self/status", FileRules{1 << 20}).find("Name:"), std::string::npos);
}

// The file stays open after reading, for the queries that need the same
// inode; its status is the one it had when it was opened.
TEST_F(RegularFileTest, TheOpenFileAndItsStatus) {
  write_file(root_path() / "etc/f", "12345");
  ::chmod((root_path() / "etc/f").c_str(), 0640);
  const Dir root = Dir::open_ambient_dir(root_path());
  RegularFile file = RegularFile::open(root, "etc/f", kTen);
  EXPECT_EQ(file.metadata().permissions(), 0640u);
  EXPECT_EQ(file.metadata().len(), 5u);
  EXPECT_EQ(file.read_all(), "12345");
  struct stat st {};
  ASSERT_EQ(::fstat(file.fd(), &st), 0);
  EXPECT_EQ(st.st_ino, file.metadata().raw().st_ino);
  // Reads block as usual again: the descriptor is no longer non-blocking.
  EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// Writing: a regular file (or none) is opened emptied, blocking as usual;
// anything else at the name is refused as the readers refuse it, without
// waiting on a FIFO or opening a device.
TEST_F(RegularFileTest, OpensForWritingOnlyARegularFileOrNone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& etc)> make;  // etc/f
    std::string result;                             // the mode and contents after writing "new", or the error
  };
  const std::vector<Case> cases = {
      {"none: created with the mode given", [](const fs::path&) {}, "600 new"},
      {"a regular file: emptied, its mode kept",
       [](const fs::path& etc) {
         write_file(etc / "f", "old and longer");
         ::chmod((etc / "f").c_str(), 0644);
       },
       "644 new"},
      {"a FIFO", [](const fs::path& etc) { make_fifo(etc / "f"); }, "\"etc/f\" is a FIFO, not a regular file"},
      {"a device", [](const fs::path& etc) { make_zero_device(etc / "f"); },
       "\"etc/f\" is a character device, not a regular file"},
      {"a link to a regular file",
       [](const fs::path& etc) {
         write_file(etc / "target", "t");
         fs::create_symlink("target", etc / "f");
       },
       "\"etc/f\" is a symbolic link, not a regular file"},
      {"a directory", [](const fs::path& etc) { fs::create_directory(etc / "f"); }, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    const fs::path etc = root_path() / "etc";
    fs::remove_all(etc);
    fs::create_directories(etc);
    c.make(etc);
    const Dir root = Dir::open_ambient_dir(root_path());
    const FifoReleaser releaser({(etc / "f").string()});
    std::string got;
    try {
      const OwnedFd fd = open_regular_for_writing(root, "etc/f", 0600);
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.what;
      ASSERT_EQ(::write(fd.get(), "new", 3), 3) << c.what;
      struct stat st {};
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      std::ifstream in(etc / "f");
      got = fmt::format("{:o} {}", st.st_mode & 07777, std::string(std::istreambuf_iterator<char>(in), {}));
    } catch (const Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, c.result) << c.what;
  }
}

}  // namespace
}  // namespace malven
