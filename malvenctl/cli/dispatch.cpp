/*
 * Routes a parsed command to the function that carries it out, by visiting the variants the parser
 * filled in. One command set reaches install and metadata generation through its backend verb, the
 * other holds those verbs directly, and both end in the same helper. Nothing is caught here, so a
 * thrown Error travels up to the caller.
 */
#include "cli/dispatch.hpp"

#include "cli/install.hpp"
#include "cli/status.hpp"
#include "cli/update.hpp"
#include "cli/validate_migrate.hpp"

namespace malven::cli {

namespace {

void run_d_verb(const DVerb& verb) {
  std::visit(
      [](const auto& opts) {
        using T = std::decay_t<decltype(opts)>;
        if constexpr (std::is_same_v<T, InstallOpts>) {
          run_install(opts);
        } else {
          run_generate_meta(opts);
        }
      },
      verb);
}

}  // namespace

void run_ctl(const CtlCommand& command, std::span<const std::string> args) {
  std::visit(
      [&](const auto& verb) {
        using T = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<T, BackendVerb>) {
          run_d_verb(verb.verb);
        } else if constexpr (std::is_same_v<T, StatusOpts>) {
          run_status(verb, args);
        } else if constexpr (std::is_same_v<T, UpdateVerb>) {
          client_run_update(args);
        } else if constexpr (std::is_same_v<T, AdoptAndUpdateOpts>) {
          client_run_adopt_and_update(verb, args);
        } else if constexpr (std::is_same_v<T, ValidateVerb>) {
          client_run_validate(args);
        } else {
          // This call uses nothing of the verb, so an alternative added to the variant without a
          // branch of its own would still compile and end up here.
          client_run_migrate_static_grub_config(args);
        }
      },
      command.verb);
}

void run(const MultiCall& call, std::span<const std::string> args) {
  if (const auto* ctl = std::get_if<CtlCommand>(&call)) {
    run_ctl(*ctl, args);
  } else {
    run_d_verb(std::get<DCommand>(call).verb);
  }
}

}  // namespace malven::cli
