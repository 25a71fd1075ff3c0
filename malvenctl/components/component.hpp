// The boot-loader components that malvenctl maintains, seen through one
// interface: the EFI system partition's boot loader (`Efi`, "EFI") and the
// GRUB installation in the BIOS boot area (`Bios`, "BIOS"). The command
// layer creates a component from its name and drives it only through
// `Component`.
//
//   std::unique_ptr<Component> efi = component::new_from_name("EFI");
//   if (auto offered = efi->query_update(sysroot)) ...
//   InstalledContent now = efi->run_update(context, installed, *offered);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/blockdev.hpp"
#include "inspect/content_metadata.hpp"
#include "state/saved_state.hpp"
#include "state/status_report.hpp"
#include "support/os/dir.hpp"

namespace malven {

// What the update and adoption operations hand to a component: the root
// ("/") as a handle and as text, and the block device that backs /boot.
struct RootContext {
  Dir sysroot;
  std::string path;
  blockdev::Device device;
};

// The result of Component::validate.
struct ValidationOutcome {
  enum class Kind { Valid, Skip, Errors };
  Kind kind = Kind::Valid;
  // One message per problem, in the order found (Errors only).
  std::vector<std::string> errors;

  static ValidationOutcome valid() { return {Kind::Valid, {}}; }
  static ValidationOutcome skip() { return {Kind::Skip, {}}; }
  static ValidationOutcome errors_of(std::vector<std::string> messages) { return {Kind::Errors, std::move(messages)}; }
  bool operator==(const ValidationOutcome&) const = default;
};

// An install found out in full and not begun: what
// Component::prepare_install read and computed, ready to be written.
class PreparedInstall {
 public:
  virtual ~PreparedInstall() = default;
  // Writes the boot loader with what was found and returns what it
  // installed, as Component::install does; called once.
  virtual InstalledContent run() = 0;
  // Where the ESP this install writes to is mounted (the path run() copies
  // the payload to); absent for an install that writes no ESP.
  virtual std::optional<std::string> esp_mount() const { return std::nullopt; }
  // The vendor directory of the payload this install copies (what
  // Component::get_efi_vendor gives for it, found once in the
  // preparation); absent for a component without one.
  virtual std::optional<std::string> efi_vendor() const { return std::nullopt; }
};

// A boot-loader component. The operations are declared in the order the
// command layer relies on; all of them take the object as const (the one
// piece of mutable state, Efi's remembered mount point, is mutable).
class Component {
 public:
  virtual ~Component() = default;

  // "EFI" or "BIOS", constant for the object's life.
  virtual std::string_view name() const = 0;
  // The adoption candidate, given the partitions this component would
  // manage (none found: absent). Called only by adopt_update.
  virtual std::optional<Adoptable> query_adopt(const std::optional<std::vector<blockdev::Device>>& devices) const = 0;
  // Moves the boot loader to the static GRUB configuration. Called only by
  // adopt_update.
  virtual void migrate_static_grub_config(const std::string& sysroot_path, const Dir& destdir) const = 0;
  // Takes over a boot loader installed by other means; absent when there
  // is nothing to adopt. The caller records the result.
  virtual std::optional<InstalledContent> adopt_update(const RootContext& context, const ContentMetadata& update,
                                                       bool with_static_config) const = 0;
  // Writes the boot loader of the image at src_root for the new root at
  // dest_root; does not write the state file.
  virtual InstalledContent install(const std::string& src_root, const std::string& dest_root,
                                   const std::optional<blockdev::Device>& device, bool update_firmware) const = 0;
  // Describes the payload of the image at sysroot and writes its update
  // metadata file; absent when the image has no payload for it.
  virtual std::optional<ContentMetadata> generate_update_metadata(const std::string& sysroot) const = 0;
  // The update the image offers; changes nothing, absent metadata is no
  // error.
  virtual std::optional<ContentMetadata> query_update(const Dir& sysroot) const = 0;
  // Asked when query_update found nothing: fails when this component must
  // have metadata on the running system.
  virtual void query_requires_update(const Dir& sysroot) const = 0;
  // Applies the offered update: `update` is the metadata the caller
  // decided on (read under the state lock) and becomes the result's
  // metadata; the image's metadata is not read again. The caller records
  // the result.
  virtual InstalledContent run_update(const RootContext& context, const InstalledContent& current,
                                      const ContentMetadata& update) const = 0;
  // Refuses an image whose payload run_update could not take, before the
  // caller writes anything for the update (its pending entry included).
  virtual void check_update_payload(const RootContext& context) const { (void)context; }
  // Compares what is installed with the record.
  virtual ValidationOutcome validate(const InstalledContent& current, const blockdev::Device& device) const = 0;
  // The vendor directory name below EFI/ of the payload, if any.
  virtual std::optional<std::string> get_efi_vendor(const std::string& sysroot) const = 0;
  // Finds everything install(src_root, dest_root, device, update_firmware)
  // needs and fails as it would, without writing anything; running the
  // result then writes with what was found (install is the two in one
  // step). The command layer prepares every component and target before
  // the first one is installed, so that what can be known in advance
  // never fails an install half done.
  virtual std::unique_ptr<PreparedInstall> prepare_install(const std::string& src_root, const std::string& dest_root,
                                                           const std::optional<blockdev::Device>& device,
                                                           bool update_firmware) const = 0;
};

namespace component {

// "EFI" gives a new Efi, "BIOS" a Bios (exact bytes); anything else fails
// with "No component <name>".
std::unique_ptr<Component> new_from_name(std::string_view name);

// The adoption probe both components share: the installation version
// record, else an ostree deployment (/ostree/deploy) dated by its creation
// time; absent when neither exists. Errors carry "Querying adoptable state".
std::optional<Adoptable> query_adopt_state();

}  // namespace component
}  // namespace malven
