// Update metadata from the older image layout: the EFI tree under
// usr/lib/ostree-boot is moved into the updates directory and attributed to
// the packages of the image's RPM database (test packages built with
// rpmbuild at fixed build times, registered with --justdb).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "components/efi.hpp"
#include "support/os/command.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// One package to build: `files` holds absolute install paths, and `build_time` is in seconds since
// the epoch.
struct TestPackage {
  const char* name;
  const char* version;
  long long build_time;
  std::vector<std::string> files;
};

// The paths start with /boot/efi/EFI because metadata_from_ostree_boot puts that prefix before
// each moved file when it asks rpm for the owner. The shim package owns two of the files, yet must
// appear once in the result.
const std::vector<TestPackage> kPackages = {
    {"grub2-efi-x64", "2.12", 1700000000, {"/boot/efi/EFI/vendorA/grubx64.efi"}},
    {"shim-x64", "15.8", 1600000000, {"/boot/efi/EFI/vendorA/shimx64.efi", "/boot/efi/EFI/BOOT/BOOTX64.EFI"}},
};

// Each file is created in the build root and then listed under %files, since rpmbuild rejects
// installed files that no list mentions.
std::string recipe_for(const TestPackage& p) {
  std::string s = std::string("Name: ") + p.name + "\nVersion: " + p.version +
                  "\nRelease: 1\nBuildArch: x86_64\nSummary: test package\nLicense: MIT\n%description\ntest "
                  "package\n%install\n";
  for (const auto& f : p.files)
    s += "mkdir -p \"%{buildroot}$(dirname " + f + ")\"\necho x > \"%{buildroot}" + f + "\"\n";
  s += "%files\n";
  for (const auto& f : p.files) s += f + "\n";
  return s;
}

void run(Command cmd) { command::run_capture_stderr(cmd); }

TEST(EfiMetadataFromOstreeBoot, MovesTheTreeAndNamesItsPackages) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array.
  char templ[] = "/tmp/malven-ostree-boot-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path work = templ;
  std::vector<std::string> rpms;
  for (const auto& p : kPackages) {
    const fs::path recipe = work / (std::string(p.name) + ".recipe");
    std::ofstream(recipe) << recipe_for(p);
    Command build("rpmbuild");
    // The first macro keeps the build tree under `work`; the second takes the build time from
    // SOURCE_DATE_EPOCH, without which the expected timestamp would change with each run. HOME
    // points at `work` so that a user's own rpm macros have no effect.
    build
        .args({"-bb", "--quiet", "--define", "_topdir " + (work / "top").string(), "--define",
               "use_source_date_epoch_as_buildtime 1", "--define", "_build_id_links none", recipe.string()})
        .env("SOURCE_DATE_EPOCH", std::to_string(p.build_time))
        .env("HOME", work.string())
        .set_stdout(Stdio::null());
    ASSERT_NO_THROW(run(std::move(build))) << p.name;
  }
  // rpmbuild sorts its packages into a subdirectory per architecture, hence the recursive search.
  for (const auto& e : fs::recursive_directory_iterator(work / "top" / "RPMS")) {
    if (e.path().extension() == ".rpm") rpms.push_back(e.path().string());
  }
  const fs::path image = work / "image";
  const fs::path db = image / "usr/lib/sysimage/rpm";
  fs::create_directories(db);
  Command init("rpm");
  init.args({"--dbpath", db.string(), "--initdb"});
  run(std::move(init));
  Command install("rpm");
  // --justdb records the packages without writing their files to the host's /boot; --nodeps and
  // --ignorearch let them register in an empty database and on another architecture.
  install.args({"--dbpath", db.string(), "-i", "--justdb", "--nodeps", "--ignorearch"}).args(rpms);
  run(std::move(install));
  const fs::path ob = image / "usr/lib/ostree-boot";
  // The first three match the packaged files, loader and grub2 are to be deleted, and vmlinuz must
  // survive.
  for (const char* f : {"efi/EFI/vendorA/grubx64.efi", "efi/EFI/vendorA/shimx64.efi", "efi/EFI/BOOT/BOOTX64.EFI",
                        "loader/entries/a.conf", "grub2/grub.cfg", "vmlinuz"}) {
    fs::create_directories((ob / f).parent_path());
    std::ofstream(ob / f) << "x\n";
  }
  // mv does not create missing parents, so the updates directory has to exist, while EFI inside it
  // must not, or the tree would land one level deeper.
  fs::create_directories(image / "usr/lib/malvend/updates");

  ::testing::internal::CaptureStdout();
  Efi().generate_update_metadata(image.string());
  // The last line is printed although the move already took efi/EFI away: the message comes before
  // remove_entry, which ignores an absent entry.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Moving usr/lib/ostree-boot/efi/EFI to usr/lib/malvend/updates/EFI\n"
            "Removing loader from usr/lib/ostree-boot\n"
            "Removing grub2 from usr/lib/ostree-boot\n"
            "Removing efi/EFI from usr/lib/ostree-boot\n");
  std::ifstream in(image / "usr/lib/malvend/updates/EFI.json");
  std::stringstream json;
  json << in.rdbuf();
  // The timestamp is grub2's build time, 1700000000, the later of the two.
  EXPECT_EQ(json.str(),
            R"({"timestamp":"2023-11-14T22:13:20Z","version":"grub2-efi-x64-2.12-1.x86_64,shim-x64-15.8-1.x86_64",)"
            R"("versions":[{"name":"grub2","rpm_evr":"2.12-1"},{"name":"shim","rpm_evr":"15.8-1"}]})");
  std::vector<std::string> left;
  // The rpm database is left out, as its file names depend on the rpm in use.
  for (const auto& e : fs::recursive_directory_iterator(image / "usr/lib")) {
    if (e.path().string().find("sysimage") == std::string::npos)
      left.push_back(fs::relative(e.path(), image / "usr/lib"));
  }
  // Directory iteration has no defined order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "malvend", "malvend/updates", "malvend/updates/EFI", "malvend/updates/EFI.json",
                      "malvend/updates/EFI/BOOT", "malvend/updates/EFI/BOOT/BOOTX64.EFI", "malvend/updates/EFI/vendorA",
                      "malvend/updates/EFI/vendorA/grubx64.efi", "malvend/updates/EFI/vendorA/shimx64.efi",
                      "ostree-boot", "ostree-boot/efi", "ostree-boot/vmlinuz"}));
  // Run again: the tree has moved, so the layout is no longer there.
  ::testing::internal::CaptureStdout();
  // ostree-boot itself still exists, so the error comes from the check for efi/EFI, before mv
  // runs.
  EXPECT_THROW(Efi().generate_update_metadata(image.string()), Error);
  ::testing::internal::GetCapturedStdout();
  fs::remove_all(work);
}

}  // namespace
}  // namespace malven
