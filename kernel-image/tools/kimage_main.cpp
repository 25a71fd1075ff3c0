// kimage: the host program that builds the boot image's parts.
#include <iostream>
#include <string>
#include <vector>

#include "kimage_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kimage::run_kimage(args, std::cout, std::cerr);
}
