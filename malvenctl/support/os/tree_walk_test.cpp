/*
 * Runs walk_tree over small trees built under /tmp and compares what it reports as strings. The
 * fixture makes a new base directory for each test and removes it afterwards; walk() turns each
 * visited entry into one line of path, type and depth. Where a directory holds several entries the
 * results are sorted first, because the listing order is up to the file system.
 */
#include "support/os/tree_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/os/descriptor_limit.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char templ[] = "/tmp/malven-tree-walk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base_ = templ;
  }
  void TearDown() override { fs::remove_all(base_); }

  void file(const std::string& rel) const {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel) << "x";
  }
  // "path type depth" of every entry visited, in the walk's order.
  std::vector<std::string> walk(int max_depth) const {
    static const std::map<FileType, std::string> names = {
        {FileType::Directory, "dir"}, {FileType::File, "file"}, {FileType::Symlink, "link"}};
    std::vector<std::string> out;
    walk_tree(Dir::open_ambient_dir(base_), max_depth, [&](const WalkEntry& e) {
      // at() throws for a type missing from the table, so an unexpected type fails the test
      // instead of passing unnoticed.
      out.push_back(e.path + " " + names.at(e.type) + " " + std::to_string(e.depth));
    });
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path base_;
};

TEST_F(TreeWalkTest, EachDirectoryBeforeWhatItHoldsDownToTheLimit) {
  file("a/b/c/d");
  // A single chain has one possible order, so the unsorted comparison also checks that parents
  // come first.
  EXPECT_EQ(walk(0), (std::vector<std::string>{"a dir 1", "a/b dir 2", "a/b/c dir 3", "a/b/c/d file 4"}));
  EXPECT_EQ(walk(2), (std::vector<std::string>{"a dir 1", "a/b dir 2"}));
}

TEST_F(TreeWalkTest, SymbolicLinksAreEntriesNeverFollowed) {
  file("target/inside");
  // If this link were followed, an extra "to-dir/inside" would show up in the result.
  fs::create_directory_symlink(base_ / "target", base_ / "to-dir");
  fs::create_symlink("missing", base_ / "dangling");
  fs::create_symlink("loop", base_ / "loop");
  EXPECT_EQ(sorted(walk(0)), (std::vector<std::string>{"dangling link 1", "loop link 1", "target dir 1",
                                                       "target/inside file 2", "to-dir link 1"}));
}

// A directory the walk cannot open (here: no descriptor left for it) is
// passed over with what lies below it; the entries after it, wherever the
// listing puts them, are still visited.
TEST_F(TreeWalkTest, GoesOnPastADirectoryItCannotOpen) {
  file("aaa/f");
  std::string deep = "deep";
  // 61 directories in all, "deep" itself and 60 below it, which is the bound tested further down.
  for (int i = 0; i < 60; ++i) deep += "/d";
  fs::create_directories(base_ / deep);
  file("zzz/f");
  std::vector<std::string> got;
  {
    const DescriptorLimit limit(12);
    got = walk(0);
  }
  std::vector<std::string> deepest;
  for (const std::string& e : got) {
    if (e.starts_with("deep")) deepest.push_back(e);
  }
  ASSERT_FALSE(deepest.empty());
  EXPECT_LT(deepest.size(), 61u) << "the chain was walked to its end: the limit did not bite";
  // How far the chain gets depends on the descriptors already open, so its entries are dropped
  // before the exact comparison.
  got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("deep"); }),
            got.end());
  EXPECT_EQ(sorted(got), (std::vector<std::string>{"aaa dir 1", "aaa/f file 2", "zzz dir 1", "zzz/f file 2"}));
}

}  // namespace
}  // namespace malven
