// Seeded random damage to a valid payload's ELF header, program headers
// and relocation table. Each damaged payload runs in a child process:
// decompress_and_place_kernel must either return or halt with one of its
// messages, and never touch memory outside the output buffer (which is
// allocated at its exact size, so the sanitizer tree aborts on any stray
// access).
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boot_heap.h"
#include "decompress_and_place.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "kernel_fixtures.h"
#include "payload_state.h"

namespace {

constexpr int rounds = 150;
constexpr uint64_t seed = 0x6b696d616765;

void ignore_message(const char*) {}

// Runs one payload in a child; returns its exit status (-1: killed) and
// what it wrote on standard error.
int run_in_child(const fixtures::FixturePayload& p, uint64_t virtual_address, std::string* err) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    fake_hardware_reset();
    reset_payload_state();
    fake_image_payload_set(p.member, p.decompressed_length, p.memory_footprint, p.relocation_span);
    boot_heap_reset();
    size_t size = std::max<size_t>(p.decompressed_length, p.memory_footprint);
    void* buffer = nullptr;
    if (posix_memalign(&buffer, 0x200000, size) != 0) _exit(3);
    decompress_and_place_kernel(buffer, virtual_address, ignore_message);
    std::free(buffer);
    _exit(0);
  }
  close(pipe_fds[1]);
  char chunk[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) err->append(chunk, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DecompressFuzz, DamagedPayloadsReturnOrHaltWithAKnownMessage) {
  const fixtures::FixturePayload valid = fixtures::fixture_payload(fixtures::PayloadFault::none);
  const size_t headers = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
  const size_t table_start = valid.inflated.size() - 7 * 4;  // 0, three 64-bit, 0, two 32-bit entries
  const uint64_t buffer = std::max<uint64_t>(valid.decompressed_length, valid.memory_footprint);
  // Values around every bound the decompressor checks.
  const uint64_t interesting[] = {0,
                                  1,
                                  0x1000000 - 1,
                                  0x1000000,
                                  0x1000000 + buffer,
                                  buffer,
                                  buffer - 1,
                                  valid.decompressed_length,
                                  valid.decompressed_length - 8,
                                  valid.relocation_span,
                                  ~uint64_t{0},
                                  uint64_t{1} << 63,
                                  0x7f000000};
  const std::set<std::string> halts = {
      "Kernel is not a valid ELF file",         "Alignment of LOAD segment isn't multiple of 2MB",
      "Failed to allocate space for phdrs",     "32-bit relocation outside of kernel!\n",
      "64-bit relocation outside of kernel!\n", "Relocation table overruns the kernel image!\n"};

  std::mt19937_64 rng(seed);
  int halted = 0;
  for (int round = 0; round < rounds; ++round) {
    fixtures::FixturePayload p = valid;
    for (int damage = 1 + static_cast<int>(rng() % 3); damage > 0; --damage) {
      switch (rng() % 4) {
        case 0:  // a header byte
          p.inflated[rng() % headers] = static_cast<uint8_t>(rng());
          break;
        case 1: {  // a header field set to a value near a bound
          uint64_t value = interesting[rng() % std::size(interesting)] + (rng() % 3) - 1;
          size_t at = (rng() % (headers / 8)) * 8;
          std::memcpy(&p.inflated[at], &value, 8);
          break;
        }
        case 2:  // a relocation table word
          fixtures::store32(p.inflated, table_start + (rng() % 7) * 4, static_cast<uint32_t>(rng()));
          break;
        case 3:  // the magic stays, but e_phnum changes
          p.inflated[56] = static_cast<uint8_t>(rng() % 8);
          break;
      }
    }
    p.member = fixtures::gzip_of(p.inflated);
    const uint64_t virtual_address = 0x1000000 + (rng() % 8) * 0x200000;

    std::string err;
    int status = run_in_child(p, virtual_address, &err);
    SCOPED_TRACE("round " + std::to_string(round));
    if (status == fake_halt_exit_status) {
      ++halted;
      const std::string frame = "\n\n", end = "\n\n -- System halted";
      ASSERT_TRUE(err.size() > frame.size() + end.size() && err.compare(0, 2, frame) == 0 &&
                  err.compare(err.size() - end.size(), end.size(), end) == 0)
          << err;
      EXPECT_TRUE(halts.count(err.substr(2, err.size() - 2 - end.size()))) << err;
    } else {
      ASSERT_EQ(status, 0) << err;
    }
  }
  EXPECT_GT(halted, rounds / 4) << "the damage should reach the checks";
}

}  // namespace
