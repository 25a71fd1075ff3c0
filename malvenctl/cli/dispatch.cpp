#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/failpoints.hpp"

namespace malven::cli {

namespace {

[[noreturn]] void not_yet_available(std::string_view verb) {
  throw Error(fmt::format("the {} command is not yet available in this build", verb));
}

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

void run_ctl(const CtlCommand& command) {
  std::visit(
      [](const auto& verb) {
        using T = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<T, BackendVerb>) {
          run_d_verb(verb.verb);
        } else if constexpr (std::is_same_v<T, StatusOpts>) {
          not_yet_available("status");
        } else if constexpr (std::is_same_v<T, UpdateVerb>) {
          // The update command begins at its fault-injection point.
          failpoint("update");
          not_yet_available("update");
        } else if constexpr (std::is_same_v<T, AdoptAndUpdateOpts>) {
          not_yet_available("adopt-and-update");
        } else if constexpr (std::is_same_v<T, ValidateVerb>) {
          not_yet_available("validate");
        } else {
          not_yet_available("migrate-static-grub-config");
        }
      },
      command.verb);
}

void run_install(const InstallOpts&) { not_yet_available("install"); }

void run_generate_meta(const GenerateOpts&) { not_yet_available("generate-update-metadata"); }

void run(const MultiCall& call) {
  if (const auto* ctl = std::get_if<CtlCommand>(&call)) {
    run_ctl(*ctl);
  } else {
    run_d_verb(std::get<DCommand>(call).verb);
  }
}

}  // namespace malven::cli
