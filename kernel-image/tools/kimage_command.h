// The verbs of the kimage program. Each takes the arguments after its
// name, writes its report on out and its errors on err, and returns the
// process exit status (0 success, 1 failure, 2 usage error).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kimage {

struct Command {
  const char* name;
  const char* synopsis;  // "payload --kernel ELF --output FILE"
  const char* summary;
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

int run_payload_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run_build_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run_check_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One line of a verb's report: the name, the value in hex and in decimal
// ("  init_size              0x2a00000    (44040192)").
std::string report_line(const char* name, uint64_t value);

// The whole program: argv[0] excluded.
int run_kimage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kimage
