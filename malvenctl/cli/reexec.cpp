#include "cli/reexec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/error.hpp"
#include "support/os/process_command.hpp"

namespace malven::cli {

std::vector<std::string> systemd_run_arguments() {
  return {"--unit",   "malvend",         "--pipe",     "--property",     "PrivateNetwork=yes", "--property",
          "ProtectHome=yes", "--property", "KillMode=mixed", "--property", "MountFlags=slave"};
}

void ensure_running_in_systemd(std::span<const std::string> args) {
  if (::getuid() != 0) throw Error("This command requires root privileges");
  // The service manager sets INVOCATION_ID for every unit it starts; even
  // an empty value means we are one.
  if (std::getenv("INVOCATION_ID") != nullptr) return;

  // A unit left in the failed state by an earlier run would refuse to
  // start again; whether there was anything to reset does not matter.
  Command reset("systemctl");
  reset.args({"reset-failed", "malvend.service"}).set_stdout(Stdio::null()).set_stderr(Stdio::null());
  (void)reset.status();

  std::vector<std::string> argv = {"systemd-run"};
  for (std::string& a : systemd_run_arguments()) argv.push_back(std::move(a));
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp("systemd-run", raw.data());
  throw Error::last_os();
}

bool running_in_container() {
  if (std::getenv("container") != nullptr) return true;
  struct stat st {};
  for (const char* marker : {"/run/.containerenv", "/.dockerenv"}) {
    if (::stat(marker, &st) == 0) return true;
  }
  return false;
}

}  // namespace malven::cli
