// kimage: the host program that builds the boot image's parts.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "interrupt_cleanup.h"
#include "kimage_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kimage::install_interrupt_cleanup();
  int status = kimage::run_kimage(args, std::cout, std::cerr);
  // A report that did not reach its reader is a failure.
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "kimage: cannot write the standard output\n";
    return 1;
  }
  return status;
}
