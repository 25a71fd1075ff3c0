/*
 * Compares the saved state with what the image offers and reports the result as JSON, as full text
 * or as a single line of names. The computation starts from both known components and takes out
 * those recorded as installed; what is left over is probed for adoption. The three forms are built
 * from that one result. Inside a container none of this runs, and just the component names are
 * printed.
 */
#include "cli/status.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/reexec.hpp"
#include "cli/root_context.hpp"
#include "components/update_metadata.hpp"
#include "inspect/aleph_version.hpp"
#include "state/content_order.hpp"
#include "state/state_file.hpp"
#include "support/logger.hpp"

namespace malven::cli {

namespace {

constexpr std::string_view kLogTarget = "malvend";

// Orders the installed content against the offered one: less means the image is ahead, equal means
// nothing to do, and greater means an update would be a downgrade.
UpdatableState updatable_of(const ContentMetadata& installed, const std::optional<ContentMetadata>& offered) {
  if (!offered) return UpdatableState::NoUpdateAvailable;
  const std::weak_ordering order = can_upgrade_to(installed, *offered);
  if (order < 0) return UpdatableState::Upgradable;
  if (order == 0) return UpdatableState::AtLatestVersion;
  return UpdatableState::WouldDowngrade;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

}  // namespace

Status status(std::optional<Error>* adoption_refused) {
  ComponentMap known = get_components_impl(false);
  const Dir sysroot = Dir::open_root("/");
  Status result;
  const std::optional<SavedState> state = SavedState::load_from_disk("/");
  if (!state) log_trace(kLogTarget, "No saved state");
  if (state) {
    for (const auto& [name, installed] : state->installed) {
      log_trace(kLogTarget, "Gathering status for installed component: {}", name);
      auto it = known.find(name);
      if (it == known.end()) throw Error(fmt::format("Unknown component installed: {}", shown(name)));
      // Taken out of the map, so that after the loop `known` holds just the components that are
      // not installed. With only "EFI" recorded, "BIOS" is left for the adoption probe.
      const std::unique_ptr<Component> component = std::move(it->second);
      known.erase(it);
      std::optional<ContentMetadata> interrupted;
      if (state->pending) {
        if (auto p = state->pending->find(name); p != state->pending->end()) interrupted = p->second;
      }
      std::optional<ContentMetadata> update = component->query_update(sysroot);
      // Worked out before the next statement, which moves `update` away.
      const UpdatableState updatable = updatable_of(installed.meta, update);
      result.components[name] =
          ComponentStatus{installed.meta, std::move(interrupted), std::move(update), updatable, installed.adopted_from};
    }
  }
  log_trace(kLogTarget, "Remaining known components: {}", known.size());
  for (const auto& entry : known) {
    const std::string& name = entry.first;
    std::optional<Adoptable> candidate;
    try {
      candidate = component::query_adopt_state();
    } catch (const Error& e) {
      // Without a place for the error it is passed on, so the update and adoption commands stop
      // before changing a component.
      if (!adoption_refused) throw;
      *adoption_refused = e;
      // An earlier pass may already have listed a component, so leaving the loop alone would not
      // be enough.
      result.adoptable.clear();
      break;
    }
    if (!candidate) {
      log_trace(kLogTarget, "Not adoptable: {}", name);
      continue;
    }
    const std::unique_ptr<Component> fresh = component::new_from_name(name);
    // Listed only when the image offers content for it, because adopt_and_update refuses a
    // component that has none.
    if (fresh->query_update(sysroot)) result.adoptable[name] = *candidate;
  }
  return result;
}

std::string status_text(const Status& st) {
  std::string out;
  if (st.components.empty()) out += "No components installed.\n";
  for (const auto& [name, c] : st.components) {
    out += fmt::format("Component {}\n", shown(name));
    out += fmt::format("  Installed: {}\n", shown(c.installed.version));
    if (c.interrupted)
      out += fmt::format("  WARNING: Previous update to {} was interrupted\n", shown(c.interrupted->version));
    std::string update;
    switch (c.updatable) {
      case UpdatableState::NoUpdateAvailable: update = "No update found"; break;
      case UpdatableState::AtLatestVersion: update = "At latest version"; break;
      // `update` is set here, since updatable_of gives Upgradable only when content was offered.
      case UpdatableState::Upgradable: update = fmt::format("Available: {}", shown(c.update->version)); break;
      case UpdatableState::WouldDowngrade: update = "Ignoring downgrade"; break;
    }
    out += fmt::format("  Update: {}\n", update);
  }
  if (st.adoptable.empty()) out += "No components are adoptable.\n";
  for (const auto& [name, a] : st.adoptable) {
    // A plain update adopts the "Detected" ones itself; the "Adoptable" ones wait for an explicit
    // adopt-and-update.
    out += fmt::format("{}: {}: {}\n", a.confident ? "Detected" : "Adoptable", shown(name), shown(a.version.version));
  }
  return out;
}

void run_status(const StatusOpts& opts, std::span<const std::string> args) {
  if (running_in_container()) {
    // Nothing of the host's boot loaders can be seen from here: only what
    // this build knows.
    std::vector<std::string> names;
    for (const auto& entry : get_components_impl(false)) names.push_back(entry.first);
    if (opts.json) {
      json::Object o;
      o["components"] = names;
      print(json::to_compact(o));
    } else {
      print(fmt::format("Available components: {}\n", join_names(names)));
    }
    return;
  }
  // Outside the unit this call does not return: the process is replaced or an error is thrown.
  // What follows runs as root inside the unit.
  ensure_running_in_systemd(args);
  // A refused installation record stops adoption, not the report: the
  // status is shown without adoptable components, with the refusal as a
  // warning.
  std::optional<Error> adoption_refused;
  const Status st = status(&adoption_refused);
  if (adoption_refused) warn(adoption_refused->full());
  if (opts.json) {
    print(json::for_terminal(status_to_pretty(st)));
    return;
  }
  // Prints nothing when no component qualifies, so empty output is the negative answer. The JSON
  // option, tested above, takes precedence.
  if (opts.print_if_available) {
    std::vector<std::string> names;
    for (const auto& [name, c] : st.components) {
      if (c.updatable == UpdatableState::Upgradable) names.push_back(shown(name));
    }
    for (const auto& entry : st.adoptable) names.push_back(shown(entry.first));
    if (!names.empty()) print(fmt::format("Updates available: {}\n", join_names(names)));
    return;
  }
  print(status_text(st));
  std::optional<std::pair<tamrok::Aleph, Timestamp>> aleph;
  try {
    aleph = tamrok::get_aleph_version();
  } catch (const Error& e) {
    // Said once: a refusal of the probe above came from this record.
    if (!adoption_refused) warn(e.full());
  }
  if (aleph) print(fmt::format("Tamrok aleph version: {}\n", shown(aleph->first.version)));
  print(fmt::format("Boot method: {}\n", booted_through_efi() ? "EFI" : "BIOS"));
}

}  // namespace malven::cli
