#include "cli/entry.hpp"

int main(int argc, char** argv) {
  return malven::cli::run_guarded([&] { return malven::cli::program_entry(argc, argv); });
}
