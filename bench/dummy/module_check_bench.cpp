// What the loader's checks cost as a module's imports and symbol-version
// entries grow together (from 10 000 of each, doubling up to 160 000 or
// the largest count given; the offered interfaces at the end of the table): the checks and binding of the file, against
// the baseline of parsing the same file alone. Indexed look-ups keep the
// ratio about flat as the counts double; a walk through the table per
// import would double it each time. Each point is the best of three runs.
//
//   module_check_bench [largest-count]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/elf_object.h"
#include "host/module_loader.h"
#include "host/versioned_test_module.h"

namespace {

double best_seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 160000;
  std::printf("%10s %12s %12s %8s\n", "entries", "checks ms", "parse ms", "ratio");
  for (std::size_t count = 10000; count <= largest; count *= 2) {
    const std::vector<uint8_t> file = host::test::versioned_module(count, count);
    const double checks = best_seconds([&] {
      std::string why;
      if (host::check_module_image(file, "bench", true, &why) != 0) {
        std::fprintf(stderr, "module_check_bench: %s\n", why.c_str());
        std::exit(1);
      }
    });
    const double parse = best_seconds([&] {
      std::string why;
      if (!host::ElfObject::parse(file, &why)) std::exit(1);
    });
    std::printf("%10zu %12.1f %12.1f %8.2f\n", count, checks * 1e3, parse * 1e3, checks / parse);
  }
  return 0;
}
