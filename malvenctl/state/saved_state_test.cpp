/*
 * Pins the JSON form of the saved state by parsing literal texts and comparing the bytes written
 * back or the full error messages. The tables cover the current layout, the older one and its
 * conversion, and the rules for paths and sources in a file tree. Most inputs are put together
 * around one shared metadata text, so its length enters the expected column numbers. Changing that
 * text or the wording of a reader's error means working out the affected expectations again.
 */
#include "state/saved_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace malven {
namespace {

// Holds all three keys in the order the writer uses, so the same text serves as input and as
// expected output. It is 67 characters long, which the columns in the error tables count on.
const std::string kMeta = R"({"timestamp":"2020-01-01T00:00:00Z","version":"v1","versions":null})";
// A SHA-512 digest has 64 bytes, hence 128 hex digits after the prefix.
const std::string kDigest = "sha512:" + std::string(128, 'a');

// State files read and written again give exactly the expected bytes.
TEST(SavedStateJson, ReadsAndWritesTheStateFile) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Input and output differ on purpose. Missing optional members come back as null, and BIOS is
  // written before EFI although it was given after it, as are the paths BOOT/a.efi and z/b.efi.
  // The digest "sha512:taken as read" passes unchanged, which shows that reading does not check
  // its form. In the last row the keys x, y, z and w, each in a different kind of record, are gone
  // from the output.
  const std::vector<Case> cases = {
      {"only an empty installed object", R"({"installed":{}})",
       R"({"installed":{},"pending":null,"static-configs":null})"},
      {"null pending reads as absent", R"({"installed":{},"pending":null})",
       R"({"installed":{},"pending":null,"static-configs":null})"},
      {"an empty pending object stays present", R"({"installed":{},"pending":{}})",
       R"({"installed":{},"pending":{},"static-configs":null})"},
      {"every member, components and paths in byte order",
       R"({"static-configs":)" + kMeta + R"(,"pending":{"EFI":)" + kMeta +
           R"(},"installed":{)"
           R"("EFI":{"filetree":{"children":{"z/b.efi":{"size":2,"sha512":")" +
           kDigest +
           R"("},"BOOT/a.efi":{"source":"shim/1/EFI/BOOT/a.efi","size":0,"sha512":"sha512:taken as read"}}},)"
           R"("meta":)" +
           kMeta + R"(},"BIOS":{"meta":)" + kMeta + R"(,"adopted-from":)" + kMeta + "}}}",
       R"({"installed":{"BIOS":{"meta":)" + kMeta + R"(,"filetree":null,"adopted-from":)" + kMeta +
           R"(},"EFI":{"meta":)" + kMeta +
           R"(,"filetree":{"children":{"BOOT/a.efi":{"source":"shim/1/EFI/BOOT/a.efi","size":0,"sha512":"sha512:taken as read"},)"
           R"("z/b.efi":{"source":null,"size":2,"sha512":")" +
           kDigest +
           R"("}}},"adopted-from":null}},)"
           R"("pending":{"EFI":)" +
           kMeta + R"(},"static-configs":)" + kMeta + "}"},
      {"unknown keys below the top level are skipped",
       R"({"installed":{"EFI":{"x":[1],"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"v1","y":{}},)"
       R"("filetree":{"children":{"a":{"size":1,"sha512":"s","z":null}},"w":true}}}})",
       R"({"installed":{"EFI":{"meta":)" + kMeta +
           R"(,"filetree":{"children":{"a":{"source":null,"size":1,"sha512":"s"}}},"adopted-from":null}},)"
           R"("pending":null,"static-configs":null})"},
  };
  for (const auto& c : cases) {
    const SavedState s = parse_saved_state(c.in);
    EXPECT_EQ(saved_state_to_compact(s), c.out) << c.what;
    // Comparing records as well as bytes shows that the written text still holds everything that
    // was read.
    EXPECT_EQ(parse_saved_state(saved_state_to_compact(s)), s) << c.what;
  }
}

// The position is part of each message, so these rows also fix where the reader stops: at the
// offending key, at the end of a bad value or at the brace that closes an incomplete record.
TEST(SavedStateJson, ReadingErrors) {
  struct Case {
    const char* what;
    std::string in;
    std::string message;
  };
  // Columns count from 1 and point at the last character read. In the first row {"installed":{},
  // takes 16 columns and "extra" with its quotes 7 more, which gives 23. For a repeated "meta", 28
  // columns precede the first metadata text, which takes 67; the comma and the second key add 7,
  // which gives 102. The final row appends its NUL as a separate character, because a NUL inside a
  // plain literal would end the string there; it follows 16 columns of JSON and is reported at 17.
  const std::vector<Case> cases = {
      {"an unknown top-level key", R"({"installed":{},"extra":1})",
       "unknown field `extra`, expected one of `installed`, `pending`, `static-configs` at line 1 column 23"},
      {"installed missing", R"({"pending":null})", "missing field `installed` at line 1 column 16"},
      {"installed given twice", R"({"installed":{},"installed":{}})",
       "duplicate field `installed` at line 1 column 27"},
      {"meta given twice", R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"meta":)" + kMeta + "}}}",
       "duplicate field `meta` at line 1 column 102"},
      {"meta missing", R"({"installed":{"EFI":{}}})", "missing field `meta` at line 1 column 22"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct SavedState at line 1 column 3"},
      {"an installed entry of the wrong type", R"({"installed":{"EFI":[]}})",
       "invalid length 0, expected struct InstalledContent with 3 elements at line 1 column 22"},
      {"a file tree of the wrong type", R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":5}}})",
       "invalid type: integer `5`, expected struct FileTree at line 1 column 108"},
      {"a file entry of the wrong type",
       R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":{"children":{"a":true}}}}})",
       "invalid type: boolean `true`, expected struct FileMetadata at line 1 column 128"},
      {"a file entry without digest",
       R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":{"children":{"a":{"size":1}}}}}})",
       "missing field `sha512` at line 1 column 134"},
      {"a file tree without children", R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":{}}}})",
       "missing field `children` at line 1 column 109"},
      {"a negative size",
       R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":{"children":{"a":{"size":-1,"sha512":"s"}}}}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 134"},
      {"a legacy timestamp", R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00","version":"v"}}}})",
       "premature end of input at line 1 column 62"},
      {"trailing text", R"({"installed":{}} x)",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: "
       "'\"installed\":{}} x'; expected end of input"},
      // A key repeated inside a map is refused like a repeated field: which
      // entry was meant cannot be told.
      {"a component given twice",
       R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"first"}},)"
       R"("EFI":{"meta":)" +
           kMeta + "}}}",
       "duplicate key \"EFI\" at line 1 column 89"},
      {"a pending component given twice", R"({"installed":{},"pending":{"EFI":)" + kMeta + R"(,"EFI":)" + kMeta + "}}",
       "duplicate key \"EFI\" at line 1 column 106"},
      {"a path given twice",
       R"({"installed":{"EFI":{"meta":)" + kMeta +
           R"(,"filetree":{"children":{"a":{"size":1,"sha512":"first"},"a":{"size":2,"sha512":"second"}}}}}})",
       "duplicate key \"a\" at line 1 column 155"},
      {"a NUL in the installed version",
       R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"1\u0000evil"}}}})",
       "invalid version \"1\\0evil\", expected a text without NUL at line 1 column 87"},
      {"a NUL in a pending version",
       R"({"installed":{},"pending":{"EFI":{"timestamp":"2020-01-01T00:00:00Z","version":"\u0000"}}})",
       "invalid version \"\\0\", expected a text without NUL at line 1 column 87"},
      {"a NUL in a package version",
       R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"v",)"
       R"("versions":[{"name":"grub2","rpm_evr":"2.06\u0000"}]}}}})",
       "invalid package version \"2.06\\0\", expected a text without NUL at line 1 column 128"},
      {"a source leading out of the payload",
       R"({"installed":{"EFI":{"meta":)" + kMeta +
           R"(,"filetree":{"children":{"a":{"source":"../../etc/shadow","size":1,"sha512":"s"}}}}}})",
       "invalid file-tree source \"../../etc/shadow\", expected a relative path below the payload at line 1 column 152"},
      // The tokenizer stopped at a NUL as if the input ended there.
      {"a NUL and text after the document", std::string(R"({"installed":{}})") + '\0' + "garbage",
       "parse error at line 1, column 17: a NUL byte, which JSON text never holds"},
  };
  for (const auto& c : cases) {
    // full() gives the whole message, and c.what names the failing row, since the inputs are long
    // and much alike.
    EXPECT_EQ(error_of([&] { parse_saved_state(c.in); }).full(), c.message) << c.what;
  }
}

TEST(SavedStateJson, LegacyLayoutIsConvertedAndWrittenInTheCurrentOne) {
  // The timestamps carry no UTC offset, and EFI stands before BIOS, so the test also sees the
  // conversion add the Z and the map put the names in order.
  const std::string legacy =
      R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00","version":"grub2-2.04"},)"
      R"("filetree":{"children":{"BOOT/BOOTX64.EFI":{"size":3,"sha512":"sha512:abc"}}}},)"
      R"("BIOS":{"meta":{"timestamp":"2020-01-01T00:00:00.5","version":"grub2-pc-2.04"},"filetree":null}},)"
      R"("pending":{"EFI":{"timestamp":"2021-06-01T12:00:00","version":"grub2-2.06"}}})";
  // The current reader has to refuse this text. Were it accepted, the old layout could be taken
  // for the current one without any conversion.
  EXPECT_THROW(parse_saved_state(legacy), Error);
  SavedState01 old = parse_saved_state01(legacy);
  ASSERT_TRUE(old.pending.has_value());
  // Shows that the pending entry was really read, so the null expected below comes from the
  // conversion dropping it and not from the reader missing it.
  EXPECT_EQ(old.pending->at("EFI").version, "grub2-2.06");
  // upconvert can be called only on an rvalue, hence the move; old is not used after this line.
  const SavedState converted = std::move(old).upconvert();
  // The half second given as .5 is written with three digits, as .500Z. Keys the old layout lacks
  // appear as null.
  EXPECT_EQ(saved_state_to_compact(converted),
            R"({"installed":{"BIOS":{"meta":{"timestamp":"2020-01-01T00:00:00.500Z","version":"grub2-pc-2.04",)"
            R"("versions":null},"filetree":null,"adopted-from":null},)"
            R"("EFI":{"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"grub2-2.04","versions":null},)"
            R"("filetree":{"children":{"BOOT/BOOTX64.EFI":{"source":null,"size":3,"sha512":"sha512:abc"}}},)"
            R"("adopted-from":null}},"pending":null,"static-configs":null})");
}

// The opposite of the check above: texts with marks of the current layout must not pass the old
// reader.
TEST(SavedStateJson, LegacyReadingErrors) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The second row has a timestamp ending in Z. The old form ends after the seconds or their
  // fraction, so the Z is left over as trailing input, at the value's closing quote in column 63.
  const std::vector<Case> cases = {
      {R"({"installed":{},"static-configs":null})",
       "unknown field `static-configs`, expected `installed` or `pending` at line 1 column 32"},
      {R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00Z","version":"v"}}}})",
       "trailing input at line 1 column 63"},
      {R"({"installed":{"EFI":{"meta":5}}})",
       "invalid type: integer `5`, expected struct ContentMetadata01 at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_saved_state01(c.in); }).full(), c.message) << c.in;
}

// A recorded path is later joined to the EFI system partition's root and
// written or removed: nothing may lead out of it.
TEST(SavedStateJson, FileTreePathsThatLeaveTheTreeAreRefused) {
  // The path is pasted into the JSON text as it stands, so a row must already be escaped for JSON.
  const auto with_path = [](const std::string& path) {
    return R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":{"children":{")" + path +
           R"(":{"size":1,"sha512":"s"}}}}}})";
  };
  const std::vector<std::string> paths = {
      "../../etc/passwd", "/etc/shadow", "", "EFI/../../x", "EFI//x", "EFI/./x", "EFI/", ".", "a\\u0000b",
  };
  for (const std::string& path : paths) {
    const std::string message = error_of([&] { parse_saved_state(with_path(path)); }).full();
    // Only the fixed part is searched for, because the quoted path and the column differ from row
    // to row.
    EXPECT_NE(message.find("invalid file-tree path"), std::string::npos) << path << ": " << message;
  }
  // One message is compared in full. The key starts at column 121 and takes 6 columns with its
  // quotes, which gives 126.
  EXPECT_EQ(error_of([&] { parse_saved_state(with_path("../x")); }).full(),
            "invalid file-tree path \"../x\", expected a relative path below the tree at line 1 column 126");
  // Two dots inside a longer name are harmless: only a whole component ".." is refused, so a plain
  // search for ".." would be too strict.
  EXPECT_EQ(parse_saved_state(with_path("EFI/BOOT/BOOTX64.EFI..bak")).installed.at("EFI").filetree->children.size(),
            1u);
}

// A recorded source names a file of the payload: it must stay below the
// payload's directory by the same rule as the paths.
TEST(SavedStateJson, FileTreeSourcesThatLeaveThePayloadAreRefused) {
  // The path is a valid one here, so only the source can cause the refusal.
  const auto with_source = [](const std::string& source) {
    return R"({"installed":{"EFI":{"meta":)" + kMeta + R"(,"filetree":{"children":{"BOOT/a.efi":{"source":")" +
           source + R"(","size":1,"sha512":"s"}}}}}})";
  };
  // shim/1/EFI/../../../x goes down three levels and up three, so it would end at x, still below
  // the payload. It is refused all the same: the rule looks at the components and does not resolve
  // them.
  const std::vector<std::string> refused = {
      "../../etc/passwd", "/etc/shadow", "", "shim/1/EFI/../../../x", "shim//1", "shim/./1", "shim/1/", "..",
      "a\\u0000b",
  };
  for (const std::string& source : refused) {
    const std::string message = error_of([&] { parse_saved_state(with_source(source)); }).full();
    EXPECT_NE(message.find("invalid file-tree source"), std::string::npos) << source << ": " << message;
  }
  // An accepted source comes back unchanged, and the dot in 15.8 is no obstacle, being part of a
  // longer component.
  EXPECT_EQ(*parse_saved_state(with_source("shim/15.8/EFI/BOOT/a.efi"))
                 .installed.at("EFI")
                 .filetree->children.at("BOOT/a.efi")
                 .source,
            "shim/15.8/EFI/BOOT/a.efi");
}

}  // namespace
}  // namespace malven
