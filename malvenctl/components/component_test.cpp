// The component registry, the update metadata files and the EFI payload
// discovery and metadata generation, on temporary image trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "components/bios.hpp"
#include "components/efi.hpp"
#include "components/update_metadata.hpp"
#include "state/content_json.hpp"
#include "support/error_of.hpp"
#include "support/os/descriptor_limit.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// An image root of its own for each test or table row. The destructor removes it with everything
// in it, so rows cannot see each other's files.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer; path_
    // takes the result only after success.
    std::string templ = (fs::temp_directory_path() / "component-test.XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  ~TempTree() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Creates missing parent directories and replaces earlier contents. `rel` must not start with
  // "/": joining an absolute path would discard the temporary root and write to the real one.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((fs::path(path_) / rel).parent_path());
    std::ofstream(fs::path(path_) / rel) << text;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(fs::path(path_) / rel); }
  std::string read(const std::string& rel) const {
    std::ifstream in(fs::path(path_) / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// Sets SOURCE_DATE_EPOCH for one scope; a null value removes it, while "" sets it to an empty
// text, which is a different case for the code that parses it. The destructor unsets the variable
// and does not bring back an earlier value.
class SourceDateEpoch {
 public:
  explicit SourceDateEpoch(const char* value) {
    if (value) {
      ::setenv("SOURCE_DATE_EPOCH", value, 1);
    } else {
      ::unsetenv("SOURCE_DATE_EPOCH");
    }
  }
  ~SourceDateEpoch() { ::unsetenv("SOURCE_DATE_EPOCH"); }
};

TEST(NewFromName, TakesExactlyTheTwoNames) {
  EXPECT_EQ(component::new_from_name("EFI")->name(), "EFI");
  EXPECT_EQ(component::new_from_name("BIOS")->name(), "BIOS");
  // A newly made Efi has no remembered mount point yet.
  EXPECT_EQ(dynamic_cast<Efi&>(*component::new_from_name("EFI")).mountpoint(), std::nullopt);
  for (const char* name : {"efi", "Bios", "EFI ", " EFI", ""}) {
    // The name is repeated in the message as given, so the empty name expects "No component " with
    // its trailing blank.
    EXPECT_EQ(error_of([&] { component::new_from_name(name); }).full(), std::string("No component ") + name) << name;
  }
}

// BIOS has no EFI vendor and validates nothing: neither looks at the
// sysroot or the device, so even ones that do not exist give the answer.
TEST(Bios, NoVendorAndValidationSkips) {
  const Bios bios;
  for (const char* sysroot : {"/", "/nonexistent-root", ""}) {
    EXPECT_EQ(bios.get_efi_vendor(sysroot), std::nullopt) << sysroot;
  }
  EXPECT_EQ(bios.validate(InstalledContent{}, blockdev::Device{}), ValidationOutcome::skip());
}

TEST(UpdateMetadata, WritesCompactJsonWithMode0644) {
  TempTree image;
  image.mkdir("usr/lib/malvend/updates");
  const Efi efi;
  EXPECT_EQ(component::component_update_data_name(efi), "EFI.json");
  const ContentMetadata meta{Timestamp{1700000000, 0}, "grub2-2.12,shim-15.8", std::nullopt};
  // The old file has other contents and the narrower mode 0600, so the checks below show that
  // writing replaces both and does not inherit the mode of the file it finds.
  image.write("usr/lib/malvend/updates/EFI.json", "old");
  ::chmod((image.path() + "/usr/lib/malvend/updates/EFI.json").c_str(), 0600);
  component::write_update_metadata(image.path(), efi, meta);
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z. The absent versions are written as
  // an explicit null rather than left out.
  EXPECT_EQ(image.read("usr/lib/malvend/updates/EFI.json"),
            R"({"timestamp":"2023-11-14T22:13:20Z","version":"grub2-2.12,shim-15.8","versions":null})");
  struct stat st {};
  ASSERT_EQ(::stat((image.path() + "/usr/lib/malvend/updates/EFI.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Reading the file back must give an equal value, so the writer and the reader agree on the
  // format.
  EXPECT_EQ(component::get_component_update(Dir::open_ambient_dir(image.path()), efi), meta);
}

TEST(UpdateMetadata, MissingUpdatesDirectoryWritesNothing) {
  TempTree image;
  // The updates directory is a precondition: the writer does not create it, and the plain ENOENT
  // reaches the caller.
  EXPECT_EQ(error_of([&] { component::write_update_metadata(image.path(), Efi(), ContentMetadata{}); }).os_code(),
            ENOENT);
}

TEST(UpdateMetadata, ReadsOneValue) {
  const std::string value =
      R"({"timestamp":"2023-11-14T22:13:20Z","version":"1","versions":[{"name":"shim","rpm_evr":"15.8"}]})";
  struct Case {
    const char* what;
    std::string contents;  // empty: no file; "/": a directory
    std::string error;     // empty: read
  };
  // Space after the JSON value is accepted, while a second value after it is a parse error. Only a
  // file that does not exist counts as no update; something else under that name, here a
  // directory, is an error.
  const std::vector<Case> cases = {
      {"no file", "", ""},
      {"a trailing line feed", value + "\n", ""},
      {"a second value", value + value,
       "Loading update for component EFI: failed to parse \"usr/lib/malvend/updates/EFI.json\": "},
      {"not JSON", "abc", "Loading update for component EFI: failed to parse \"usr/lib/malvend/updates/EFI.json\": "},
      {"a directory named EFI.json", "/", "Loading update for component EFI: "},
  };
  for (const Case& c : cases) {
    TempTree image;
    image.mkdir("usr/lib/malvend/updates");
    if (c.contents == "/") {
      image.mkdir("usr/lib/malvend/updates/EFI.json");
    } else if (!c.contents.empty()) {
      image.write("usr/lib/malvend/updates/EFI.json", c.contents);
    }
    const Dir root = Dir::open_ambient_dir(image.path());
    if (c.error.empty()) {
      const auto got = component::get_component_update(root, Efi());
      // Both rows without an error text end up here, and empty contents tell them apart: no file
      // must read as absent, not as a failure.
      if (c.contents.empty()) {
        EXPECT_EQ(got, std::nullopt) << c.what;
      } else {
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->versions, (std::vector<Module>{{"shim", "15.8"}})) << c.what;
      }
    } else {
      // Just the start is compared, since the rest is the wording of the JSON parser or of the
      // system.
      EXPECT_THAT(error_of([&] { component::get_component_update(root, Efi()); }).full(),
                  ::testing::StartsWith(c.error))
          << c.what;
    }
  }
}

// The metadata file of an OS image that is not a regular file within the
// bound is refused before anything is read from it: a FIFO would block the
// reader for ever, a device (or a link to one) would feed it until memory
// runs out.
TEST(UpdateMetadata, OnlyARegularFileWithinTheBoundIsRead) {
  const std::string value = R"({"timestamp":"2023-11-14T22:13:20Z","version":"1"})";
  const std::string metadata = "usr/lib/malvend/updates/EFI.json";
  struct Case {
    const char* what;
    std::function<void(const TempTree&, const std::string& file)> prepare;
    std::string error;  // empty: read
  };
  // Character device 1:5 is /dev/zero on Linux. Making a node takes privileges, so the assertion
  // prints the system's reason. It leaves only this lambda when it fails; the calling row goes on.
  const auto zero_device = [](const TempTree& image) {
    image.mkdir("dev");
    ASSERT_EQ(::mknod((image.path() + "/dev/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0)
        << "cannot make a device node: " << std::strerror(errno);
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const TempTree&, const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); },
       "Loading update for component EFI: \"usr/lib/malvend/updates/EFI.json\" is a FIFO, not a regular file"},
      {"a character device",
       [](const TempTree&, const std::string& file) {
         ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << std::strerror(errno);
       },
       "Loading update for component EFI: \"usr/lib/malvend/updates/EFI.json\" is a character device, not a "
       "regular file"},
      {"a relative link to the image's dev/zero",
       [&](const TempTree& image, const std::string& file) {
         zero_device(image);
         // The link is resolved from usr/lib/malvend/updates, so four steps up reach the image
         // root and the target is the image's own dev/zero, not the one of the running system.
         fs::create_symlink("../../../../dev/zero", file);
       },
       "Loading update for component EFI: \"usr/lib/malvend/updates/EFI.json\" is a character device, not a "
       "regular file"},
      {"larger than any metadata, refused unread",
       [](const TempTree&, const std::string& file) {
         std::ofstream(file) << "";
         // One byte over the bound: 2^20 + 1 is 1048577, and 1048576 is the largest size allowed.
         // Growing an empty file leaves a hole, so hardly any disk space is used.
         fs::resize_file(file, (std::uintmax_t{1} << 20) + 1);
       },
       "Loading update for component EFI: \"usr/lib/malvend/updates/EFI.json\" is larger than 1048576 bytes"},
      {"a relative link to a regular file of the image, followed",
       [&](const TempTree& image, const std::string& file) {
         image.write("usr/share/malvend/EFI.json", value);
         // Three steps up from the updates directory lead to usr, hence
         // usr/share/malvend/EFI.json. Together with the device row this shows that links as such
         // are accepted and that the kind of file behind them decides.
         fs::create_symlink("../../../share/malvend/EFI.json", file);
       },
       ""},
  };
  for (const Case& c : cases) {
    TempTree image;
    image.mkdir("usr/lib/malvend/updates");
    // The row gets the absolute path of the metadata file and must create it itself, because its
    // kind is what the rows vary; only the directory above it is there.
    c.prepare(image, image.path() + "/" + metadata);
    const Dir root = Dir::open_ambient_dir(image.path());
    if (c.error.empty()) {
      const auto got = component::get_component_update(root, Efi());
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->version, "1") << c.what;
    } else {
      EXPECT_EQ(error_of([&] { component::get_component_update(root, Efi()); }).full(), c.error) << c.what;
    }
  }
}

TEST(UpdateMetadata, WithoutVersionsReadsAbsentAndWritesNull) {
  TempTree image;
  image.write("usr/lib/malvend/updates/EFI.json", R"({"timestamp":"2023-11-14T22:13:20Z","version":"1"})");
  const auto got = component::get_component_update(Dir::open_ambient_dir(image.path()), Efi());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->versions, std::nullopt);
  // What was read without a versions key is written back with null, so the file changes although
  // the value is the same.
  component::write_update_metadata(image.path(), Efi(), *got);
  EXPECT_EQ(image.read("usr/lib/malvend/updates/EFI.json"),
            R"({"timestamp":"2023-11-14T22:13:20Z","version":"1","versions":null})");
}

// One line per payload with name, version and path. An absent result gives "(none)", which differs
// from the empty text that an empty list would give.
std::string describe(const std::optional<std::vector<efi::EFIComponent>>& found) {
  if (!found) return "(none)";
  std::string out;
  for (const auto& c : *found) out += c.name + " " + c.version + " " + c.path + "\n";
  return out;
}

TEST(EfiPayloads, FoundOnlyAsDirectoriesNamedEfiAtDepthThree) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string expected;
  };
  // Depth counts from usr/lib/efi: package, version, then EFI, so shim/15.8/EFI has depth three.
  // The first row creates shim before grub2 and still expects grub2 first, so the order comes from
  // sorting and not from the listing.
  const std::vector<Case> cases = {
      {"two packages, sorted by name",
       {"usr/lib/efi/shim/15.8/EFI/vendorA", "usr/lib/efi/grub2/2.12/EFI/vendorA"},
       {},
       "grub2 2.12 usr/lib/efi/grub2/2.12/EFI\nshim 15.8 usr/lib/efi/shim/15.8/EFI\n"},
      {"EFI2", {"usr/lib/efi/shim/15.8/EFI2"}, {}, "(none)"},
      {"a file named EFI", {"usr/lib/efi/shim/15.8"}, {"usr/lib/efi/shim/15.8/EFI"}, "(none)"},
      {"depth 2", {"usr/lib/efi/shim/EFI"}, {}, "(none)"},
      {"depth 4", {"usr/lib/efi/shim/15.8/x/EFI"}, {}, "(none)"},
      {"a name that is a prefix of another sorts first",
       {"usr/lib/efi/shimx/1/EFI", "usr/lib/efi/shim/2/EFI"},
       {},
       "shim 2 usr/lib/efi/shim/2/EFI\nshimx 1 usr/lib/efi/shimx/1/EFI\n"},
      {"no usr/lib/efi", {}, {}, "(none)"},
  };
  for (const Case& c : cases) {
    TempTree image;
    for (const auto& d : c.dirs) image.mkdir(d);
    for (const auto& f : c.files) image.write(f, "x");
    EXPECT_EQ(describe(efi::get_efi_component_from_usr(image.path())), c.expected) << c.what;
  }
}

TEST(EfiPayloads, ASymbolicLinkToADirectoryDoesNotCount) {
  TempTree image;
  image.mkdir("elsewhere/EFI");
  image.mkdir("usr/lib/efi/shim/15.8");
  // The link has the right name at the right depth and leads to a real directory, so being a link
  // is the only thing that can rule it out.
  fs::create_directory_symlink(image.path() + "/elsewhere/EFI", image.path() + "/usr/lib/efi/shim/15.8/EFI");
  EXPECT_EQ(describe(efi::get_efi_component_from_usr(image.path())), "(none)");
}

// Creates the directories of `rel` below root one at a time, each below the
// one above (the whole path may be too long for the kernel), and a file
// holding "x" at its end unless it ends in "/".
void make_deep(const std::string& root, const std::string& rel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The last part has no slash after it. It is empty when `rel` ended in "/", and then only
    // directories are made; otherwise it names the file.
    if (slash == std::string::npos) {
      if (!name.empty()) {
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << std::strerror(errno);
        ASSERT_EQ(::write(file, "x", 1), 1);
        ::close(file);
      }
      break;
    }
    // An existing directory is fine, since the paths of one row share their leading parts.
    ASSERT_TRUE(::mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The next level is opened through the current one before that is closed, so the walk needs
    // two descriptors at most, however deep it goes, and never passes the kernel a long path.
    ASSERT_GE(sub, 0) << std::strerror(errno);
    ::close(fd);
    fd = sub;
    start = slash + 1;
  }
  ::close(fd);
}

// The payload as every verb takes it: exactly the package directories the
// copy takes, in copy order, and the tree of what they hold.
TEST(EfiPayloads, TheDirectoriesTheCopyTakesAndTheirTree) {
  // The start is 33 bytes long and each round adds 101, a slash and 100 letters, as long as the
  // result stays within 4000. That is 39 rounds and 3972 bytes, which leaves room for one more
  // name of ordinary length.
  const std::string deep_dir = [] {
    std::string d = "usr/lib/efi/shim/15.8/EFI/vendorA";
    while (d.size() + 101 <= 4000) d += "/" + std::string(100, 'd');
    return d;
  }();
  const auto file_at = [&](std::size_t length) {  // a file whose path in the image has `length` bytes
    // For 4095 bytes the name gets 4095 - 3972 - 1 = 122 letters, for 4096 it gets 123. Both are
    // below the usual limit of 255 for a single name, so only the length of the whole path
    // separates the rows.
    return deep_dir + "/" + std::string(length - deep_dir.size() - 1, 'f');
  };
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string expected;  // the directories and the tree, or the error
  };
  // Packages are ordered by name, not by whole path: "a" comes before "a-b", although "a-b/1"
  // would sort before "a/1" because "-" precedes "/". Versions in the message are in byte order,
  // which puts 15.10 before 15.9. The bound of 4095 is what a Linux path can hold beside its
  // terminating zero, and a directory without files is held to it as well.
  const std::vector<Case> cases = {
      {"two packages; what lies beside their EFI directories is not payload",
       {},
       {"usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "usr/lib/efi/grub2/2.12/EFI/vendorA/grubx64.efi",
        "usr/lib/efi/TOPFILE", "usr/lib/efi/shim/1/README", "usr/lib/efi/shim/1/efi/x.efi",
        "usr/lib/efi/shim/15.8/README", "usr/lib/efi/shim/15.8/EFI2/x.efi"},
       "usr/lib/efi: usr/lib/efi/grub2/2.12/EFI usr/lib/efi/shim/15.8/EFI\n"
       "vendorA/grubx64.efi <- grub2/2.12/EFI/vendorA/grubx64.efi\n"
       "vendorA/shimx64.efi <- shim/15.8/EFI/vendorA/shimx64.efi\n"},
      {"a file two packages hold: the later name's, as the copy leaves it",
       {},
       {"usr/lib/efi/a/1/EFI/v/f", "usr/lib/efi/a-b/1/EFI/v/f"},
       "usr/lib/efi: usr/lib/efi/a/1/EFI usr/lib/efi/a-b/1/EFI\nv/f <- a-b/1/EFI/v/f\n"},
      {"no packages: the update directory's tree",
       {"usr/lib/efi/shim"},
       {"usr/lib/malvend/updates/EFI/vendorB/shimx64.efi"},
       "usr/lib/malvend/updates/EFI: usr/lib/malvend/updates/EFI\nvendorB/shimx64.efi <- vendorB/shimx64.efi\n"},
      {"two versions of one package",
       {},
       {"usr/lib/efi/shim/15.9/EFI/vendorA/shimx64.efi", "usr/lib/efi/shim/15.10/EFI/vendorA/shimx64.efi",
        "usr/lib/efi/grub2/2.12/EFI/vendorA/grubx64.efi"},
       "Found more than one version of the EFI payload shim: usr/lib/efi/shim/15.10 and usr/lib/efi/shim/15.9"},
      {"three versions",
       {"usr/lib/efi/grub2/2/EFI", "usr/lib/efi/grub2/1/EFI", "usr/lib/efi/grub2/3/EFI"},
       {},
       "Found more than one version of the EFI payload grub2: usr/lib/efi/grub2/1, usr/lib/efi/grub2/2 and "
       "usr/lib/efi/grub2/3"},
      {"a path of 4095 bytes in the image", {}, {file_at(4095)}, "usr/lib/efi: usr/lib/efi/shim/15.8/EFI\n"},
      {"a path of 4096 bytes",
       {},
       {file_at(4096)},
       "The payload is nested too deep to be copied: \"usr/lib/efi/shim/15.8/EFI/vendorA/"
       "dddddddddddddddddddddddddddddd...\" is a path of 4096 bytes, more than 4095"},
      {"a directory as deep, without files",
       {deep_dir + "/" + std::string(4096 - deep_dir.size() - 1, 'e')},
       {},
       "The payload is nested too deep to be copied: \"usr/lib/efi/shim/15.8/EFI/vendorA/"
       "dddddddddddddddddddddddddddddd...\" is a path of 4096 bytes, more than 4095"},
  };
  for (const Case& c : cases) {
    TempTree image;
    // The added slash makes the last part empty, so make_deep ends with a directory and writes no
    // file.
    for (const auto& d : c.dirs) make_deep(image.path(), d + "/");
    for (const auto& f : c.files) make_deep(image.path(), f);
    std::string got;
    try {
      // Finding the packages and reading their tree share one try block, because the error a row
      // expects may come from either: several versions of a package, or a path that is too long.
      const efi::EfiPayload payload = efi::find_payload(image.path());
      const efi::PayloadTree read = efi::read_payload(Dir::open_ambient_dir(image.path()), payload);
      got = payload.base + ":";
      for (const auto& d : payload.dirs) got += " " + d;
      got += "\n";
      for (const auto& [key, meta] : read.tree.children) {
        // Very long keys are left out of the text, which is why the row with a path of 4095 bytes
        // expects its directory line and nothing below it.
        if (key.size() < 100) got += key + " <- " + meta.source.value_or("(none)") + "\n";
      }
    } catch (const Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(EfiMetadata, FromUsrLibEfi) {
  struct Case {
    const char* epoch;
    std::string expected;  // file contents, or the error
  };
  // The version text joins the packages in name order, grub2 before shim, although shim is created
  // first below. A set but empty SOURCE_DATE_EPOCH is an error and is not treated like an unset
  // one. The messages show the nesting of contexts, outermost first.
  const std::vector<Case> cases = {
      {"1700000000",
       R"({"timestamp":"2023-11-14T22:13:20Z","version":"grub2-2.12,shim-15.8","versions":[{"name":"grub2","rpm_evr":"2.12"},{"name":"shim","rpm_evr":"15.8"}]})"},
      {"abc",
       "Generating metadata from usr/lib/efi: Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: "
       "invalid digit found in string"},
      {"",
       "Generating metadata from usr/lib/efi: Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: "
       "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    TempTree image;
    image.mkdir("usr/lib/malvend/updates");
    image.write("usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "shim");
    image.write("usr/lib/efi/grub2/2.12/EFI/vendorA/grubx64.efi", "grub");
    SourceDateEpoch epoch(c.epoch);
    // An expected text that starts with a brace is the JSON of a successful row; anything else is
    // an error message.
    if (c.expected.starts_with("{")) {
      ::testing::internal::CaptureStdout();
      Efi().generate_update_metadata(image.path());
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Generating metadata from usr/lib/efi\n");
      EXPECT_EQ(image.read("usr/lib/malvend/updates/EFI.json"), c.expected) << c.epoch;
    } else {
      EXPECT_EQ(error_of([&] { Efi().generate_update_metadata(image.path()); }).full(), c.expected) << c.epoch;
      // The time is asked for before anything is written, so a bad SOURCE_DATE_EPOCH must leave no
      // metadata file behind.
      EXPECT_FALSE(fs::exists(image.path() + "/usr/lib/malvend/updates/EFI.json"));
    }
  }
}

TEST(EfiMetadata, UsrLibEfiWithoutPayloadsDoesNotFallBack) {
  TempTree image;
  image.mkdir("usr/lib/malvend/updates");
  // The package directory has neither a version nor an EFI directory below it. That usr/lib/efi
  // exists is enough to choose this layout, so its lack of payloads is an error even though the
  // other layout has one.
  image.mkdir("usr/lib/efi/shim");
  image.mkdir("usr/lib/ostree-boot/efi/EFI/vendorA");
  SourceDateEpoch epoch("1700000000");
  EXPECT_EQ(error_of([&] { Efi().generate_update_metadata(image.path()); }).full(),
            "Generating metadata from usr/lib/efi: Failed to find EFI components");
  // The failed run must not have cleared away the other layout's files.
  EXPECT_TRUE(fs::exists(image.path() + "/usr/lib/ostree-boot/efi/EFI/vendorA"));
}

TEST(EfiMetadata, NeitherLayout) {
  TempTree image;
  image.mkdir("usr/lib/malvend/updates");
  EXPECT_EQ(error_of([&] { Efi().generate_update_metadata(image.path()); }).full(),
            "/usr/lib/ostree-boot and /usr/lib/efi not found");
  // The updates directory was there to be written to, so its being empty shows that the failure
  // came before any output.
  EXPECT_TRUE(fs::is_empty(image.path() + "/usr/lib/malvend/updates"));
}

TEST(EfiMetadata, BothLayoutsCleanOstreeBoot) {
  TempTree image;
  image.mkdir("usr/lib/malvend/updates");
  image.write("usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "shim");
  image.write("usr/lib/ostree-boot/loader/entries/a.conf", "x");
  // Here grub2 is a plain file while loader is a directory with contents, so the removal has to
  // cope with both kinds.
  image.write("usr/lib/ostree-boot/grub2", "a file");
  image.write("usr/lib/ostree-boot/efi/EFI/vendorA/shimx64.efi", "shim");
  image.write("usr/lib/ostree-boot/vmlinuz", "kept");
  SourceDateEpoch epoch("1700000000");
  ::testing::internal::CaptureStdout();
  Efi().generate_update_metadata(image.path());
  // The removals are reported after the line about generating, in a fixed order that the
  // comparison of the whole text holds them to.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Generating metadata from usr/lib/efi\n"
            "Removing loader from usr/lib/ostree-boot\n"
            "Removing grub2 from usr/lib/ostree-boot\n"
            "Removing efi/EFI from usr/lib/ostree-boot\n");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(image.path() + "/usr/lib/ostree-boot")) {
    left.push_back(e.path().lexically_relative(image.path() + "/usr/lib/ostree-boot").string());
  }
  // The iterator gives no particular order, hence the sort. What remains is vmlinuz and the now
  // empty efi: only efi/EFI is removed, not the directory above it.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"efi", "vmlinuz"}));
}

TEST(EfiVendor, TheDirectoryOfTheOneShim) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string expected;
  };
  // The search goes by the file name, so BOOTX64.EFI in BOOT does not disturb the first row,
  // whereas a second shimx64.efi in BOOT makes the answer ambiguous. Shims outside a package's EFI
  // directory are not counted, and two versions of a package fail even when just one of them holds
  // a shim.
  const std::vector<Case> cases = {
      {"one vendor",
       {"usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "usr/lib/efi/shim/15.8/EFI/BOOT/BOOTX64.EFI"},
       "vendorA"},
      {"the updates tree", {"usr/lib/malvend/updates/EFI/vendorB/shimx64.efi"}, "vendorB"},
      {"two",
       {"usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "usr/lib/efi/shim/15.8/EFI/BOOT/shimx64.efi"},
       "error: Found multiple shimx64.efi in the image"},
      {"none", {"usr/lib/efi/shim/15.8/EFI/vendorA/grubx64.efi"}, "error: Failed to find shimx64.efi in the image"},
      {"one beside the payloads is not the payload's",
       {"usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "usr/lib/efi/shim/1/efi/vendorZ/shimx64.efi",
        "usr/lib/efi/shimx64.efi"},
       "vendorA"},
      {"two versions of one package",
       {"usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi", "usr/lib/efi/shim/15.9/EFI/vendorA/grubx64.efi"},
       "error: Found more than one version of the EFI payload shim: usr/lib/efi/shim/15.8 and "
       "usr/lib/efi/shim/15.9"},
  };
  for (const Case& c : cases) {
    TempTree image;
    for (const auto& f : c.files) image.write(f, "x");
    std::string got;
    try {
      got = Efi().get_efi_vendor(image.path()).value_or("(none)");
    } catch (const Error& e) {
      // The prefix keeps a failure apart from a vendor name that might read the same.
      got = "error: " + e.full();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A directory the search cannot read (here: one too deep for the
// descriptors left) is passed over, and the shim after it is still found.
// The two rows put the unreadable branch first in the listing whichever
// order the file system lists in: by creation, its reverse, or by a hash
// of the names.
TEST(EfiVendor, FoundPastADirectoryTheSearchCannotRead) {
  std::string chain = "EFI";
  // Sixty levels below EFI are far more than the 16 descriptors allowed further down, so a search
  // that keeps one open per level runs out inside this branch.
  for (int i = 0; i < 60; ++i) chain += "/d";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"usr/lib/efi/aaa/1/" + chain, "usr/lib/efi/zzz/15.8/EFI/vendorA/shimx64.efi"},
      {"usr/lib/efi/zzz/1/" + chain, "usr/lib/efi/aaa/15.8/EFI/vendorA/shimx64.efi"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    TempTree image;
    // Row 0 makes the deep branch before the shim, row 1 after it, which covers listings by
    // creation time in either direction. The branch is aaa in one row and zzz in the other, so an
    // order that depends on the names alone puts it first in one of them.
    if (i == 0) image.mkdir(rows[i].first);
    image.write(rows[i].second, "shim");
    if (i == 1) image.mkdir(rows[i].first);
    std::string got;
    {
      // The limit starts after the tree is built and ends with this block, so neither creating the
      // files nor the recursive removal by TempTree has to manage with so few descriptors.
      const DescriptorLimit limit(16);
      try {
        got = Efi().get_efi_vendor(image.path()).value_or("(none)");
      } catch (const Error& e) {
        got = "error: " + e.full();
      }
    }
    EXPECT_EQ(got, "vendorA") << rows[i].first;
  }
}

}  // namespace
}  // namespace malven
