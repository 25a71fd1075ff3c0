/*
 * Turns the program's arguments into a single call of one verb. The first argument is matched
 * against a constant table, and the matching entry's function gets the remaining arguments and
 * both streams; its result is returned unchanged as the exit status. The help text is printed from
 * the same table, so a row added there is both dispatched and listed.
 */
#include "kimage_command.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "kernel_layout.h"

namespace kimage {
namespace {

// Later lines of a summary carry their own four-space indent, because print_help indents the first
// line only.
const Command commands[] = {
    {"payload", "payload --kernel ELF --output FILE",
     "build the gzip payload (ELF image + relocation table) from a kernel proper\n"
     "    and print its build constants",
     run_payload_command},
    {"build", "build --kernel ELF --output IMAGE [--sbat LINE]",
     "build the boot image around a kernel proper (payload, linked image, set-up\n"
     "    header, init_size proven for in-place decompression, PE/COFF face with\n"
     "    its SBAT record) and check it",
     run_build_command},
    {"check", "check IMAGE",
     "verify a built image: header, entries, payload and relocation table,\n"
     "    records, hand-over and image-info offsets, the in-place proof, the\n"
     "    PE/COFF face and SBAT record, and a signature appended by a signing tool;\n"
     "    then every byte the build fixes against the image built around its payload",
     run_check_command},
};

void print_help(std::ostream& out) {
  out << "usage: kimage COMMAND [ARGS...]\n\n"
         "Builds the boot image (or its payload) from a kernel proper, and checks it.\n\ncommands:\n";
  for (const Command& c : commands) out << "  kimage " << c.synopsis << "\n    " << c.summary << "\n";
  out << "\n" << kernel_layout_rules;
}

}  // namespace

std::string report_line(const char* name, uint64_t value) {
  // With a name of up to 22 characters the longest line is 67 characters (16 hex and 20 decimal
  // digits); snprintf would cut a far longer one, newline included, rather than overrun the
  // buffer.
  char text[128];
  std::snprintf(text, sizeof text, "  %-22s 0x%-10" PRIx64 " (%" PRIu64 ")\n", name, value, value);
  return text;
}

int run_kimage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A missing command is a usage error, so the help goes to err with status 2; help that was asked
  // for goes to out with status 0.
  if (args.empty()) {
    print_help(err);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(out);
    return 0;
  }
  for (const Command& c : commands)
    if (args[0] == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  err << "kimage: unknown command '" << args[0] << "' (see kimage --help)\n";
  return 2;
}

}  // namespace kimage
