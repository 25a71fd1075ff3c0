/*
 * Exercises directory handles on real files: the fixture builds a temporary tree with "in", which
 * the tests open as a handle, and "out", which no path given to that handle may reach. Links and
 * files are planted through std::filesystem, the operation runs through the handle, and the
 * outcome is then checked through std::filesystem or stat, so the code under test does not vouch
 * for itself. Tests about containment compare snapshots of "out" taken before and after. Failures
 * are caught as Error values and compared by system error code, by full text, or with
 * escape_named.
 */
#include "support/os/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "support/os/dir_ext.hpp"
#include "support/error_of.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// The mode is set after the file is written, so the process umask does not shape it and a
// read-only mode such as 0400 does not get in the way of the writing.
void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything an open file holds.
std::string read_fd(const OwnedFd& fd) {
  std::string out;
  char buffer[4096];
  // A read may return fewer bytes than asked for, so the loop appends what came and goes on until
  // read gives 0 at the end of the file.
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Everything under a directory: type, mode, size and contents by path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to directories, so a link out of the tree adds one
  // entry and not the contents of its target.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself; stat would report the target's mode and size, and fail on a
    // dangling link.
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) v += ":" + read_file(e.path());
    if (S_ISLNK(st.st_mode)) v += ":" + fs::read_symlink(e.path()).string();
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

// An escape refusal: the refusal's text, with the path refused named in
// front of it, a path below the handle at `handle` or an absolute one as
// given.
::testing::AssertionResult escape_named(const Error& e, const fs::path& handle) {
  // The chain must hold exactly two parts, the path and the refusal beneath it; a bare refusal or
  // one wrapped twice fails here.
  if (e.root_cause() != kEscapeMessage || e.chain().size() != 2) return ::testing::AssertionFailure() << e.full();
  // For the handle /tmp/t/in and the path ../out/victim the message must start with "/tmp/t/in/
  // after its opening quote: the path is named as given, not resolved. rfind with position 0
  // matches at the start only.
  const std::string below = "\"" + handle.string() + "/";
  if (e.message().rfind(below, 0) != 0 && e.message().rfind("\"/", 0) != 0) {
    return ::testing::AssertionFailure() << e.full();
  }
  return ::testing::AssertionSuccess();
}

// Each test gets its own tree, so tests can leave links, odd modes and leftovers behind without
// affecting one another.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/malven-dir-test-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array. On
    // failure the assertion leaves SetUp before base_ is set, and the test body does not run.
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    fs::create_directories(base_ / "in" / "sub");
    fs::create_directories(base_ / "out" / "dir");
    write_file(base_ / "out" / "victim", "secret\n");
    write_file(base_ / "out" / "dir" / "inner", "inner\n");
  }
  // remove_all deletes links without following them, so links planted by a test cannot widen what
  // is removed.
  void TearDown() override { fs::remove_all(base_); }

  Dir in() const { return Dir::open_ambient_dir(base_ / "in"); }
  fs::path base_;
};

// Every operation, given a path that leads outside its handle in any way,
// is refused with the same error and changes nothing outside.
TEST_F(DirTest, EscapesAreRefusedByEveryOperation) {
  const fs::path in_path = base_ / "in";
  // Three kinds of way out: "up" is a relative link, "abs" an absolute one, and c1 a chain. c1
  // leads to c2, c2 to sub/c3, and c3 to ../../out, which is read from in/sub and so arrives at
  // the outer directory.
  fs::create_directory_symlink("../out", in_path / "up");
  fs::create_directory_symlink(base_ / "out", in_path / "abs");
  fs::create_symlink("c2", in_path / "c1");
  fs::create_symlink("sub/c3", in_path / "c2");
  fs::create_symlink("../../out", in_path / "sub" / "c3");
  fs::create_symlink("../out/victim", in_path / "victim_link");
  // The target does not exist, so an open with O_CREAT that followed this link would create
  // out/created, and the snapshot would show it.
  fs::create_symlink("../out/created", in_path / "dangling_link");
  fs::create_directory_symlink("../out/dir", in_path / "dir_link");
  write_file(in_path / "mine", "mine\n");

  // Taken after the links and "mine" are in place, so any later difference comes from the
  // operations under test.
  const auto outside_before = snapshot(base_ / "out");
  const auto inside_before = snapshot(in_path);
  Dir d = in();

  // Paths whose parent part leads outside; the final name exists there.
  const std::vector<std::string> paths = {(base_ / "out" / "victim").string(),
                                          "../out/victim",
                                          "sub/../../out/victim",
                                          "up/victim",
                                          "abs/victim",
                                          "c1/victim",
                                          "up/dir/../victim"};
  using Op = std::function<void(const std::string&)>;
  // Each operation gets the path in a form it could succeed on if it escaped. Directory operations
  // append "/..", while the creating ones append "x", since ../out/victimx does not exist yet and
  // would show up as new. The renames pair the path with a harmless inside name, so only the
  // outside path can cause the refusal.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"open", [&](const std::string& p) { d.open(p); }},
      {"open_with create", [&](const std::string& p) { d.open_with(p, O_WRONLY | O_CREAT | O_TRUNC, 0644); }},
      {"open_dir", [&](const std::string& p) { d.open_dir(p + "/.."); }},
      {"metadata", [&](const std::string& p) { d.metadata(p); }},
      {"symlink_metadata", [&](const std::string& p) { d.symlink_metadata(p); }},
      {"create_dir", [&](const std::string& p) { d.create_dir(p + "x"); }},
      {"create_dir_all", [&](const std::string& p) { d.create_dir_all(p + "x/y"); }},
      {"remove_file", [&](const std::string& p) { d.remove_file(p); }},
      {"rename from", [&](const std::string& p) { d.rename(p, d, "stolen"); }},
      {"rename to", [&](const std::string& p) { d.rename("mine", d, p); }},
      {"read_dir", [&](const std::string& p) { d.read_dir(p + "/.."); }},
      {"open_optional", [&](const std::string& p) { (void)open_optional(d, p); }},
      {"open_dir_optional", [&](const std::string& p) { (void)open_dir_optional(d, p + "/.."); }},
      {"remove_file_optional", [&](const std::string& p) { (void)remove_file_optional(d, p); }},
      {"symlink_metadata_optional", [&](const std::string& p) { (void)symlink_metadata_optional(d, p); }},
      {"atomic_write_with_perms", [&](const std::string& p) { atomic_write_with_perms(d, p, "pwned\n", 0644); }},
      {"subdir_of", [&](const std::string& p) { (void)subdir_of(d, p); }},
  };
  // All 17 operations meet all 7 paths, 119 refusals in all. The code must be EACCES for the
  // optional variants too: an escape is not reported as a missing file.
  for (const auto& [name, op] : ops) {
    for (const auto& p : paths) {
      Error e = error_of([&] { op(p); });
      EXPECT_TRUE(escape_named(e, in_path)) << name << " " << p;
      EXPECT_EQ(e.os_code(), EACCES) << name << " " << p;
    }
  }

  // Following a final symbolic link that leads outside.
  const std::vector<std::pair<const char*, std::function<void()>>> follow = {
      {"open", [&] { d.open("victim_link"); }},
      {"open_optional", [&] { (void)open_optional(d, "victim_link"); }},
      {"open_with create through a dangling link", [&] { d.open_with("dangling_link", O_WRONLY | O_CREAT, 0644); }},
      {"open_with truncate", [&] { d.open_with("victim_link", O_WRONLY | O_TRUNC); }},
      {"metadata", [&] { d.metadata("victim_link"); }},
      {"open_dir", [&] { d.open_dir("dir_link"); }},
      {"open_dir_optional", [&] { (void)open_dir_optional(d, "dir_link"); }},
      {"read_dir", [&] { d.read_dir("dir_link"); }},
      {"open_dir ..", [&] { d.open_dir(".."); }},
  };
  // Here the parent part stays inside and only the last component leads out, so checking the
  // parent alone would not be enough to refuse these.
  for (const auto& [name, op] : follow) {
    Error e = error_of(op);
    EXPECT_TRUE(escape_named(e, in_path)) << name;
  }
  // is_dir answers false instead of throwing, although each of these names leads to a directory
  // that really exists outside.
  EXPECT_FALSE(d.is_dir("dir_link"));
  EXPECT_FALSE(d.is_dir("up"));
  EXPECT_FALSE(d.is_dir(".."));

  EXPECT_EQ(snapshot(base_ / "out"), outside_before);
  EXPECT_EQ(snapshot(in_path), inside_before);
  std::vector<std::string> top;
  // Catches anything created beside the two directories, which neither snapshot covers. Directory
  // order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(base_)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"in", "out"}));
}

TEST_F(DirTest, DotDotThatStaysInsideIsFine) {
  write_file(base_ / "in" / "file", "data\n");
  // Read from in/sub, ../file is in/file: the link climbs one level but does not leave the handle.
  fs::create_symlink("../file", base_ / "in" / "sub" / "back");
  Dir d = in();
  EXPECT_TRUE(d.metadata("sub/../file").is_file());
  EXPECT_TRUE(d.metadata("sub/back").is_file());
  // symlink_metadata reports the link itself, where metadata on the same name reported the file
  // behind it.
  EXPECT_TRUE(d.symlink_metadata("sub/back").is_symlink());
}

TEST_F(DirTest, OptionalOperationsTurnOnlyNotFoundIntoNone) {
  write_file(base_ / "in" / "file", "data\n");
  Dir d = in();
  EXPECT_FALSE(open_optional(d, "missing").has_value());
  // The parent exists here and only the last name is missing, which gives none just as at the top
  // level.
  EXPECT_FALSE(open_optional(d, "sub/missing").has_value());
  EXPECT_FALSE(open_dir_optional(d, "missing").has_value());
  EXPECT_FALSE(symlink_metadata_optional(d, "missing").has_value());
  EXPECT_TRUE(open_optional(d, "file").has_value());
  EXPECT_TRUE(open_dir_optional(d, "sub").has_value());
  EXPECT_TRUE(symlink_metadata_optional(d, "file")->is_file());

  // "file/x" fails with ENOTDIR: only a name that does not exist gives none.
  const std::vector<std::pair<const char*, std::function<void()>>> below_file = {
      {"open_optional", [&] { (void)open_optional(d, "file/x"); }},
      {"open_dir_optional", [&] { (void)open_dir_optional(d, "file/x"); }},
      {"remove_file_optional", [&] { (void)remove_file_optional(d, "file/x"); }},
      {"symlink_metadata_optional", [&] { (void)symlink_metadata_optional(d, "file/x"); }},
  };
  // With ENOTDIR the path is malformed for this tree rather than absent, so it must reach the
  // caller as an error.
  for (const auto& [name, op] : below_file) EXPECT_EQ(error_of(op).os_code(), ENOTDIR) << name;

  // Not found is an error for the plain operations.
  EXPECT_EQ(error_of([&] { d.open_dir("missing"); }).os_code(), ENOENT);
  EXPECT_EQ(error_of([&] { d.open("missing"); }).os_code(), ENOENT);

  // The result tells whether something was removed: true for the first call, false for the second,
  // which finds the name gone.
  EXPECT_TRUE(remove_file_optional(d, "file"));
  EXPECT_FALSE(remove_file_optional(d, "file"));
}

TEST_F(DirTest, RemoveFileRemovesTheLinkNotItsTarget) {
  write_file(base_ / "in" / "target", "t\n");
  fs::create_symlink("target", base_ / "in" / "link");
  Dir d = in();
  EXPECT_TRUE(remove_file_optional(d, "link"));
  EXPECT_EQ(read_file(base_ / "in" / "target"), "t\n");
}

// The mode must come out as requested whatever the old file's mode and the umask are. Without an
// explicit mode change, 0644 under umask 077 would end as 0600, and 0755 under 0777 as 0.
TEST_F(DirTest, AtomicWriteSetsExactlyTheRequestedMode) {
  struct ModeCase {
    int old_mode;  // -1: no old file
    mode_t requested;
    mode_t umask_value;
  };
  const ModeCase cases[] = {
      {-1, 0644, 022},    {-1, 0644, 077}, {0644, 0600, 022}, {0600, 0644, 077},
      {0600, 0755, 0777}, {0666, 0640, 0}, {-1, 04755, 022},
  };
  Dir d = in();
  for (const auto& c : cases) {
    // Does nothing when the file is absent, as in the first round; later it keeps the previous
    // round's mode from leaking into a case that wants no old file.
    fs::remove(base_ / "in" / "f");
    if (c.old_mode >= 0) write_file(base_ / "in" / "f", "old contents\n", static_cast<mode_t>(c.old_mode));
    // The umask belongs to the whole process, so it is put back right after the write, before an
    // assertion can leave the test.
    mode_t saved = umask(c.umask_value);
    atomic_write_with_perms(d, "f", "new\n", c.requested);
    umask(saved);
    struct stat st {};
    ASSERT_EQ(stat((base_ / "in" / "f").c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so the
    // 04755 case is compared in full.
    EXPECT_EQ(st.st_mode & 07777, c.requested) << std::oct << c.old_mode << " " << c.requested << " " << c.umask_value;
    EXPECT_EQ(read_file(base_ / "in" / "f"), "new\n");
  }
  // Nothing but the file itself is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : d.read_dir(".")) names.push_back(e.file_name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
}

TEST_F(DirTest, AtomicWriteIntoSubdirectoriesAndOverLinks) {
  write_file(base_ / "in" / "target", "target\n");
  fs::create_symlink("target", base_ / "in" / "sub" / "link");
  Dir d = in();

  // The new file takes the place of the link itself. Had the link been followed, the contents
  // would have landed in its target, which must stay as it was.
  atomic_write_with_perms(d, "sub/link", "replaced\n", 0644);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base_ / "in" / "sub" / "link")));
  EXPECT_EQ(read_file(base_ / "in" / "sub" / "link"), "replaced\n");
  EXPECT_EQ(read_file(base_ / "in" / "target"), "target\n");

  // Large contents go through whole.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  // The size is 3145745 bytes, with 17 odd bytes at the end, so contents cut off at a round size
  // would not compare equal.
  atomic_write_with_perms(d, "./sub/big", big, 0600);
  EXPECT_EQ(read_file(base_ / "in" / "sub" / "big"), big);

  struct FailCase {
    const char* path;
    const char* message;
    int os_code;
  };
  const FailCase failures[] = {
      {"", "Not a file name", EINVAL},
      {"/", "Not a file name", EINVAL},
      {"sub/..", "Not a file name", EINVAL},
      {".", "Not a file name", EINVAL},
      {"missing/f", "No such file or directory (os error 2)", ENOENT},
      {"target/f", "Not a directory (os error 20)", ENOTDIR},
      {"sub", "Is a directory (os error 21)", EISDIR},
  };
  // Paths without a usable last name are refused with EINVAL and a text that carries no system
  // error suffix; the others report the system's own error, from the parent for missing/f and
  // target/f and from the existing directory for sub.
  for (const auto& f : failures) {
    Error e = error_of([&] { atomic_write_with_perms(d, f.path, "x", 0644); });
    EXPECT_EQ(e.full(), f.message) << f.path;
    EXPECT_EQ(e.os_code(), f.os_code) << f.path;
  }
  EXPECT_TRUE(fs::is_directory(base_ / "in" / "sub"));
  std::vector<std::string> names;
  // "sub" may hold only what the two successful writes put there, so a temporary file left behind
  // in it would fail the comparison.
  for (const auto& e : d.read_dir("sub")) names.push_back(e.file_name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big", "link"}));
}

TEST_F(DirTest, SubdirOfSplitsParentAndName) {
  Dir d = in();
  // A single name needs no new handle: the parent is d itself, as the address comparison shows, so
  // d must outlive this result.
  SubdirOf top = subdir_of(d, "name");
  EXPECT_FALSE(top.owns_parent());
  EXPECT_EQ(&top.parent(), &d);
  EXPECT_EQ(top.name(), "name");

  // With a directory part the result owns a newly opened handle for it. Doubled and trailing
  // slashes do not produce empty names.
  SubdirOf nested = subdir_of(d, "sub//name/");
  EXPECT_TRUE(nested.owns_parent());
  EXPECT_EQ(nested.name(), "name");
  struct stat a {
  }, b{};
  // Two descriptors or paths with the same inode number within this one tree stand for the same
  // directory.
  fstat(nested.parent().fd(), &a);
  stat((base_ / "in" / "sub").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A "." component is dropped wherever it stands, also at the end, where the name before it is
  // used.
  EXPECT_EQ(subdir_of(d, "sub/./name").name(), "name");
  EXPECT_EQ(subdir_of(d, "sub/name/.").name(), "name");
  EXPECT_EQ(error_of([&] { (void)subdir_of(d, "missing/name"); }).os_code(), ENOENT);
}

TEST_F(DirTest, CreateDirAll) {
  write_file(base_ / "in" / "file", "f\n");
  Dir d = in();
  d.create_dir_all("a/b/c");
  EXPECT_TRUE(fs::is_directory(base_ / "in" / "a" / "b" / "c"));
  d.create_dir_all("a/b/c");  // existing: fine
  d.create_dir_all("");       // nothing to do
  fs::create_directory_symlink("a", base_ / "in" / "alink");
  d.create_dir_all("alink/b");  // a link to a directory counts as one

  // A file in the middle of the path gives ENOTDIR, because nothing can lie below it; a file as
  // the last component gives EEXIST, because the name is taken by something that is not a
  // directory.
  Error e = error_of([&] { d.create_dir_all("file/x/y"); });
  EXPECT_EQ(e.os_code(), ENOTDIR);
  EXPECT_EQ(error_of([&] { d.create_dir_all("file"); }).os_code(), EEXIST);

  // With a umask of 0 the requested mode arrives unreduced; under 077, for example, 0750 would
  // become 0700.
  mode_t saved = umask(0);
  d.create_dir_all("m/n", 0750);
  umask(saved);
  EXPECT_EQ(d.metadata("m/n").permissions(), 0750u);
}

TEST_F(DirTest, IsDirFollowsLinksAndNeverFails) {
  write_file(base_ / "in" / "file", "f\n");
  fs::create_directory_symlink("sub", base_ / "in" / "to_sub");
  fs::create_symlink("nowhere", base_ / "in" / "dangling");
  Dir d = in();
  // Failed lookups also count as "not a directory": a dangling link, a missing name and a path
  // through a file all give false.
  const std::pair<const char*, bool> cases[] = {{"sub", true},       {"to_sub", true}, {".", true},
                                                {"dangling", false}, {"file", false},  {"missing", false},
                                                {"file/x", false}};
  for (const auto& [p, expected] : cases) EXPECT_EQ(d.is_dir(p), expected) << p;
}

TEST_F(DirTest, EntryNamesMustBeUtf8) {
  // The bytes c3 a9 form one valid UTF-8 character, while ff cannot occur in UTF-8 at all.
  write_file(base_ / "in" / "caf\xc3\xa9", "");
  write_file(base_ / "in" / "bad\xff", "");
  Dir d = in();
  int bad = 0;
  for (const auto& e : d.read_dir(".")) {
    // Listing the directory succeeds even with the bad name in it; raw_name gives its bytes, and
    // the error comes only when file_name is asked for.
    if (e.raw_name() == "bad\xff") {
      Error err = error_of([&] { (void)e.file_name(); });
      EXPECT_EQ(err.os_code(), EILSEQ);
      ++bad;
    } else {
      EXPECT_NO_THROW((void)e.file_name()) << e.raw_name();
    }
  }
  // Makes sure the bad entry was really listed, as otherwise the loop would pass without testing
  // it.
  EXPECT_EQ(bad, 1);
}

TEST_F(DirTest, EveryDescriptorIsCloseOnExec) {
  write_file(base_ / "in" / "file", "f\n");
  Dir d = in();
  Dir sub = d.open_dir("sub");
  OwnedFd file = d.open("file");
  OwnedFd created = d.open_with("new", O_WRONLY | O_CREAT, 0600);
  OwnedFd again = reopen_as_ownedfd(d);
  Dir clone = d.try_clone();
  // Close-on-exec belongs to each descriptor and not to the open file, so every way of getting
  // one, clones included, is checked separately.
  for (int fd : {d.fd(), sub.fd(), file.get(), created.get(), again.get(), clone.fd()}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  struct stat a {
  }, b{};
  // The reopened descriptor must stand for the same directory as the handle, not merely for some
  // directory.
  fstat(again.get(), &a);
  fstat(d.fd(), &b);
  EXPECT_TRUE(S_ISDIR(a.st_mode));
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(DirTest, RemoveDirAllRemovesLinksNotTheirTargets) {
  const fs::path t = base_ / "in" / "tree";
  fs::create_directories(t / "a" / "b" / "c");
  write_file(t / "top", "top\n");
  // Removing a file needs write permission on its directory, not on the file, so a read-only one
  // must not stop the removal.
  write_file(t / "a" / "b" / "c" / "deep", "deep\n", 0400);
  // One link to a directory and one to a file lie at different depths of the tree. Following
  // either would change "out" and break the final snapshot comparison.
  fs::create_directory_symlink(base_ / "out" / "dir", t / "a" / "to_outside_dir");
  fs::create_symlink(base_ / "out" / "victim", t / "a" / "b" / "to_outside_file");
  fs::create_directory_symlink("../out/dir", base_ / "in" / "linked_tree");
  const auto outside_before = snapshot(base_ / "out");
  Dir d = in();

  // A link at the path itself is refused and left, with its target.
  EXPECT_EQ(error_of([&] { remove_dir_all(d, "linked_tree"); }).os_code(), ENOTDIR);
  EXPECT_TRUE(fs::is_symlink(base_ / "in" / "linked_tree"));
  EXPECT_EQ(error_of([&] { remove_dir_all(d, "missing"); }).os_code(), ENOENT);
  EXPECT_EQ(error_of([&] { remove_dir_all(d, "../out/dir"); }).full(),
            "\"" + (base_ / "in").string() + "/../out/dir\": " + std::string(kEscapeMessage));
  // A plain file is refused as well: this call removes directories only and leaves the tree for
  // the next call.
  EXPECT_EQ(error_of([&] { remove_dir_all(d, "tree/top"); }).os_code(), ENOTDIR);

  remove_dir_all(d, "tree");
  // symlink_status does not follow links, so even a dangling link left at this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
  EXPECT_TRUE(fs::is_directory(base_ / "in" / "sub"));
  EXPECT_EQ(snapshot(base_ / "out"), outside_before);
}

// A root handle is "/" of what lies below it: absolute links lead inside
// it and ".." stays at its top, as for the running system's own "/".
// Handles opened below it, and plain ones, still refuse every way out,
// naming the path.
TEST_F(DirTest, RootHandleResolvesAbsoluteLinksInsideIt) {
  const fs::path in_path = base_ / "in";
  write_file(in_path / "sub" / "f", "inside\n");
  fs::create_symlink("/sub/f", in_path / "abs_file");
  fs::create_directory_symlink("/sub", in_path / "abs_dir");
  // There are more ".." than levels: the surplus ones stay at the top, so the link ends at sub/f
  // below the root handle.
  fs::create_symlink("../../../../sub/f", in_path / "climbing");
  fs::create_symlink("/sub/f", in_path / "sub" / "abs_back");
  const Dir root = Dir::open_root(in_path);
  const Dir plain = in();
  // Opened through a link, this handle stands for in/sub, yet its errors name in/abs_dir, the path
  // it was opened by, as the last case expects.
  const Dir below = root.open_dir("abs_dir");
  const std::string in_text = in_path.string();
  struct Case {
    const char* what;
    // Held by reference, so the handles must outlive the list of cases.
    const Dir& dir;
    std::string path;
    std::string result;  // the contents read, or the error
  };
  // A root handle resolves absolute targets only when they come from links; an absolute path or a
  // climbing one given by the caller is refused even there.
  const std::vector<Case> cases = {
      {"an absolute link to a file", root, "abs_file", "inside\n"},
      {"through an absolute link to a directory", root, "abs_dir/f", "inside\n"},
      {"a link climbing above the top", root, "climbing", "inside\n"},
      {"a handle opened through an absolute link", below, "f", "inside\n"},
      {"a given absolute path", root, "/sub/f", "\"/sub/f\": a path led outside of the filesystem"},
      {"a given path climbing above", root, "sub/../../in/sub/f",
       "\"" + in_text + "/sub/../../in/sub/f\": a path led outside of the filesystem"},
      {"an absolute link below a plain handle", plain, "abs_file",
       "\"" + in_text + "/abs_file\": a path led outside of the filesystem"},
      {"an absolute link below a handle opened from the root", below, "abs_back",
       "\"" + in_text + "/abs_dir/abs_back\": a path led outside of the filesystem"},
  };
  // Contents and error text are compared with the same field, so an open that succeeds where a
  // refusal is due fails the check, and so does the reverse.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(read_fd(c.dir.open(c.path)), c.result) << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.result) << c.what;
    }
  }
  EXPECT_TRUE(root.metadata("abs_dir").is_dir());
  // A clone keeps the root behaviour; resolved as by a plain handle, this absolute link would be
  // refused.
  EXPECT_TRUE(root.try_clone().metadata("abs_file").is_file());
  // The two entries are f and abs_back, both in in/sub, reached here through the absolute link.
  EXPECT_EQ(root.read_dir("abs_dir").size(), 2u);
}

TEST_F(DirTest, RenameExchangeSwapsAnyTwoEntriesAtOnce) {
  write_file(base_ / "in" / "file", "file\n");
  write_file(base_ / "in" / "sub" / "inner", "inner\n");
  Dir d = in();
  // The two entries differ in type, and the directory is not empty. Afterwards "file" is the
  // directory that holds inner, and "sub" is the regular file.
  rename_exchange(d, "file", "sub");
  EXPECT_TRUE(fs::is_directory(base_ / "in" / "file"));
  EXPECT_EQ(read_file(base_ / "in" / "file" / "inner"), "inner\n");
  EXPECT_EQ(read_file(base_ / "in" / "sub"), "file\n");
  // "sub" is a plain file by now, so this swaps two files in different directories: the text
  // "inner" moves to sub and "file" to file/inner.
  rename_exchange(d, "file/inner", "sub");  // across directories below the handle
  EXPECT_EQ(read_file(base_ / "in" / "sub"), "inner\n");
  EXPECT_EQ(read_file(base_ / "in" / "file" / "inner"), "file\n");

  // Both names must exist. A failed exchange leaves the first entry in place with its contents, as
  // the next check shows.
  EXPECT_EQ(error_of([&] { rename_exchange(d, "sub", "missing"); }).os_code(), ENOENT);
  EXPECT_EQ(read_file(base_ / "in" / "sub"), "inner\n");
  EXPECT_EQ(error_of([&] { rename_exchange(d, "sub", "../out/victim"); }).full(),
            "\"" + (base_ / "in").string() + "/../out/victim\": " + std::string(kEscapeMessage));
  EXPECT_EQ(read_file(base_ / "out" / "victim"), "secret\n");
}

}  // namespace
}  // namespace malven
