// The EFI component: keeps the EFI directory of every EFI system partition
// (ESP) of the disks behind /boot equal to the EFI payload of the OS image,
// finds or mounts those partitions, manages the firmware's boot entry for
// the installed loader and describes the image's payload as update
// metadata.
//
//   Efi efi;
//   std::string mnt = efi.ensure_mounted_esp("/", "/dev/sda2");   // reused or mounted
//   ...
//   efi.unmount();                                               // also done at destruction
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/component.hpp"
#include "state/file_tree.hpp"

namespace malven {

namespace efi {

// Where an ESP may be mounted below a root, in the order they are tried.
inline constexpr std::string_view kEspMountCandidates[] = {"boot/efi", "efi", "boot"};
// The file-system type statfs reports for FAT (MSDOS_SUPER_MAGIC).
inline constexpr long kFatMagic = 0x4d44;
// The loader the firmware boot entry points at.
inline constexpr std::string_view kShimFile = "shimx64.efi";
// The firmware variables of a boot manager that is in charge instead.
inline constexpr std::string_view kLoaderInfoVar = "LoaderInfo-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";
inline constexpr std::string_view kStubInfoVar = "StubInfo-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";
inline constexpr std::string_view kEfivarsDir = "/sys/firmware/efi/efivars";

// Whether `path` is the root of a mount (statx's mount-root attribute);
// fails when the kernel does not report that attribute.
bool is_mount_point(const std::string& path);

// One payload under usr/lib/efi: usr/lib/efi/<name>/<version>/EFI.
struct EFIComponent {
  std::string name;
  std::string version;
  std::string path;  // relative to the image root
  bool operator==(const EFIComponent&) const = default;
};

// The payloads of the image at sysroot, sorted by name (stable); absent
// when there is none.
std::optional<std::vector<EFIComponent>> get_efi_component_from_usr(const std::string& sysroot);

// The EFI payload of an OS image as every verb takes it (metadata
// generation, install, update, adoption): exactly the directories whose
// contents go into the ESP's EFI directory. Nothing else below
// usr/lib/efi is copied, recorded or searched.
struct EfiPayload {
  // The directory the tree's sources are relative to: "usr/lib/efi", or
  // "usr/lib/malvend/updates/EFI" for an image without per-package
  // payloads.
  std::string base;
  // Relative to the image root, in the order they are copied (a later
  // one's file replaces an earlier one's): usr/lib/efi/<name>/<version>/EFI
  // of each package in name order, or base alone.
  std::vector<std::string> dirs;
  // The packages (none in the single-tree layout).
  std::vector<EFIComponent> components;
};

// The payload of the image at sysroot: the packages of usr/lib/efi when
// it has any, else the tree in the update directory (which need not
// exist). Two version directories of one package are refused, naming
// both: which one would win is not the image builder's choice to leave
// open.
EfiPayload find_payload(const std::string& sysroot);

// The longest path the copy of a payload may name (PATH_MAX less its
// terminating NUL): cp names every entry by its whole path from where it
// starts, on both sides, and the kernel refuses longer ones.
inline constexpr std::size_t kMaxCopyPath = 4095;

// A payload read below the image root: the tree of every regular file
// below the payload's directories, keyed by its path below its directory
// (its place in the ESP's EFI directory) with its path below base as
// source; where two packages hold the same file, the later package's
// entry. `deepest` is the longest path of any entry (directories too)
// below its payload directory.
struct PayloadTree {
  FileTree tree;
  std::string deepest;
};

// Reads the payload; refuses one with an entry whose path in the image
// (from the image root, as the copy names it) is longer than
// kMaxCopyPath, before anything is hashed.
PayloadTree read_payload(const Dir& sysroot, const EfiPayload& payload);

// Refuses a path the copy cannot name, showing its beginning.
void check_copy_path(std::string_view path);

// The vendor directory of the payload's single shimx64.efi, searched in
// the payload's directories only. An image without per-package payloads
// is searched in the first of usr/lib/efi, the update tree and the image
// root that exists.
std::optional<std::string> find_vendor(const std::string& sysroot, const EfiPayload& payload);

// One entry of efibootmgr's listing.
struct BootEntry {
  std::string id;    // "0003"
  std::string name;  // the label
  bool operator==(const BootEntry&) const = default;
  // BootEntry { id: "0003", name: "Sample OS" }
  std::string debug() const;
};

// The entries of efibootmgr's listing that may be replaced: lines
// "Boot0XXX[*] label[<tab>device path]"; numbers 1000 and above, summary
// lines and entries without a label are left out.
std::vector<BootEntry> parse_boot_entries(std::string_view listing);

// The operating system's product name, from etc/system-release below root
// (" release ..." cut off) or else the running system's os-release NAME.
std::string get_product_name(const Dir& root);
// The text in full Unicode lower case ("Ǆ OS" -> "ǆ os", "İ" -> "i" and a
// combining dot above), independent of the process's locale; bytes that
// are not UTF-8 are kept as they are.
std::string lowercase(std::string_view text);
// Deletes every firmware boot entry whose label equals target once both
// are in lower case.
void clear_efi_target(const std::string& target);
// Creates a firmware boot entry.
void create_efi_boot_entry(const std::string& disk, const std::string& part, const std::string& loader,
                           const std::string& label);
// What replacing the firmware's boot entry for an installed disk takes,
// found before anything is written: the disk, its ESP's partition number,
// the vendor directory of the loader and the label; or why the firmware is
// left as it is.
struct FirmwareUpdate {
  enum class Skip { No, NotBootedViaEfi, EfivarsNotWritable };
  Skip skip = Skip::No;
  std::string disk;
  std::string part;
  std::string vendor;
  std::string product;
};

// The text of an EFI variable holding UTF-16 (name-GUID below efivarfs);
// absent when there is no efivarfs, no such variable, or it cannot be
// read.
std::optional<std::string> read_efi_var_utf16_string(std::string_view name);
// The text of a variable file's bytes: 4 attribute bytes, then UTF-16LE;
// one final NUL unit is dropped and a NUL before it ends the text. Absent
// for fewer than 4 bytes.
std::optional<std::string> decode_efi_var_utf16(std::string_view bytes);

}  // namespace efi

class Efi : public Component {
 public:
  Efi() = default;
  // Unmounts the remembered mount point, ignoring failures.
  ~Efi() override;
  Efi(const Efi&) = delete;
  Efi& operator=(const Efi&) = delete;

  std::string_view name() const override { return "EFI"; }
  std::optional<Adoptable> query_adopt(const std::optional<std::vector<blockdev::Device>>& devices) const override;
  void migrate_static_grub_config(const std::string& sysroot_path, const Dir& destdir) const override;
  std::optional<InstalledContent> adopt_update(const RootContext& context, const ContentMetadata& update,
                                               bool with_static_config) const override;
  InstalledContent install(const std::string& src_root, const std::string& dest_root,
                           const std::optional<blockdev::Device>& device, bool update_firmware) const override;
  std::optional<ContentMetadata> generate_update_metadata(const std::string& sysroot) const override;
  std::optional<ContentMetadata> query_update(const Dir& sysroot) const override;
  void query_requires_update(const Dir& sysroot) const override;
  void check_update_payload(const RootContext& context) const override;
  InstalledContent run_update(const RootContext& context, const InstalledContent& current,
                              const ContentMetadata& update) const override;
  ValidationOutcome validate(const InstalledContent& current, const blockdev::Device& device) const override;
  std::optional<std::string> get_efi_vendor(const std::string& sysroot) const override;
  std::unique_ptr<PreparedInstall> prepare_install(const std::string& src_root, const std::string& dest_root,
                                                   const std::optional<blockdev::Device>& device,
                                                   bool update_firmware) const override;

  // A vfat mount at one of the candidates below root, remembered; absent
  // when there is none.
  std::optional<std::string> get_mounted_esp(const std::string& root) const;
  // Mounts `device` at the first candidate below root that exists, unless
  // that device is already mounted there; remembered.
  std::string mount_esp_device(const std::string& root, const std::string& device) const;
  // `device` mounted below root in place of the remembered mount point:
  // that one stays when it holds `device` already, else it is unmounted
  // and `device` mounted as by mount_esp_device.
  std::string mount_esp_in_place(const std::string& root, const std::string& device) const;
  // The remembered mount point, else a reusable mount of `device`, else a
  // new mount of it.
  std::string ensure_mounted_esp(const std::string& root, const std::string& device) const;
  // Unmounts and forgets the remembered mount point (forgotten even when
  // the unmount fails).
  void unmount() const;
  // The remembered mount point.
  const std::optional<std::string>& mountpoint() const { return mountpoint_; }

  // Replaces the firmware boot entry named after the product with one for
  // EFI/<vendor>/shimx64.efi on the disk's ESP.
  void update_firmware(const blockdev::Device& disk, const Dir& esp, const std::string& vendor) const;
  // The two halves of update_firmware: what it needs, looked up before
  // anything is written (logging nothing), and the change itself, which
  // first checks that the loader is on the ESP.
  efi::FirmwareUpdate plan_firmware_update(const blockdev::Device& disk, const std::string& vendor) const;
  void apply_firmware_update(const efi::FirmwareUpdate& plan, const Dir& esp) const;

 private:
  mutable std::optional<std::string> mountpoint_;
};

}  // namespace malven
