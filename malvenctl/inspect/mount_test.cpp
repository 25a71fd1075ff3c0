// The findmnt readers of both modules (mount records, file-system
// inspection), and their errors through answers only a fake findmnt gives.
#include "inspect/mount.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_tools.hpp"
#include "inspect/filesystem.hpp"
#include "sandbox.hpp"
#include "support/error_of.hpp"

namespace malven {
namespace {

// A file that cannot be opened reads as empty text, so a tool that was never run shows up as a
// mismatch against the expected log line.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// findmnt -J -v --output=SOURCE,TARGET,MAJ:MIN,FSTYPE,OPTIONS,UUID of a
// tmpfs with a child mount, as util-linux 2.38 prints it.
const char* const kTree = R"({
   "filesystems": [
      {
         "source": "tmpfs",
         "target": "/run",
         "maj:min": "0:25",
         "fstype": "tmpfs",
         "options": "rw,nosuid,nodev,size=3266208k,nr_inodes=819200,mode=755",
         "uuid": null,
         "children": [
            {
               "source": "/dev/vda2",
               "target": "/run/media/esp",
               "maj:min": "252:2",
               "fstype": "vfat",
               "options": "rw,relatime,fmask=0077,dmask=0077",
               "uuid": "6948-5950",
               "label": "ESP"
            }
         ]
      },{
         "source": "/dev/vda3",
         "target": "/boot",
         "maj:min": "252:3",
         "fstype": "ext4",
         "options": "rw,relatime",
         "uuid": "e21d86a2-606e-410b-8e2f-01a4133418cd"
      }
   ]
})";

// Syntax errors of the JSON tokenizer, as both readers pass them on.
const char* const kTrailing =
    "parse error at line 1, column 19: syntax error while parsing value - unexpected '{'; expected end of input";
// The column is one past the end when the input stops early: the text has 9 characters and the
// error names column 10.
const char* const kUnclosed =
    "parse error at line 1, column 10: syntax error while parsing object key - invalid string: missing closing "
    "quote; last read: '\"filesys'; expected string literal";
// A std::string, like kNoValue below, because the failure cases put a context prefix in front with
// +, which two string literals held by pointer do not allow.
const std::string kCutObject =
    "parse error at line 1, column 31: syntax error while parsing object key - unexpected end of input; expected "
    "string literal";
const std::string kNoValue =
    "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
    "'{', or a literal";

// Feeds one text to both readers. The mount reader keeps the tree, while the file-system reader
// takes only the top-level records and fewer fields of each.
TEST(MountRecords, ReadsFindmntOutput) {
  const mount::Findmnt out = mount::parse_findmnt(kTree);
  ASSERT_EQ(out.filesystems.size(), 2u);
  const mount::Filesystem& run = out.filesystems[0];
  EXPECT_EQ(run.source, "tmpfs");
  EXPECT_EQ(run.maj_min, "0:25");
  // A JSON null in an optional field reads the same as a missing key.
  EXPECT_FALSE(run.uuid.has_value());
  ASSERT_TRUE(run.children.has_value());
  // The child in the text also has a "label" key. The record has no member for it, so equality
  // here shows that an unknown key is passed over without disturbing the known ones.
  const mount::Filesystem esp{"/dev/vda2", "/run/media/esp", "252:2", "vfat", "rw,relatime,fmask=0077,dmask=0077",
                              "6948-5950", std::nullopt};
  EXPECT_EQ(run.children->at(0), esp);
  EXPECT_EQ(out.filesystems[1].uuid, "e21d86a2-606e-410b-8e2f-01a4133418cd");

  const filesystem::Findmnt small = filesystem::parse_findmnt(kTree);
  ASSERT_EQ(small.filesystems.size(), 2u);
  EXPECT_EQ(small.filesystems[1],
            (filesystem::Filesystem{"/dev/vda3", "ext4", "rw,relatime", "e21d86a2-606e-410b-8e2f-01a4133418cd"}));
  // Device numbers are kept beside the records, in the same order, and only for the top level: the
  // child's 252:2 does not appear.
  EXPECT_EQ(small.device_numbers, (std::vector<std::string>{"0:25", "252:3"}));
}

// Pins the exact wording and position of reading errors, for both readers on the same texts.
// Changing a record's fields changes the element counts quoted here, 7 for a mount record and 4
// for a file-system record.
TEST(MountRecords, ReaderErrors) {
  struct Case {
    const char* json;
    const char* mount_error;       // of the mount records
    const char* filesystem_error;  // of the file-system inspection
  };
  // Columns count from 1 and name the last character read when the error was found. In the first
  // case "options": ends at column 82, so null fills 83 to 86 and the error says 86. A missing
  // field is noticed at the closing brace, column 58 in the second case, and a duplicate at the
  // end of the repeated key, column 38 in the third.
  const Case cases[] = {
      {R"({"filesystems":[{"source":"a","target":"/","maj:min":"0:1","fstype":"x","options":null}]})",
       "invalid type: null, expected a string at line 1 column 86",
       "invalid type: null, expected a string at line 1 column 86"},
      {R"({"filesystems":[{"source":"a","fstype":"x","options":"rw"}]})", "missing field `target` at line 1 column 58",
       nullptr},
      {R"({"filesystems":[{"source":"a","source":"b"}]})", "duplicate field `source` at line 1 column 38",
       "duplicate field `source` at line 1 column 38"},
      {R"({"filesystems":[["a","x"]]})",
       "invalid length 2, expected struct Filesystem with 7 elements at line 1 column 25",
       "invalid length 2, expected struct Filesystem with 4 elements at line 1 column 25"},
      {R"([])", "invalid length 0, expected struct Findmnt with 1 element at line 1 column 2",
       "invalid length 0, expected struct Findmnt with 1 element at line 1 column 2"},
      {R"({"filesystems":{}})", "invalid type: map, expected a sequence at line 1 column 17",
       "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"filesystems":[1]})", "invalid type: integer `1`, expected struct Filesystem at line 1 column 17",
       "invalid type: integer `1`, expected struct Filesystem at line 1 column 17"},
      {R"({"filesystems":[]}{})", kTrailing, kTrailing},
      {R"({"filesys)", kUnclosed, kUnclosed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { mount::parse_findmnt(c.json); }).full(), c.mount_error) << c.json;
    // A null expectation marks a text that only the mount reader refuses: the file-system record
    // has no target. Such a text is not given to the second reader here.
    if (c.filesystem_error) {
      EXPECT_EQ(error_of([&] { filesystem::parse_findmnt(c.json); }).full(), c.filesystem_error) << c.json;
    }
  }
  // The array form in declaration order.
  const auto a = mount::parse_findmnt(R"([[["src","/t","0:5","ext4","ro",null,null]]])");
  // The brackets are, from the outside, the Findmnt record, its list of filesystems, and one
  // record. All seven places are filled, with null for the absent uuid and children; options is
  // the fifth.
  EXPECT_EQ(a.filesystems.at(0).options, "ro");
  const auto b = filesystem::parse_findmnt(R"([[["src","ext4","ro","u"]]])");
  // The array form of the shorter record has four places and none for the device number.
  EXPECT_EQ(b.filesystems.at(0).uuid, "u");
}

// findmnt answers that only a fake gives, seen through both inspections.
class FakeFindmnt : public ::testing::Test {
 protected:
  // The fake tool learns from the environment where its reply and its log are, so both paths are
  // set before a test runs anything. The reply file itself does not exist until answer() writes
  // it.
  void SetUp() override {
    output_ = scratch_.path() + "/output.json";
    log_ = scratch_.path() + "/log";
    setenv("FAKE_FINDMNT_OUTPUT", output_.c_str(), 1);
    setenv("FAKE_TOOL_LOG", log_.c_str(), 1);
  }
  // Clears the two variables set by answer() as well as those from SetUp. The environment belongs
  // to the whole process, so a leftover exit code or message would reach later tests.
  void TearDown() override {
    for (const char* v : {"FAKE_FINDMNT_OUTPUT", "FAKE_FINDMNT_STDERR", "FAKE_FINDMNT_EXIT", "FAKE_TOOL_LOG"}) {
      unsetenv(v);
    }
  }
  // Sets up the reply for the runs that follow and drops the log of earlier ones, so a test that
  // reads the log sees only what ran since the last call. Exit code and error text are reset to
  // success and nothing unless given.
  void answer(const std::string& json, int exit_code = 0, const std::string& err = "") {
    // The temporary stream is closed at the end of this statement, so the whole reply is on disk
    // before findmnt is started.
    std::ofstream(output_) << json;
    setenv("FAKE_FINDMNT_EXIT", std::to_string(exit_code).c_str(), 1);
    setenv("FAKE_FINDMNT_STDERR", err.c_str(), 1);
    // Removing a log that does not exist yet is not an error, which the first call in a test
    // relies on.
    std::filesystem::remove(log_);
  }

  fake_tools::OnPath fakes_{{"findmnt"}};
  sandbox::TempDir scratch_;
  std::string output_, log_;
};

// Compares the whole command line and the working directory as the fake logs them. The two
// inspections differ in column order, and only the mount one passes --mountpoint.
TEST_F(FakeFindmnt, RunsInTheDirectoryAndAsksAboutDot) {
  const Dir dir = Dir::open_ambient_dir(scratch_.path());
  answer(R"({"filesystems":[{"source":"a","target":"/x","maj:min":"0:1","fstype":"ext4","options":"rw"}]})");
  EXPECT_EQ(mount::inspect_filesystem_of_dir(dir).source, "a");
  EXPECT_EQ(read_file(log_), "findmnt -J -v --output=SOURCE,TARGET,MAJ:MIN,FSTYPE,OPTIONS,UUID --mountpoint . (in " +
                                 scratch_.path() + ")\n");
  // This reply has neither target nor maj:min, which the file-system reader does without. The call
  // also empties the log, so the next comparison sees a single line.
  answer(R"({"filesystems":[{"source":"a","fstype":"ext4","options":"rw","uuid":"u"}]})");
  EXPECT_EQ(filesystem::inspect_filesystem(dir).uuid, "u");
  EXPECT_EQ(read_file(log_),
            "findmnt -J -v --output=SOURCE,FSTYPE,OPTIONS,UUID,MAJ:MIN . (in " + scratch_.path() + ")\n");
  // The handle lent to the tool is still open and usable.
  EXPECT_TRUE(dir.metadata(".").is_dir());
}

// The same replies go through both inspections, whose contexts differ: the file-system one quotes
// the path in its prefix, while the mount one names it only in its own message about missing data.
TEST_F(FakeFindmnt, FailuresCarryTheInspectionContext) {
  const Dir dir = Dir::open_ambient_dir(scratch_.path());
  struct Case {
    std::string json;
    int exit_code;
    std::string err;
    std::string mount_error, filesystem_error;
  };
  // The cases run from a well-formed but empty answer, through cut-off and empty text, to a
  // failing tool. In the last one the exit code 1 appears as wait status 256, since the code sits
  // in the second byte (1 * 256), and the tool's standard error follows the status line.
  const Case cases[] = {
      {R"({"filesystems":[]})", 0, "", "Inspecting filesystem: findmnt returned no data for .",
       "Inspecting filesystem \".\": findmnt returned no data"},
      {R"({"filesystems":[{"source":"a",)", 0, "", "Inspecting filesystem: " + kCutObject,
       "Inspecting filesystem \".\": " + kCutObject},
      {"", 0, "", "Inspecting filesystem: " + kNoValue, "Inspecting filesystem \".\": " + kNoValue},
      {"", 1, "findmnt: can't read /proc/self/mountinfo\n",
       "Inspecting filesystem: Subprocess failed: ExitStatus(unix_wait_status(256))\n"
       "findmnt: can't read /proc/self/mountinfo\n",
       "Inspecting filesystem \".\": Subprocess failed: ExitStatus(unix_wait_status(256))\n"
       "findmnt: can't read /proc/self/mountinfo\n"},
  };
  for (const auto& c : cases) {
    answer(c.json, c.exit_code, c.err);
    EXPECT_EQ(error_of([&] { mount::inspect_filesystem_of_dir(dir); }).full(), c.mount_error) << c.json;
    EXPECT_EQ(error_of([&] { filesystem::inspect_filesystem(dir); }).full(), c.filesystem_error) << c.json;
  }
}

// Covers the choice among several records for one mount point. The sources "lower" and "upper"
// tell which record was picked.
TEST_F(FakeFindmnt, StackedMountsPreferTheDirectorysOwnDevice) {
  const Dir dir = Dir::open_ambient_dir(scratch_.path());
  // Taken at run time, since the device number of the scratch directory differs between machines.
  const std::string own = mount::device_number_of(dir);
  // Builds two records for the same target that differ in device number, with the lower mount
  // first, the order in which findmnt lists a stack.
  auto two = [](const std::string& first, const std::string& second) {
    return R"({"filesystems":[{"source":"lower","target":"/m","maj:min":")" + first +
           R"(","fstype":"ext4","options":"rw","uuid":"L"},{"source":"upper","target":"/m","maj:min":")" + second +
           R"(","fstype":"tmpfs","options":"rw","uuid":"U"}]})";
  };
  struct Case {
    std::string json;
    const char* source;
  };
  const Case cases[] = {
      {two("9999:1", own), "upper"},       // the hidden lower mount is listed first
      {two(own, "9999:2"), "lower"},       // a handle opened before the upper mount came
      {two("9999:1", "9999:2"), "lower"},  // nothing matches: the first, as findmnt printed it
  };
  // In the first case 9999:1 is passed over and the second record matches, giving "upper". In the
  // last neither matches and the fallback gives "lower".
  for (const auto& c : cases) {
    answer(c.json);
    EXPECT_EQ(mount::inspect_filesystem_of_dir(dir).source, c.source) << c.json;
    EXPECT_EQ(filesystem::inspect_filesystem(dir).source, c.source) << c.json;
    // The lower-level lookup keeps the first record whatever the handle.
    EXPECT_EQ(mount::findmnt_filesystem({"--mountpoint"}, &dir, ".").source, "lower");
  }
}

}  // namespace
}  // namespace malven
