/*
 * Reads, probes and sets one option of the system repository by running the ostree tool. Reading
 * collects the output in a temporary file and decodes it only after a zero exit; decoding is a
 * separate function that needs no tool. The probe and the setter report failure by throwing,
 * whereas a failed read counts as no value.
 */
#include "inspect/ostree_bootloader.hpp"

#include <fmt/format.h>

#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/read_to_end.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven::ostreeutil {

std::optional<std::string> get_ostree_bootloader() {
  Command cmd("ostree");
  cmd.args({"config", std::string(kSysrootRepoArgument), "get", "sysroot.bootloader"});
  OwnedFd out;
  const int status = with_context("Querying ostree sysroot.bootloader", [&] {
    out = command::anonymous_tempfile();
    // ostree writes through a duplicate while out stays here for reading afterwards. A file,
    // unlike a pipe, cannot fill up and block ostree while status() waits for it.
    cmd.set_stdout(Stdio::from_fd(out.try_clone()));
    // Whatever ostree complains about is not shown.
    cmd.set_stderr(Stdio::from_fd(command::anonymous_tempfile()));
    return cmd.status();
  });
  // Tested before decoding, so a failing run that printed invalid UTF-8 still gives nullopt and
  // not an error.
  if (status != 0) return std::nullopt;
  return parse_ostree_bootloader_reply(read_from_start(out.get()));
}

std::string parse_ostree_bootloader_reply(std::string_view text) {
  if (!utf8::is_valid(text)) {
    throw Error(utf8::error_message(text)).context("decoding as UTF-8 output of ostree command");
  }
  // A reply of "\n" becomes an empty string, which the caller returns as a present value, distinct
  // from nullopt.
  return std::string(utf8::trim_end(text));
}

void require_repository() {
  constexpr std::string_view kRepo = "/sysroot/ostree/repo";
  with_context_fn([&] { return fmt::format("No usable ostree repository at {}", quote(kRepo)); },
                  [&] {
                    Command cmd("ostree");
                    cmd.args({"config", std::string(kSysrootRepoArgument), "get", "core.repo_version"});
                    OwnedFd err = command::anonymous_tempfile();
                    cmd.set_stdout(Stdio::null()).set_stderr(Stdio::from_fd(err.try_clone()));
                    if (cmd.status() != 0) {
                      std::string said(utf8::trim(read_from_start(err.get())));
                      // The prefix is 7 characters long: "error: opening repo" becomes "opening
                      // repo", which reads better behind the context.
                      if (said.starts_with("error: ")) said.erase(0, 7);
                      throw Error(said.empty() ? std::string("ostree cannot open it") : escape_for_terminal(said));
                    }
                    // The query above only reads, so it can succeed on a repository that cannot be
                    // changed; writability needs its own check.
                    require_writable(Dir::open_ambient_dir(std::string(kRepo)), kRepo);
                  });
}

void set_ostree_bootloader() {
  constexpr std::string_view kValue = "none";
  Command cmd("ostree");
  cmd.args({"config", std::string(kSysrootRepoArgument), "set", "sysroot.bootloader", std::string(kValue)});
  // If ostree cannot be started, status() throws its own error and the message below is not used.
  if (cmd.status() != 0) {
    throw Error(fmt::format("Failed to set 'sysroot.bootloader' to '{}' in ostree repo config", kValue));
  }
}

}  // namespace malven::ostreeutil
