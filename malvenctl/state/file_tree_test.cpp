/*
 * Checks file trees against real directories and hand-built records. The fixture gives each of its
 * tests a fresh temporary directory, which the test fills through write() and opens through dir();
 * tests that compare only paths or trees in memory do without it. Many tests loop over a table of
 * cases whose `what` text names the failing row. Loops that reuse the directory empty it first, so
 * a case cannot see what an earlier one left behind.
 */
#include "state/file_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "state/file_tree_json.hpp"
#include "support/error_of.hpp"
#include "support/os/fifo_releaser.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

const std::string kEmptyDigest =
    "sha512:cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
    "47417a81a538327af927da3e";
const std::string kAbcDigest =
    "sha512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
    "23643ce80e2a9ac94fa54ca49f";

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/malven-file-tree-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links made by
  // the tests cannot lead it out of base_.
  void TearDown() override { fs::remove_all(base_); }

  // Creates missing parent directories, base_ included, and truncates a file that is already
  // there. The stream is a temporary, destroyed at the end of its statement, so the text is
  // flushed and the file closed before a test reads it.
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = base_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  Dir dir(const std::string& rel = "") const { return Dir::open_ambient_dir(base_ / rel); }

  fs::path base_;
};

TEST_F(FileTreeTest, DigestsOfKnownContents) {
  write("empty", "");
  write("abc", "abc");
  // Several chunks and a partial one; checked against sha512sum.
  std::string big(3 * 8192 + 77, '\0');
  // The cast keeps the low eight bits, so the contents run through varied byte values: byte 0 is
  // 3, byte 36 is 255, and byte 37 is 262 - 256 = 6. In all there are 3 * 8192 + 77 = 24653 bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  write("big", big);
  const Dir d = dir();
  const FileMetadata empty = FileMetadata::new_from_path(d, "empty");
  EXPECT_EQ(empty, (FileMetadata{std::nullopt, 0, kEmptyDigest}));
  EXPECT_EQ(FileMetadata::new_from_path(d, "abc"), (FileMetadata{std::nullopt, 3, kAbcDigest}));

  const FileMetadata m = FileMetadata::new_from_path(d, "big");
  EXPECT_EQ(m.size, big.size());
  FILE* p = popen(("sha512sum " + (base_ / "big").string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  // popen succeeds even when the shell cannot find sha512sum; the lack of output then shows here.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  // sha512sum prints the digest before the file name, and 64 bytes in hexadecimal take 128
  // characters.
  EXPECT_EQ(m.sha512, "sha512:" + std::string(line, 128));

  EXPECT_EQ(error_of([&] { FileMetadata::new_from_path(d, "missing"); }).os_code(), ENOENT);
}

TEST_F(FileTreeTest, WalksKeyThePayloadBelowItsEfiDirectory) {
  write("shim/15.8/EFI/vendor/shimx64.efi", "abc");
  write("shim/15.8/EFI/BOOT/BOOTX64.EFI", "");
  write("grub2/2.06/EFI/vendor/grubx64.efi", "abc");
  write("top.txt", "abc");
  const FileTree tree = FileTree::new_from_dir(dir());
  // Comparing the text also fixes the order of the keys: "BOOT" comes first because capitals
  // precede small letters in byte order. "top.txt" has no "EFI" as third component, so its key and
  // its source are the same.
  EXPECT_EQ(json::to_compact(file_tree_to_json(tree)),
            R"({"children":{"BOOT/BOOTX64.EFI":{"source":"shim/15.8/EFI/BOOT/BOOTX64.EFI","size":0,"sha512":")" +
                kEmptyDigest + R"("},"top.txt":{"source":"top.txt","size":3,"sha512":")" + kAbcDigest +
                R"("},"vendor/grubx64.efi":{"source":"grub2/2.06/EFI/vendor/grubx64.efi","size":3,"sha512":")" +
                kAbcDigest +
                R"("},"vendor/shimx64.efi":{"source":"shim/15.8/EFI/vendor/shimx64.efi","size":3,)"
                R"("sha512":")" +
                kAbcDigest + R"("}}})");
  // The round trip compares whole trees, sources included, and so also shows that the reader's
  // path check accepts what a walk produces.
  EXPECT_EQ(read_file_tree(json::parse(json::to_compact(file_tree_to_json(tree)))), tree);

  const auto unsorted = FileTree::unsorted_from_dir(dir());
  // The unsorted form keeps the walked paths as keys and leaves `source` absent, so nothing is
  // mapped or merged here.
  ASSERT_EQ(unsorted.size(), 4u);
  EXPECT_EQ(unsorted.at("shim/15.8/EFI/BOOT/BOOTX64.EFI"), (FileMetadata{std::nullopt, 0, kEmptyDigest}));
  EXPECT_EQ(unsorted.at("top.txt"), (FileMetadata{std::nullopt, 3, kAbcDigest}));

  fs::create_directory(base_ / "nothing");
  EXPECT_EQ(json::to_compact(file_tree_to_json(FileTree::new_from_dir(dir("nothing")))), R"({"children":{}})");
}

// Two payloads that place a file at the same key: the walked path later in
// byte order wins, whatever order the directory lists them in.
TEST_F(FileTreeTest, CollidingKeysKeepThePathLaterInByteOrder) {
  for (const bool reversed : {false, true}) {
    // This removes base_ itself as well, so it has to be made again. Writing the files in both
    // orders gives the file system a chance to list them differently.
    fs::remove_all(base_);
    fs::create_directories(base_);
    // In byte order "a-b/" comes before "a/", since '-' is 0x2d and '/' is 0x2f, although "a"
    // alone is the shorter name. The path under "b" is last either way.
    const std::vector<std::pair<std::string, std::string>> files = {{"a/1/EFI/vendor/grubx64.efi", "from a"},
                                                                    {"b/1/EFI/vendor/grubx64.efi", "from b, longer"},
                                                                    {"a-b/1/EFI/vendor/grubx64.efi", "from a-b"}};
    if (reversed) {
      for (auto it = files.rbegin(); it != files.rend(); ++it) write(it->first, it->second);
    } else {
      for (const auto& [path, text] : files) write(path, text);
    }
    const FileTree tree = FileTree::new_from_dir(dir());
    ASSERT_EQ(tree.children.size(), 1u);
    EXPECT_EQ(tree.children.at("vendor/grubx64.efi").source, "b/1/EFI/vendor/grubx64.efi") << reversed;
    // The three texts are 6, 14 and 8 bytes long, so the size proves that the metadata came from
    // the same file as the source.
    EXPECT_EQ(tree.children.at("vendor/grubx64.efi").size, 14u) << reversed;
  }
}

TEST_F(FileTreeTest, WalkRefusesTemporaryNamesLinksAndSpecialFiles) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;  // empty: the walk succeeds
  };
  const std::vector<Case> cases = {
      {"a temporary directory deep down", [](const fs::path& b) { fs::create_directories(b / "x/y/.btmp.EFI"); },
       "File .btmp.EFI contains our temporary prefix!"},
      {"a file named exactly the prefix", [](const fs::path& b) { std::ofstream(b / "x" / ".btmp."); },
       "File .btmp. contains our temporary prefix!"},
      {"a name that only ends with the prefix", [](const fs::path& b) { std::ofstream(b / "x" / "a.btmp."); }, ""},
      {"a link to a regular file", [](const fs::path& b) { fs::create_symlink("f", b / "x" / "y" / "link"); },
       "Unsupported symbolic link link"},
      {"a link to a directory", [](const fs::path& b) { fs::create_directory_symlink("y", b / "x" / "dlink"); },
       "Unsupported symbolic link dlink"},
      {"a named pipe", [](const fs::path& b) { mkfifo((b / "x" / "fifo").c_str(), 0600); },
       "Unsupported non-file/directory fifo"},
      {"a name that is not UTF-8", [](const fs::path& b) { std::ofstream(b / "x" / "bad\xff"); },
       "Getting file name: Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(base_);
    // Recreates base_ and supplies the directories x and x/y that the cases build in, as well as
    // the file and directory their links point to. This file alone is acceptable to the walk, so
    // an error comes from what make() adds.
    write("x/y/f", "f");
    c.make(base_);
    if (c.message.empty()) {
      EXPECT_NO_THROW(FileTree::new_from_dir(dir())) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { FileTree::new_from_dir(dir()); }).full(), c.message) << c.what;
      // Both ways of walking must refuse with the same message, whether or not the keys are mapped
      // afterwards.
      EXPECT_EQ(error_of([&] { FileTree::unsorted_from_dir(dir()); }).full(), c.message) << c.what;
    }
  }
}

TEST(GetDestEfiPath, MapsPayloadPathsBelowTheirEfiDirectory) {
  // Only the third component counts, and its case matters: "a/EFI/c" and "a/b/efi/c" stay whole,
  // and "a/b/EFI/EFI/x" loses just the first "EFI". The doubled slash in "a//b/EFI/c" adds no
  // component, so "EFI" is still the third and "c" remains.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/EFI/c/d", "c/d"},
      {"a/b/EFI", ""},
      {"EFI/c/d", "EFI/c/d"},
      {"a/EFI/c", "a/EFI/c"},
      {"a/b/efi/c", "a/b/efi/c"},
      {"a/b/EFI/EFI/x", "EFI/x"},
      {"a//b/EFI/c", "c"},
      {"file", "file"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(filetree::get_dest_efi_path(in), out) << in;
}

// Builds a tree by hand from path, size, digest and source. A null source becomes an absent one;
// it is tested first because a std::string must not be built from a null pointer. Digests may be
// short markers such as "x", since comparing two trees only tests them for equality.
FileTree tree_of(std::initializer_list<std::tuple<const char*, std::uint64_t, const char*, const char*>> entries) {
  FileTree t;
  for (const auto& [path, size, digest, source] : entries) {
    t.children[path] = FileMetadata{source ? std::optional<std::string>(source) : std::nullopt, size, digest};
  }
  return t;
}

TEST(FileTreeDiffTest, DiffOfTwoTrees) {
  using Set = std::set<std::string>;
  struct Case {
    const char* what;
    FileTree current;
    FileTree updated;
    Set additions, removals, changes;
  };
  const FileTree base = tree_of({{"a", 1, "x", nullptr}, {"d/b", 2, "y", nullptr}});
  // A difference in `source` alone is no change: in the fifth case "d/b" gains a source but keeps
  // size and digest, so it is not reported, while "a" has a new digest and appears as "p/1/EFI/a".
  const std::vector<Case> cases = {
      {"a tree with itself", base, base, {}, {}, {}},
      {"a file moved", base, tree_of({{"a", 1, "x", nullptr}, {"e/b", 2, "y", nullptr}}), {"e/b"}, {"d/b"}, {}},
      {"the same digest, another size",
       base,
       tree_of({{"a", 9, "x", nullptr}, {"d/b", 2, "y", nullptr}}),
       {},
       {},
       {"a"}},
      {"the same size, another digest",
       base,
       tree_of({{"a", 1, "z", nullptr}, {"d/b", 2, "y", nullptr}}),
       {},
       {},
       {"a"}},
      {"changes and additions under the updated entry's source",
       base,
       tree_of({{"a", 1, "z", "p/1/EFI/a"}, {"d/b", 2, "y", "p/1/EFI/d/b"}, {"n", 0, "e", "p/1/EFI/n"}}),
       {"p/1/EFI/n"},
       {},
       {"p/1/EFI/a"}},
      {"removals under their key, sources of the current tree unused",
       tree_of({{"a", 1, "x", "old/a"}, {"gone", 1, "x", "old/gone"}}),
       tree_of({{"a", 1, "x", nullptr}}),
       {},
       {"gone"},
       {}},
      {"from nothing", FileTree{}, base, {"a", "d/b"}, {}, {}},
      {"to nothing", base, FileTree{}, {}, {"a", "d/b"}, {}},
  };
  for (const auto& c : cases) {
    const FileTreeDiff d = c.current.diff(c.updated);
    EXPECT_EQ(d.additions, c.additions) << c.what;
    EXPECT_EQ(d.removals, c.removals) << c.what;
    EXPECT_EQ(d.changes, c.changes) << c.what;
  }
  FileTreeDiff d;
  d.additions = {"1", "2"};
  d.changes = {"1", "2", "3", "4", "5"};
  EXPECT_EQ(d.display(), "additions: 2 removals: 0 changes: 5");
}

TEST_F(FileTreeTest, RelativeDiffOfADirectoryAgainstTheRecord) {
  write("same", "abc");
  write("sub/changed", "new");
  write("was_file/inside", "x");
  write("extra", "only on disk");
  write("not_a_dir", "plain");
  fs::create_symlink("nowhere", base_ / "dangling");
  fs::create_symlink("same", base_ / "link_to_same");
  // "sub/changed" holds three bytes, as recorded, so only its digest gives it away. "was_file" is
  // now a directory and counts as changed. "dangling" and "not_a_dir/below" lead to no file and
  // count as removed. "link_to_same" is followed to matching contents and is not reported.
  const FileTree recorded = tree_of({
      {"same", 3, kAbcDigest.c_str(), nullptr},
      {"sub/changed", 3, kAbcDigest.c_str(), "payload/sub/changed"},
      {"was_file", 3, kAbcDigest.c_str(), "payload/was_file"},
      {"missing", 1, "x", "payload/missing"},
      {"dangling", 1, "x", nullptr},
      {"not_a_dir/below", 1, "x", nullptr},
      {"link_to_same", 3, kAbcDigest.c_str(), nullptr},
  });
  const FileTreeDiff d = recorded.relative_diff_to(dir());
  EXPECT_EQ(d.additions, std::set<std::string>{});
  EXPECT_EQ(d.removals, (std::set<std::string>{"dangling", "missing", "not_a_dir/below"}));
  EXPECT_EQ(d.changes, (std::set<std::string>{"payload/sub/changed", "payload/was_file"}));

  // The absolute path must raise an error and not turn up among the removals as a file that was
  // not found.
  const FileTree absolute = tree_of({{"/etc/passwd", 1, "x", nullptr}});
  EXPECT_EQ(error_of([&] { absolute.relative_diff_to(dir()); }).full(),
            "Recorded file tree holds the absolute path \"/etc/passwd\"");
}

// The walk and the record's comparison hash what their listing or status
// query found to be a regular file; by the time it is opened it may be
// something else. The opening neither waits (a FIFO) nor follows a new
// link to it, and the descriptor is checked. FifoReleaser lets an opening
// that waits go, so that such a fault fails here instead of hanging.
TEST_F(FileTreeTest, AFileReplacedAfterItsListingIsRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // replaces base/payload.efi
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "\"payload.efi\" is a FIFO, not a regular file"},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", p);
       },
       "\"payload.efi\" is a FIFO, not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    // Also clears the "fifo" that the link case leaves beside the payload, which would make a
    // later mkfifo fail.
    fs::remove_all(base_);
    write("payload.efi", "abc");
    EXPECT_EQ(FileMetadata::new_from_path(dir(), "payload.efi").sha512, kAbcDigest) << c.what;
    // The replacement is finished before the call, so the test needs no race: new_from_path is
    // called directly, in the state a walk would meet after its listing had gone stale.
    fs::remove(base_ / "payload.efi");
    c.make(base_ / "payload.efi");
    // Names both places where a FIFO can stand; "fifo" exists only in the link case. The object
    // lives to the end of the round and so covers the opening below.
    const FifoReleaser releaser({(base_ / "payload.efi").string(), (base_ / "fifo").string()});
    EXPECT_EQ(error_of([&] { FileMetadata::new_from_path(dir(), "payload.efi"); }).full(), c.message) << c.what;
  }
}

TEST_F(FileTreeTest, FilenamesListsRegularFilesOnly) {
  write("a", "");
  write("d/e/f", "");
  write(".btmp.kept", "");
  fs::create_directories(base_ / "empty");
  // Unlike the tree walk, filenames accepts the temporary prefix. The empty directory leaves no
  // trace in the result.
  EXPECT_EQ(util::filenames(dir()), (std::set<std::string>{"/.btmp.kept", "/a", "/d/e/f"}));

  // The target is resolved from d, where there is no "a", so this link dangles; it is refused for
  // being a link, not for where it leads.
  fs::create_symlink("a", base_ / "d" / "link");
  EXPECT_EQ(error_of([&] { util::filenames(dir()); }).full(), "Unsupported symbolic link link");
  // Each offender is removed before the next is made, so that every refusal has a single possible
  // cause.
  fs::remove(base_ / "d" / "link");
  mkfifo((base_ / "d" / "e" / "pipe").c_str(), 0600);
  EXPECT_EQ(error_of([&] { util::filenames(dir()); }).full(), "Unsupported non-file/directory pipe");
  fs::remove(base_ / "d" / "e" / "pipe");
  write("bad\xff", "");
  EXPECT_EQ(error_of([&] { util::filenames(dir()); }).full(), "Invalid filename: \"bad\\xFF\"");
}

}  // namespace
}  // namespace malven
