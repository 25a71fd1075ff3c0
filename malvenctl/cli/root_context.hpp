// Small shared steps of the commands: the root context handed to the
// components, which components exist here, making /boot writable, the
// block device behind the running system's boot file system, and the
// metadata of the static GRUB configuration shipped with this program.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "components/component.hpp"

namespace malven::cli {

// Component name -> component, visited in byte order ("BIOS", "EFI").
using ComponentMap = std::map<std::string, std::unique_ptr<Component>>;

// "/" as a handle and as text, with the device found by
// list_dev_current_root.
RootContext prep_before_update();

// With automatic off both components; with it on only the one of the way
// this system booted ("/sys/firmware/efi" present: EFI, else BIOS). A
// failure of that test other than absence is an error naming the path.
ComponentMap get_components_impl(bool automatic);
// Inserts under the component's name, replacing (and dropping) an earlier
// one.
void insert_component(ComponentMap& map, std::unique_ptr<Component> component);

// True when "/sys/firmware/efi" exists; an error naming it when the
// question cannot be answered.
bool booted_through_efi();

// Remounts /boot read-write when it is mounted read-only.
void ensure_writable_boot();

// The block device behind /boot, else behind /sysroot.
blockdev::Device list_dev_current_root();

// The static GRUB configuration's metadata: the modification time of this
// program's file and the program's version.
ContentMetadata get_static_config_meta();

}  // namespace malven::cli
