#include "kimage_command.h"

#include <iterator>

#include "kernel_layout.h"

namespace kimage {
namespace {

const Command commands[] = {
    {"payload", "payload --kernel ELF --output FILE",
     "build the gzip payload (ELF image + relocation table) from a kernel proper\n"
     "    and print its build constants",
     run_payload_command},
};

void print_help(std::ostream &out) {
  out << "usage: kimage COMMAND [ARGS...]\n\n"
         "Builds the boot image's parts from a kernel proper.\n\ncommands:\n";
  for (const Command &c : commands) out << "  kimage " << c.synopsis << "\n    " << c.summary << "\n";
  out << "\n" << kernel_layout_rules;
}

}  // namespace

int run_kimage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  if (args.empty()) {
    print_help(err);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(out);
    return 0;
  }
  for (const Command &c : commands)
    if (args[0] == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  err << "kimage: unknown command '" << args[0] << "' (see kimage --help)\n";
  return 2;
}

}  // namespace kimage
