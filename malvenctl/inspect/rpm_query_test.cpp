/*
 * Tests both halves of the package query without running rpm. The RpmParseMetadata tests feed
 * literal query output to the parser and compare the timestamp, version text and package list, or
 * the full error text. The RpmCmdTest tests lay out small directory trees below a temporary root
 * and look at the arguments that rpm_cmd chooses and the one log line it writes. Those tests touch
 * the real file system, so each gets a fresh root and removes it afterwards.
 */
#include "inspect/rpm_query.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/error_of.hpp"
#include "support/logger.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// The list as compact JSON, so that one string comparison covers the names, the versions and their
// order.
std::string versions_json(const ContentMetadata& m) { return json::to_compact(module_list_to_json(m.versions)); }

TEST(RpmParseMetadata, ContentOfTheQueryOutput) {
  struct Case {
    const char* what;
    std::string output;
    const char* timestamp;
    const char* version;
    const char* versions;
  };
  // In the second row the later token overwrites the earlier one in the parser's map, so 7
  // replaces 5. In the third, \xc2\xa0 is the no-break space U+00A0 in UTF-8; the literal is split
  // after it because a hex escape takes every hex digit that follows, and the "a" of the package
  // name is one. The last row shows that the parser sorts the records but does not drop equal
  // ones, unlike parse_evr_vec.
  const std::vector<Case> cases = {
      {"two packages, the later build time first",
       "grub2-efi-x64-2.06-94.x86_64,1700000000 shim-x64-15.8-3.x86_64,1600000000 ", "2023-11-14T22:13:20Z",
       "grub2-efi-x64-2.06-94.x86_64,shim-x64-15.8-3.x86_64",
       R"([{"name":"grub2","rpm_evr":"2.06-94"},{"name":"shim","rpm_evr":"15.8-3"}])"},
      {"the same package for two files counts once, with its last build time",
       "shim-x64-15.8-3.x86_64,5 shim-x64-15.8-3.x86_64,7 ", "1970-01-01T00:00:07Z", "shim-x64-15.8-3.x86_64",
       R"([{"name":"shim","rpm_evr":"15.8-3"}])"},
      {"any white space separates; the version text is in byte order",
       "\n\tz-1-1.x86_64,1\xc2\xa0"
       "a-2-2.x86_64,2\r\n",
       "1970-01-01T00:00:02Z", "a-2-2.x86_64,z-1-1.x86_64",
       R"([{"name":"a","rpm_evr":"2-2"},{"name":"z","rpm_evr":"1-1"}])"},
      {"an epoch and a noarch package", "grub2-common-2.06-94.noarch,3 grub2-efi-x64-1:2.06-94.x86_64,4",
       "1970-01-01T00:00:04Z", "grub2-common-2.06-94.noarch,grub2-efi-x64-1:2.06-94.x86_64",
       // A letter run ranks below a digit run: "common..." orders first.
       R"([{"name":"grub2","rpm_evr":"common-2.06-94.noarch"},{"name":"grub2","rpm_evr":"1:2.06-94"}])"},
      {"records equal after parsing both stay", "a-x-1-1.x86_64,1 a-y-1-1.x86_64,1", "1970-01-01T00:00:01Z",
       "a-x-1-1.x86_64,a-y-1-1.x86_64", R"([{"name":"a","rpm_evr":"1-1"},{"name":"a","rpm_evr":"1-1"}])"},
  };
  for (const auto& c : cases) {
    ContentMetadata m = packagesystem::rpm_parse_metadata(c.output);
    EXPECT_EQ(m.timestamp.to_rfc3339(), c.timestamp) << c.what;
    EXPECT_EQ(m.version, c.version) << c.what;
    EXPECT_EQ(versions_json(m), c.versions) << c.what;
  }
}

TEST(RpmParseMetadata, FaultsOfTheOutput) {
  struct Case {
    std::string output;
    const char* message;
  };
  // A token is split at its first comma, so "1,2" is read as the build time and fails at the
  // second comma. The two range rows take different paths: twenty nines do not fit in 64 bits,
  // while 9000000000000000 does and is turned down by the timestamp. The bad bytes stand at index
  // 15, after the fifteen bytes of "a-1-1.x86_64,1 ", and are reported although a complete token
  // comes before them, since the whole output is validated first.
  const std::vector<Case> cases = {
      {"", "Failed to find any RPM packages matching files in source efidir"},
      {" \n\n \t", "Failed to find any RPM packages matching files in source efidir"},
      {"shim-1-1.x86_64,1 nocomma grub-1-1.x86_64,2", "Failed to parse: nocomma"},
      {"a-1-1.x86_64,1,2", "Failed to parse rpm buildtime: trailing input"},
      {"a-1-1.x86_64,", "Failed to parse rpm buildtime: premature end of input"},
      {"a-1-1.x86_64,yesterday", "Failed to parse rpm buildtime: input contains invalid characters"},
      {"a-1-1.x86_64,99999999999999999999", "Failed to parse rpm buildtime: input is out of range"},
      {"a-1-1.x86_64,9000000000000000", "Failed to parse rpm buildtime: input is out of range"},
      {"a-1-1.x86_64,1 \xff", "invalid utf-8 sequence of 1 bytes from index 15"},
      {"a-1-1.x86_64,1 \xe2\x82", "incomplete utf-8 byte sequence from index 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { packagesystem::rpm_parse_metadata(c.output); }).full(), c.message) << c.output;
  }
}

// Captures the log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures `this`, so the object must stay where it was built until the destructor
    // has uninstalled the logger. Trace level lets the debug lines of rpm_cmd through.
    install_logger(Logger({{"", Level::Trace}}, false, [this](std::string_view l) { lines.emplace_back(l); }));
  }
  ~LogCapture() { uninstall_logger(); }
  std::vector<std::string> lines;
};

class RpmCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/malven-rpmroot-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    // Gives the owner full access to the root again before the tree is removed; directories below
    // it must be restored by the test that locked them.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  void touch(const std::string& rel) {
    // Creates the parents first, as an ofstream does not make directories and would fail silently.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "";
  }
  fs::path root_;
};

TEST_F(RpmCmdTest, ChoosesTheFirstDatabaseDirectoryWithAVisibleEntry) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* chosen;  // below the root; nullptr: no database argument
  };
  const std::vector<Case> cases = {
      {"neither exists", {}, nullptr},
      {"usr/lib/sysimage/rpm", {"usr/lib/sysimage/rpm/rpmdb.sqlite", "usr/share/rpm/Packages"}, "usr/lib/sysimage/rpm"},
      {"usr/share/rpm", {"usr/share/rpm/Packages"}, "usr/share/rpm"},
      {"hidden entries only do not count",
       {"usr/lib/sysimage/rpm/.rpm.lock", "usr/share/rpm/Packages"},
       "usr/share/rpm"},
      {"empty and hidden-only directories", {"usr/lib/sysimage/rpm/.rpm.lock", "usr/share/rpm/.x"}, nullptr},
  };
  for (const auto& c : cases) {
    // The root is shared by all rows, so the files of the previous row must go first.
    fs::remove_all(root_ / "usr");
    for (const auto& f : c.files) touch(f);
    // Done for every row, so the row without files meets both a missing first candidate and an
    // empty second one.
    fs::create_directories(root_ / "usr" / "share" / "rpm");
    // Lives for one row only; its destructor restores the logger state, and the count of one line
    // below holds for a single call.
    LogCapture log;
    Command cmd = ostreeutil::rpm_cmd(root_.string());
    EXPECT_EQ(cmd.program(), "rpm");
    if (c.chosen) {
      const std::string arg = "--dbpath=" + (root_ / c.chosen).string();
      EXPECT_EQ(cmd.get_args(), std::vector<std::string>{arg}) << c.what;
      ASSERT_EQ(log.lines.size(), 1u) << c.what;
      EXPECT_EQ(log.lines[0], "[DEBUG malvend::ostreeutil] Using dbpath \"" + arg + "\"\n") << c.what;
    } else {
      EXPECT_TRUE(cmd.get_args().empty()) << c.what;
      ASSERT_EQ(log.lines.size(), 1u) << c.what;
      EXPECT_EQ(log.lines[0], "[DEBUG malvend::ostreeutil] Failed to find dbpath\n") << c.what;
    }
  }
  // A sysroot given with a final slash gives the same path.
  touch("usr/share/rpm/Packages");
  // Neither form may give a double slash. The last row left only a hidden file in
  // usr/lib/sysimage/rpm, so the file just created makes usr/share/rpm the choice.
  EXPECT_EQ(ostreeutil::rpm_cmd(root_.string() + "/").get_args(),
            std::vector<std::string>{"--dbpath=" + (root_ / "usr/share/rpm").string()});
}

TEST_F(RpmCmdTest, UnreadableCandidateIsAnError) {
  // A candidate that is a file: not "not found", so an error.
  touch("usr/lib/sysimage/rpm");
  // Opening a regular file as a directory gives ENOTDIR, and only ENOENT counts as an absent
  // candidate.
  EXPECT_EQ(error_of([&] { ostreeutil::rpm_cmd(root_.string()); }).os_code(), ENOTDIR);
  // Root may read a directory whatever its permission bits, so EACCES can be provoked only as
  // another user.
  if (geteuid() != 0) {
    fs::remove(root_ / "usr/lib/sysimage/rpm");
    fs::create_directories(root_ / "usr/lib/sysimage/rpm");
    fs::permissions(root_ / "usr/lib/sysimage/rpm", fs::perms::none);
    EXPECT_EQ(error_of([&] { ostreeutil::rpm_cmd(root_.string()); }).os_code(), EACCES);
    // Restored here so that TearDown can enter and remove the directory. The check above is an
    // EXPECT, so a mismatch there does not skip this line.
    fs::permissions(root_ / "usr/lib/sysimage/rpm", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace malven
