#include "components/bios.hpp"

namespace malven {

namespace {

[[noreturn]] void not_available() { throw Error("the BIOS component is not yet available in this build"); }

}  // namespace

std::optional<Adoptable> Bios::query_adopt(const std::optional<std::vector<blockdev::Device>>&) const {
  not_available();
}
void Bios::migrate_static_grub_config(const std::string&, const Dir&) const { not_available(); }
std::optional<InstalledContent> Bios::adopt_update(const RootContext&, const ContentMetadata&, bool) const {
  not_available();
}
InstalledContent Bios::install(const std::string&, const std::string&, const std::optional<blockdev::Device>&,
                               bool) const {
  not_available();
}
std::optional<ContentMetadata> Bios::generate_update_metadata(const std::string&) const { not_available(); }
std::optional<ContentMetadata> Bios::query_update(const Dir&) const { not_available(); }
void Bios::query_requires_update(const Dir&) const { not_available(); }
InstalledContent Bios::run_update(const RootContext&, const InstalledContent&) const { not_available(); }
ValidationOutcome Bios::validate(const InstalledContent&, const blockdev::Device&) const { not_available(); }
std::optional<std::string> Bios::get_efi_vendor(const std::string&) const { not_available(); }

}  // namespace malven
