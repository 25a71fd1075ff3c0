// The BIOS component: GRUB in the BIOS boot area of every disk that backs
// the root. It keeps no file tree of its own: installing, updating and
// adopting all run the image's grub2-install for the i386-pc platform on
// each disk, with the root's boot directory. Its version is that of the
// package owning usr/sbin/grub2-install in the image. It can also move a
// system whose boot/grub2/grub.cfg is a link to a generated file to the
// static GRUB configuration.
//
//   Bios bios;
//   bios.run_grub_install("/", disk);   // grub2-install --target i386-pc ... /dev/sda
#pragma once

#include <string_view>

#include "components/component.hpp"

namespace malven {

namespace bios {

// The GRUB modules for the BIOS platform, of the running system.
inline constexpr std::string_view kGrubModulesDir = "/usr/lib/grub/i386-pc";
// The installer: of the running system with a leading "/", in an image
// below its root.
inline constexpr std::string_view kGrubInstall = "usr/sbin/grub2-install";
// The GRUB directory below a root.
inline constexpr std::string_view kGrubDir = "boot/grub2";

}  // namespace bios

class Bios : public Component {
 public:
  std::string_view name() const override { return "BIOS"; }
  std::optional<Adoptable> query_adopt(const std::optional<std::vector<blockdev::Device>>& devices) const override;
  void migrate_static_grub_config(const std::string& sysroot_path, const Dir& destdir) const override;
  std::optional<InstalledContent> adopt_update(const RootContext& context, const ContentMetadata& update,
                                               bool with_static_config) const override;
  InstalledContent install(const std::string& src_root, const std::string& dest_root,
                           const std::optional<blockdev::Device>& device, bool update_firmware) const override;
  std::optional<ContentMetadata> generate_update_metadata(const std::string& sysroot) const override;
  std::optional<ContentMetadata> query_update(const Dir& sysroot) const override;
  void query_requires_update(const Dir& sysroot) const override;
  InstalledContent run_update(const RootContext& context, const InstalledContent& current,
                              const ContentMetadata& update) const override;
  ValidationOutcome validate(const InstalledContent& current, const blockdev::Device& device) const override;
  std::optional<std::string> get_efi_vendor(const std::string& sysroot) const override;
  std::unique_ptr<PreparedInstall> prepare_install(const std::string& src_root, const std::string& dest_root,
                                                   const std::optional<blockdev::Device>& device,
                                                   bool update_firmware) const override;

  // Runs grub2-install for i386-pc on `disk` with dest_root's boot
  // directory. Its output is captured; on failure its standard error is
  // copied to ours before "Failed to run <command>".
  void run_grub_install(const std::string& dest_root, const blockdev::Device& disk) const;
};

}  // namespace malven
