// decompress_and_place_kernel on the large probe's payload (about 64 MiB
// inflated) against zlib's own uncompress() of the same deflate stream
// (wrapped as a zlib stream), timed in the same run. Prints the best of
// several interleaved rounds and the ratio; the two share the library, so
// the ratio should stay close to 1.
//
//   kimage_inflate_place_bench [ROUNDS]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot_heap.h"
#include "decompress_and_place.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "file_io.h"
#include "payload_builder.h"

namespace {

void report_failure(const char* message) {
  std::fprintf(stderr, "decompress_and_place_kernel: %s\n", message);
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The payload's raw deflate data as a zlib stream: header, data, Adler-32.
std::vector<uint8_t> as_zlib_stream(const std::vector<uint8_t>& member, const std::vector<uint8_t>& inflated) {
  std::vector<uint8_t> stream = {0x78, 0xda};
  stream.insert(stream.end(), member.begin() + 10, member.end() - 8);
  uLong adler = adler32(adler32(0, Z_NULL, 0), inflated.data(), static_cast<uInt>(inflated.size()));
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(adler >> shift));
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<uint8_t> elf = kimage::read_whole_file(PROBE_LARGE_ELF);
  std::printf("building the payload of %s...\n", PROBE_LARGE_ELF);
  kimage::Payload payload = kimage::build_payload(kimage::Elf64File(elf));
  const kimage::PayloadPlan& plan = payload.plan;

  fake_hardware_reset();
  fake_image_payload_set(payload.member, static_cast<uint32_t>(plan.inflated.size()), plan.layout.memory_footprint,
                         plan.layout.relocation_span);
  const std::vector<uint8_t> zlib_stream = as_zlib_stream(payload.member, plan.inflated);

  // Both write into memory that is already mapped.
  std::vector<uint8_t> output(std::max<size_t>(plan.inflated.size(), plan.layout.memory_footprint), 0);
  std::vector<uint8_t> baseline_output(plan.inflated.size(), 0);

  double best_zlib = 1e9, best_linked = 1e9, best_moved = 1e9;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    uLongf length = static_cast<uLongf>(baseline_output.size());
    if (uncompress(baseline_output.data(), &length, zlib_stream.data(), zlib_stream.size()) != Z_OK ||
        length != plan.inflated.size()) {
      std::fprintf(stderr, "uncompress failed\n");
      return 1;
    }
    best_zlib = std::min(best_zlib, seconds_since(start));

    for (uint64_t virtual_address : {0x1000000ull, 0x2e00000ull}) {
      boot_heap_reset();
      start = std::chrono::steady_clock::now();
      uint64_t entry = decompress_and_place_kernel(output.data(), virtual_address, report_failure);
      double t = seconds_since(start);
      if (entry != plan.layout.entry_offset) {
        std::fprintf(stderr, "unexpected entry offset\n");
        return 1;
      }
      double& best = virtual_address == 0x1000000 ? best_linked : best_moved;
      best = std::min(best, t);
    }
  }

  std::printf("payload: %zu bytes inflated from %zu (%zu relocations), best of %d rounds\n", plan.inflated.size(),
              payload.member.size(), plan.relocations.fields64.size() + plan.relocations.fields32.size(), rounds);
  std::printf("  zlib uncompress                         %8.1f ms\n", best_zlib * 1e3);
  std::printf("  decompress_and_place_kernel as linked   %8.1f ms   ratio %.3f\n", best_linked * 1e3,
              best_linked / best_zlib);
  std::printf("  decompress_and_place_kernel relocated   %8.1f ms   ratio %.3f\n", best_moved * 1e3,
              best_moved / best_zlib);
  return 0;
}
