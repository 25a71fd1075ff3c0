// The package query against a real RPM database: test packages built with
// rpmbuild (fixed build times through SOURCE_DATE_EPOCH), registered in a
// database below a test root, queried through rpm_cmd and parsed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/os/command.hpp"
#include "inspect/rpm_query.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// The build time is in seconds since the epoch. The files are absolute paths, used both in the
// recipe and as arguments of the query.
struct TestPackage {
  const char* name;
  const char* epoch;  // empty: none
  const char* version;
  const char* release;
  const char* arch;
  long long build_time;
  std::vector<std::string> files;
};

// Chosen to cover an epoch, a package owning two files and a noarch package. The expected strings
// in the tests below are written out from these values, so a change here must be carried over to
// them.
const std::vector<TestPackage> kPackages = {
    {"grub2-efi-x64", "1", "2.06", "94", "x86_64", 1700000000, {"/boot/efi/EFI/tevra/grubx64.efi"}},
    {"shim-x64",
     "",
     "15.8",
     "3",
     "x86_64",
     1600000000,
     {"/boot/efi/EFI/tevra/shimx64.efi", "/boot/efi/EFI/BOOT/BOOTX64.EFI"}},
    {"grub2-common", "", "2.06", "94", "noarch", 1650000000, {"/usr/share/grub/grub-mkconfig_lib"}},
};

// The rpmbuild recipe of a test package.
std::string recipe_for(const TestPackage& p) {
  std::string s = std::string("Name: ") + p.name + "\n";
  // The tag is left out entirely when there is no epoch, and the package text then carries no "0:"
  // either.
  if (*p.epoch) s += std::string("Epoch: ") + p.epoch + "\n";
  s += std::string("Version: ") + p.version + "\nRelease: " + p.release + "\nBuildArch: " + p.arch +
       "\nSummary: test package\nLicense: MIT\n%description\ntest package\n%install\n";
  // The install section creates every listed file below the build root, because rpmbuild refuses a
  // package whose %files entries are not there.
  for (const auto& f : p.files) {
    s += "mkdir -p \"%{buildroot}$(dirname " + f + ")\"\necho payload > \"%{buildroot}" + f + "\"\n";
  }
  s += "%files\n";
  for (const auto& f : p.files) s += f + "\n";
  return s;
}

// The suite shares one work directory: SetUpTestSuite builds the packages into it, make_root adds
// a root with its own database for each label, and TearDownTestSuite removes everything. The tests
// must therefore use different labels, or they would install into the same database.
class RpmDatabase : public ::testing::Test {
 protected:
  // The packages are built once for all tests.
  static void SetUpTestSuite() {
    char templ[] = "/tmp/malven-rpm-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    work_ = templ;
    for (const auto& p : kPackages) {
      const fs::path recipe = work_ / (std::string(p.name) + ".recipe");
      std::ofstream(recipe) << recipe_for(p);
      // HOME points into the work directory so that the user's own ~/.rpmmacros cannot change the
      // build. SOURCE_DATE_EPOCH sets the build time only together with the
      // use_source_date_epoch_as_buildtime macro.
      Command build("rpmbuild");
      build
          .args({"-bb", "--quiet", "--define", "_topdir " + (work_ / "top").string(), "--define",
                 "use_source_date_epoch_as_buildtime 1", "--define", "_build_id_links none", recipe.string()})
          .env("SOURCE_DATE_EPOCH", std::to_string(p.build_time))
          .env("HOME", work_.string())
          .set_stdout(Stdio::null());
      ASSERT_NO_THROW(command::run_capture_stderr(build)) << p.name;
    }
    // The search is recursive because rpmbuild sorts its results into one directory per
    // architecture, here x86_64 and noarch.
    for (const auto& e : fs::recursive_directory_iterator(work_ / "top" / "RPMS")) {
      if (e.path().extension() == ".rpm") rpms_.push_back(e.path().string());
    }
    // One package per recipe: an additional one, or a missing one, would change what the queries
    // print.
    ASSERT_EQ(rpms_.size(), kPackages.size());
  }
  static void TearDownTestSuite() { fs::remove_all(work_); }

  // A root whose package database lies in `dbdir` (below the root).
  static fs::path make_root(const std::string& label, const std::string& dbdir) {
    const fs::path root = work_ / label;
    // `dbdir` must be relative; an absolute path on the right of "/" would replace the root and
    // lead to the host's directories.
    const fs::path db = root / dbdir;
    fs::create_directories(db);
    Command init("rpm");
    init.args({"--dbpath", db.string(), "--initdb"});
    command::run_capture_stderr(init);
    Command install("rpm");
    // --justdb records the packages without unpacking their files, so nothing is written to /boot
    // or /usr. --nodeps and --ignorearch let the install work against an empty database and on a
    // host of another architecture.
    install.args({"--dbpath", db.string(), "-i", "--justdb", "--nodeps", "--ignorearch"}).args(rpms_);
    command::run_capture_stderr(install);
    return root;
  }

  static std::vector<std::string> query_args() {
    std::vector<std::string> args = {"-q", "--queryformat", "%{nevra},%{buildtime} ", "-f"};
    // One argument per file, not per package: four files for three packages, so the shim package
    // is printed twice.
    for (const auto& p : kPackages) args.insert(args.end(), p.files.begin(), p.files.end());
    return args;
  }

  // Static, since they are filled once before the first test and read by all of them.
  static fs::path work_;
  static std::vector<std::string> rpms_;
};

fs::path RpmDatabase::work_;
std::vector<std::string> RpmDatabase::rpms_;

TEST_F(RpmDatabase, QueryGivesExactPackageRecordsFromEitherDatabaseLocation) {
  struct Location {
    const char* label;
    const char* dbdir;
    const char* decoy;  // a hidden-only directory at the first candidate
  };
  const Location locations[] = {
      {"sysimage", "usr/lib/sysimage/rpm", nullptr},
      {"share", "usr/share/rpm", "usr/lib/sysimage/rpm"},
  };
  for (const auto& loc : locations) {
    const fs::path root = make_root(loc.label, loc.dbdir);
    // The hidden lock file makes the first candidate exist without counting as a database, so
    // rpm_cmd has to go on to usr/share/rpm.
    if (loc.decoy) {
      fs::create_directories(root / loc.decoy);
      std::ofstream(root / loc.decoy / ".rpm.lock") << "";
    }
    Command cmd = ostreeutil::rpm_cmd(root.string());
    // Checked before the query arguments are added, while the database path is still the only
    // argument.
    ASSERT_EQ(cmd.get_args(), std::vector<std::string>{"--dbpath=" + (root / loc.dbdir).string()}) << loc.label;
    cmd.args(query_args());
    const std::string output = command::run_get_string(cmd);
    EXPECT_EQ(output,
              "grub2-efi-x64-1:2.06-94.x86_64,1700000000 "
              "shim-x64-15.8-3.x86_64,1600000000 shim-x64-15.8-3.x86_64,1600000000 "
              "grub2-common-2.06-94.noarch,1650000000 ")
        << loc.label;

    const ContentMetadata meta = packagesystem::rpm_parse_metadata(output);
    // 1700000000 is the largest of the three build times and reads 2023-11-14T22:13:20Z.
    EXPECT_EQ(meta.timestamp.to_rfc3339(), "2023-11-14T22:13:20Z") << loc.label;
    EXPECT_EQ(meta.version, "grub2-common-2.06-94.noarch,grub2-efi-x64-1:2.06-94.x86_64,shim-x64-15.8-3.x86_64")
        << loc.label;
    EXPECT_EQ(json::to_compact(module_list_to_json(meta.versions)),
              R"([{"name":"grub2","rpm_evr":"common-2.06-94.noarch"},)"
              R"({"name":"grub2","rpm_evr":"1:2.06-94"},)"
              R"({"name":"shim","rpm_evr":"15.8-3"}])")
        << loc.label;
  }
}

// The error must carry rpm's exit code: in a wait status the code sits in the second byte, so 256
// is 1 * 256, an exit with code 1.
TEST_F(RpmDatabase, FileOwnedByNoPackageFailsTheQuery) {
  const fs::path root = make_root("unowned", "usr/lib/sysimage/rpm");
  Command cmd = ostreeutil::rpm_cmd(root.string());
  cmd.args({"-q", "--queryformat", "%{nevra},%{buildtime} ", "-f", "/boot/efi/EFI/tevra/nothing.efi"});
  try {
    // Expected to throw; the line after it is reached only when the query wrongly succeeds.
    command::run_get_output(cmd);
    ADD_FAILURE() << "the query succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.full().rfind("Subprocess failed: ExitStatus(unix_wait_status(256))\n", 0), 0u) << e.full();
  }
}

}  // namespace
}  // namespace malven
