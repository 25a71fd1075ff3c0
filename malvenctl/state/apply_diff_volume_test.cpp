// Tree application on an ext4 stand-in for the EFI system partition (a loop
// device in a private mount namespace), run through state_test_tool under
// strace: the result equals the target, no ".btmp." entry is left, and the
// file system sees sync, the swaps, sync, freeze and thaw in that order.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_volume.hpp"
#include "state/file_tree.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;
using testing::ScratchVolume;

struct File {
  std::string content;
  fs::perms mode = fs::perms(0644);
};
using Tree = std::map<std::string, File>;

void materialise(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [path, file] : tree) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << file.content;
    fs::permissions(root / path, file.mode);
  }
}

// Key -> size and digest, and every path with its type and file mode.
std::map<std::string, std::string> contents_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [key, meta] : FileTree::new_from_dir(Dir::open_ambient_dir(root)).children) {
    out[key] = std::to_string(meta.size) + " " + meta.sha512;
  }
  return out;
}

std::vector<std::string> temporary_names(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".btmp.")) out.push_back(e.path().lexically_relative(root));
  }
  return out;
}

// The operations of a strace log that matter here, in order:
//   syncfs / exchange TMP NAME / rename TMP NAME / freeze / thaw / cp ARGS...
std::vector<std::string> operations(const std::string& log) {
  static const std::regex exchange(R"re(renameat2\(\d+, "([^"]+)", \d+, "([^"]+)", RENAME_EXCHANGE\) = 0)re");
  static const std::regex rename(R"re(renameat2?\(\d+, "([^"]+)", \d+, "([^"]+)"(, 0)?\) = 0)re");
  static const std::regex cp(R"re(execve\("[^"]*/cp", \[([^\]]*)\].* = 0)re");
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find("syncfs(") != std::string::npos && line.ends_with("= 0")) {
      out.push_back("syncfs");
    } else if (std::regex_search(line, m, exchange)) {
      out.push_back("exchange " + m[1].str() + " " + m[2].str());
    } else if (std::regex_search(line, m, rename)) {
      out.push_back("rename " + m[1].str() + " " + m[2].str());
    } else if (line.find("FIFREEZE") != std::string::npos) {
      out.push_back(line.ends_with("= 0") ? "freeze" : "freeze failed");
    } else if (line.find("FITHAW") != std::string::npos) {
      out.push_back(line.ends_with("= 0") ? "thaw" : "thaw failed");
    } else if (std::regex_search(line, m, cp)) {
      std::string args = std::regex_replace(m[1].str(), std::regex(R"re("|, )re"), " ");
      args = std::regex_replace(args, std::regex(" +"), " ");
      out.push_back(args.substr(1, args.size() - 2));
    }
  }
  return out;
}

class ApplyDiffOnExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::scratch_volume_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    volume_ = std::make_unique<ScratchVolume>(ScratchVolume::Kind::Ext4);
  }

  // Runs the tool: the difference from `old_tree` to `new_tree` applied to
  // the destination, under strace, with `fifos` made FIFOs once the trees
  // are listed. Returns the wait status.
  int apply(const std::string& failpoints = "", const std::vector<std::string>& fifos = {}) {
    std::vector<std::string> argv = {"env"};
    if (!failpoints.empty()) argv.push_back("FAILPOINTS=" + failpoints);
    argv.insert(argv.end(), {"strace", "-f", "-qq", "-o", (work_.path() + "/trace"), "-e",
                             "trace=execve,syncfs,rename,renameat,renameat2,ioctl", STATE_TEST_TOOL, "apply", old_dir(),
                             new_dir(), dest()});
    argv.insert(argv.end(), fifos.begin(), fifos.end());
    last_ = sandbox::run(argv);
    std::ifstream in(work_.path() + "/trace");
    trace_ = operations(std::string(std::istreambuf_iterator<char>(in), {}));
    return last_.wait_status;
  }

  // Fresh trees: the recorded one and the destination hold `old_tree`, the
  // payload holds `new_tree`.
  void lay_out(const Tree& old_tree, const Tree& new_tree) {
    fs::remove_all(old_dir());
    fs::remove_all(new_dir());
    fs::remove_all(dest());
    materialise(old_dir(), old_tree);
    materialise(new_dir(), new_tree);
    materialise(dest(), old_tree);
  }

  std::string old_dir() const { return work_.path() + "/old"; }
  std::string new_dir() const { return work_.path() + "/new"; }
  std::string dest() const { return volume_->path() + "/EFI"; }

  std::unique_ptr<ScratchVolume> volume_;
  sandbox::TempDir work_;
  sandbox::RunResult last_;
  std::vector<std::string> trace_;
};

const std::vector<std::string> kEnd = {"syncfs", "syncfs", "freeze", "thaw"};

std::vector<std::string> ops(std::vector<std::string> before_end) {
  before_end.insert(before_end.end(), kEnd.begin(), kEnd.end());
  return before_end;
}

TEST_F(ApplyDiffOnExt4, BringsTheDestinationToTheTarget) {
  struct Case {
    const char* what;
    Tree old_tree;
    Tree new_tree;
    std::function<void(const fs::path& dest)> prepare;  // after the old tree is in place
    std::vector<std::string> trace;
  };
  const File x{"x"};
  const std::vector<Case> cases = {
      {"an empty difference", {{"vendor/a", x}}, {{"vendor/a", x}}, nullptr, kEnd},
      {"a changed top-level file",
       {{"f", {"old"}}, {"vendor/a", x}},
       {{"f", {"new", fs::perms(0755)}}, {"vendor/a", x}},
       nullptr,
       ops({"syncfs", "exchange .btmp.f f"})},
      {"a new top-level directory",
       {{"vendor/a", x}},
       {{"vendor/a", x}, {"NEW/sub/b", {"b"}}},
       nullptr,
       ops({"syncfs", "rename .btmp.NEW NEW"})},
      {"several changes in one directory: one copy, one swap",
       {{"vendor/a", {"a1"}}, {"vendor/b", {"b1"}}, {"vendor/sub/c", {"c1"}}, {"vendor/keep", x}},
       {{"vendor/a", {"a2"}},
        {"vendor/b", {"b2", fs::perms(0600)}},
        {"vendor/sub/c", {"c2"}},
        {"vendor/keep", x},
        {"vendor/sub/new/d", {"d"}}},
       nullptr,
       ops({"cp -a vendor .btmp.vendor", "syncfs", "exchange .btmp.vendor vendor"})},
      {"a removal beside changes in the same directory",
       {{"vendor/a", {"a1"}}, {"vendor/gone", x}, {"BOOT/x", x}},
       {{"vendor/a", {"a2"}}, {"BOOT/x", x}},
       nullptr,
       ops({"cp -a vendor .btmp.vendor", "syncfs", "exchange .btmp.vendor vendor"})},
      {"a removal of a top-level file happens in place",
       {{"top", x}, {"vendor/a", x}},
       {{"vendor/a", x}},
       nullptr,
       kEnd},
      {"a removal below a directory the destination lacks",
       {{"GONE/x", x}, {"vendor/a", x}},
       {{"vendor/a", x}},
       [](const fs::path& dest) { fs::remove_all(dest / "GONE"); },
       kEnd},
      {"everything new on an empty destination",
       {},
       {{"BOOT/BOOTX64.EFI", {"boot"}},
        {"vendor/grubx64.efi", {"grub"}},
        {"vendor/fonts/unicode.pf2", {"font"}},
        {"top.cfg", {"cfg"}}},
       nullptr,
       ops({"syncfs", "rename .btmp.BOOT BOOT", "rename .btmp.top.cfg top.cfg", "rename .btmp.vendor vendor"})},
      {"leftovers of an interrupted run are removed first",
       {{"vendor/a", {"a1"}}},
       {{"vendor/a", {"a2"}}},
       [x](const fs::path& dest) {
         materialise(
             dest,
             {{".btmp.vendor/a", {"half"}}, {".btmp.vendor/junk", x}, {"vendor/.btmp.deep/x", x}, {".btmp.file", x}});
       },
       ops({"cp -a vendor .btmp.vendor", "syncfs", "exchange .btmp.vendor vendor"})},
      {"a payload in name/version/EFI layout lands below the EFI directory",
       {{"vendor/shimx64.efi", {"1"}}},
       {{"shim/15.8/EFI/vendor/shimx64.efi", {"2"}}, {"shim/15.8/EFI/vendor/mmx64.efi", {"m"}}},
       nullptr,
       ops({"cp -a vendor .btmp.vendor", "syncfs", "exchange .btmp.vendor vendor"})},
  };
  for (const auto& c : cases) {
    lay_out(c.old_tree, c.new_tree);
    if (c.prepare) c.prepare(dest());

    ASSERT_EQ(apply(), 0) << c.what << ": " << last_.err;
    EXPECT_EQ(trace_, c.trace) << c.what;
    EXPECT_EQ(temporary_names(dest()), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(contents_of(dest()), contents_of(new_dir())) << c.what;
    for (const auto& [path, file] : c.new_tree) {
      const std::string landed = filetree::get_dest_efi_path(path);
      EXPECT_EQ(fs::status(fs::path(dest()) / landed).permissions(), file.mode) << c.what << ": " << landed;
    }
    EXPECT_FALSE(volume_->is_frozen()) << c.what;
  }
}

TEST_F(ApplyDiffOnExt4, NewDirectoriesAreMadeWithMode0700) {
  lay_out({}, {{"NEW/sub/b", {"b"}}});
  ASSERT_EQ(apply(), 0) << last_.err;
  EXPECT_EQ(fs::status(dest() + "/NEW").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dest() + "/NEW/sub").permissions(), fs::perms(0700));
}

TEST_F(ApplyDiffOnExt4, ATemporaryLinkIsLeftAlone) {
  lay_out({{"vendor/a", {"a1"}}}, {{"vendor/a", {"a2"}}});
  fs::create_symlink("vendor", dest() + "/.btmp.link");
  ASSERT_EQ(apply(), 0) << last_.err;
  EXPECT_TRUE(fs::is_symlink(dest() + "/.btmp.link"));
  EXPECT_EQ(temporary_names(dest()), std::vector<std::string>{".btmp.link"});
}

// A failpoint after the first swap stops the run with its message; the
// next run removes what was left and reaches the target.
TEST_F(ApplyDiffOnExt4, StopsAfterExactlyOneSwapAtTheFailpoint) {
  const Tree old_tree = {{"BOOT/x", {"x1"}}, {"vendor/a", {"a1"}}};
  const Tree new_tree = {{"BOOT/x", {"x2"}}, {"vendor/a", {"a2"}}};
  lay_out(old_tree, new_tree);

  const int status = apply("update::exchange=return(boom)");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(last_.err, "error: boom\n");
  EXPECT_EQ(trace_, (std::vector<std::string>{"cp -a BOOT .btmp.BOOT", "cp -a vendor .btmp.vendor", "syncfs",
                                              "exchange .btmp.BOOT BOOT"}));
  std::vector<std::string> left = temporary_names(dest());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".btmp.BOOT", ".btmp.vendor"}));
  // Swapped: BOOT is new, its old content waits under the temporary name;
  // vendor is still old, its new copy was never swapped in.
  const auto read = [&](const std::string& rel) {
    std::ifstream in(dest() + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("BOOT/x"), "x2");
  EXPECT_EQ(read(".btmp.BOOT/x"), "x1");
  EXPECT_EQ(read("vendor/a"), "a1");
  EXPECT_EQ(read(".btmp.vendor/a"), "a2");

  ASSERT_EQ(apply(), 0) << last_.err;
  EXPECT_EQ(temporary_names(dest()), std::vector<std::string>{});
  EXPECT_EQ(contents_of(dest()), contents_of(new_dir()));

  // Without a message the point fails with the synthetic one.
  materialise(dest(), old_tree);
  apply("update::exchange=return");
  EXPECT_EQ(last_.err, "error: synthetic failpoint\n");
}

// A file of either side replaced by a FIFO after the trees were listed:
// the application stops at that file with an error, without waiting on the
// FIFO, before any live entry changed.
TEST_F(ApplyDiffOnExt4, AFileReplacedByAFifoAfterTheListingIsRefused) {
  struct Case {
    const char* what;
    Tree old_tree;
    Tree new_tree;
    std::string fifo;  // relative to the work folder: "new/..." or "dest/..."
    std::string err;
  };
  const std::vector<Case> cases = {
      {"in the payload",
       {{"vendor/a", {"a1"}}},
       {{"vendor/a", {"a2"}}},
       "new/vendor/a",
       "error: copying \"vendor/a\" to \".btmp.vendor/a\": \"vendor/a\" is a FIFO, not a regular file\n"},
      {"on the ESP, where a changed top-level file is written",
       {{"top", {"old"}}},
       {{"top", {"new"}}},
       "dest/.btmp.top",
       "error: copying \"top\" to \".btmp.top\": \".btmp.top\" is a FIFO, not a regular file\n"},
  };
  for (const Case& c : cases) {
    lay_out(c.old_tree, c.new_tree);
    const std::string fifo = c.fifo.starts_with("dest/") ? dest() + c.fifo.substr(4) : work_.path() + "/" + c.fifo;

    const int status = apply("", {fifo});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status;
    EXPECT_EQ(last_.err, c.err) << c.what;
    for (const auto& [path, file] : c.old_tree) {
      std::ifstream in(dest() + "/" + path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file.content) << c.what << ": " << path;
    }
    EXPECT_FALSE(volume_->is_frozen()) << c.what;
  }
}

}  // namespace
}  // namespace malven
