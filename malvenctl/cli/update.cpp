#include "cli/update.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/reexec.hpp"
#include "cli/root_context.hpp"
#include "cli/status.hpp"
#include "components/grub_configs.hpp"
#include "inspect/ostree_bootloader.hpp"
#include "state/content_order.hpp"
#include "state/state_file.hpp"
#include "support/failpoints.hpp"
#include "support/logger.hpp"

namespace malven::cli {

namespace {

constexpr std::string_view kLogTarget = "malvend";

SavedState load_state() { return SavedState::load_from_disk("/").value_or(SavedState{}); }

// The GRUB files get their modes (0600) before anything of the boot
// loader changes; a system without boot/grub2 is refused here, before the
// lock is taken.
void check_grub_dir(const RootContext& context) {
  const Dir grub2 = with_context("Opening /boot/grub2", [&] { return context.sysroot.open_dir("boot/grub2"); });
  grubconfigs::ensure_grub_permissions(grub2);
}

StateLockGuard lock_state(const RootContext& context) {
  return with_context("Failed to acquire write lock", [&] {
    Dir root = context.sysroot.try_clone();
    return SavedState::acquire_write_lock(std::move(root));
  });
}

bool is_upgrade(const ContentMetadata& installed, const ContentMetadata& offered) {
  return can_upgrade_to(installed, offered) < 0;
}

struct Planned {
  InstalledContent installed;
  ContentMetadata offered;
};

// Whether the component is to be updated, on the state and the image's
// metadata as they are now: none when there is nothing to do; an error
// when the component is not installed, or when it must have metadata and
// the image has none.
std::optional<Planned> plan_update(const SavedState& state, const Component& component, const RootContext& context) {
  const std::string name(component.name());
  const auto installed = state.installed.find(name);
  if (installed == state.installed.end()) throw Error(fmt::format("Component {} is not installed", name));
  std::optional<ContentMetadata> offered = component.query_update(context.sysroot);
  if (!offered) {
    component.query_requires_update(context.sysroot);
    return std::nullopt;
  }
  if (!is_upgrade(installed->second.meta, *offered)) return std::nullopt;
  with_context_fn([&] { return fmt::format("Failed to update {}", name); },
                  [&] { component.check_update_payload(context); });
  return Planned{installed->second, std::move(*offered)};
}

}  // namespace

std::optional<UpdateResult> update(const std::string& name, const RootContext& context) {
  // Decided without the lock first, so that nothing is remounted or
  // locked for a component that needs nothing.
  const SavedState first = load_state();
  const std::unique_ptr<Component> component = component::new_from_name(name);
  if (!plan_update(first, *component, context)) return std::nullopt;
  ensure_writable_boot();
  check_grub_dir(context);

  const StateLockGuard guard = lock_state(context);
  // Another client may have written the state, or the image may have
  // changed, between the first look and the lock: decide again, the same
  // way and with the same errors, on what is there now, so that another
  // client's result is never overwritten with the older copy. The metadata
  // is read this once under the lock: the decision, the pending entry, the
  // component's update and the installed entry all take this one copy.
  SavedState state = load_state();
  const std::optional<Planned> planned = plan_update(state, *component, context);
  if (!planned) return std::nullopt;
  const InstalledContent& installed = planned->installed;
  const ContentMetadata& offered = planned->offered;

  std::map<std::string, ContentMetadata> pending = state.pending.value_or(std::map<std::string, ContentMetadata>{});
  std::optional<ContentMetadata> interrupted;
  if (auto p = pending.find(name); p != pending.end()) interrupted = p->second;
  pending.insert_or_assign(name, offered);
  state.pending = pending;
  with_context("Failed to update state", [&] { guard.update_state(state); });

  InstalledContent updated = with_context_fn([&] { return fmt::format("Failed to update {}", name); },
                                             [&] { return component->run_update(context, installed, offered); });
  state.installed.insert_or_assign(name, std::move(updated));
  state.pending->erase(name);
  guard.update_state(state);
  return UpdateResult{installed.meta, offered, std::move(interrupted)};
}

std::optional<ContentMetadata> adopt_and_update(const std::string& name, const RootContext& context,
                                                bool with_static_config) {
  const SavedState first = load_state();
  const std::unique_ptr<Component> component = component::new_from_name(name);
  if (first.installed.contains(name)) throw Error(fmt::format("Component {} is already installed", name));
  ensure_writable_boot();
  check_grub_dir(context);
  if (!component->query_update(context.sysroot)) throw Error(fmt::format("Component {} has no available update", name));

  const StateLockGuard guard = lock_state(context);
  // Decided again under the lock: another client may have adopted it
  // since, or the image's metadata may have changed or gone. The metadata
  // read here is the one copy that the adoption is made with, recorded
  // and reported.
  SavedState state = load_state();
  if (state.installed.contains(name)) throw Error(fmt::format("Component {} is already installed", name));
  const std::optional<ContentMetadata> offered = component->query_update(context.sysroot);
  if (!offered) throw Error(fmt::format("Component {} has no available update", name));
  std::optional<InstalledContent> adopted = with_context(
      "Failed adopt and update", [&] { return component->adopt_update(context, *offered, with_static_config); });
  if (!adopted) {
    log_info(kLogTarget, "Component '{}' skipped adoption", component->name());
    return std::nullopt;
  }
  state.installed.insert_or_assign(std::string(component->name()), std::move(*adopted));
  if (with_static_config && !state.static_configs) {
    state.static_configs = get_static_config_meta();
    ostreeutil::set_ostree_bootloader();
    print("Static GRUB configuration has been adopted successfully.\n");
  }
  guard.update_state(state);
  return offered;
}

void client_run_update(std::span<const std::string> args) {
  ensure_running_in_systemd(args);
  failpoint("update");
  const RootContext context = prep_before_update();
  const Status st = status();
  if (st.components.empty() && st.adoptable.empty()) {
    print("No components installed.\n");
    return;
  }
  bool updated_any = false;
  for (const auto& [name, c] : st.components) {
    if (c.updatable != UpdatableState::Upgradable) continue;
    const std::optional<UpdateResult> r = update(name, context);
    if (!r) {
      warn(fmt::format("Expected update for {}, raced with a different client?", name));
      continue;
    }
    if (r->interrupted)
      warn(fmt::format("Continued from previous interrupted update: {}", shown(r->interrupted->version)));
    print(fmt::format("Previous {}: {}\n", name, shown(r->previous.version)));
    print(fmt::format("Updated {}: {}\n", name, shown(r->updated.version)));
    updated_any = true;
  }
  for (const auto& [name, a] : st.adoptable) {
    if (!a.confident) {
      print(fmt::format("Component {} requires explicit adopt-and-update\n", name));
      continue;
    }
    if (const auto adopted = adopt_and_update(name, context, false)) {
      print(fmt::format("Adopted and updated: {}: {}\n", name, shown(adopted->version)));
      updated_any = true;
    }
  }
  if (!updated_any) print("No update available for any component.\n");
}

void client_run_adopt_and_update(const AdoptAndUpdateOpts& opts, std::span<const std::string> args) {
  ensure_running_in_systemd(args);
  const RootContext context = prep_before_update();
  const Status st = status();
  if (st.adoptable.empty()) {
    print("No components are adoptable.\n");
    return;
  }
  // The first adoption with the static configuration ends by setting the
  // ostree repository's option: without a repository it would fail after
  // the boot files were written.
  if (opts.with_static_config && !load_state().static_configs) ostreeutil::require_repository();
  for (const auto& entry : st.adoptable) {
    const std::string& name = entry.first;
    if (const auto adopted = adopt_and_update(name, context, opts.with_static_config)) {
      print(fmt::format("Adopted and updated: {}: {}\n", name, shown(adopted->version)));
    }
  }
}

}  // namespace malven::cli
