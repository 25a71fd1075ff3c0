// The BIOS component (GRUB in the BIOS boot area). This build does not
// have it yet: it has its name, and every other operation fails with "the
// BIOS component is not yet available in this build".
#pragma once

#include "components/component.hpp"

namespace malven {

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
  InstalledContent run_update(const RootContext& context, const InstalledContent& current) const override;
  ValidationOutcome validate(const InstalledContent& current, const blockdev::Device& device) const override;
  std::optional<std::string> get_efi_vendor(const std::string& sysroot) const override;
};

}  // namespace malven
