// Damaged copies of the dummy module through the loader's checks and
// binding (never its init): every copy is refused or bound into what its
// headers describe, nothing crashes, nothing stays loaded. Fixed seed;
// longer runs by hand with DUMMY_FUZZ_ROUNDS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "dummy_fixture.h"
#include "host/elf_object.h"
#include "host/image_fidelity.h"
#include "host/module_binding.h"

namespace dummy_test {
namespace {

TEST(DummyModuleFuzz, DamagedCopiesAreCheckedWithoutHarm) {
  std::string why;
  auto original = host::read_file(module_file, &why);
  ASSERT_TRUE(original) << why;
  const char* rounds_text = std::getenv("DUMMY_FUZZ_ROUNDS");
  int rounds = rounds_text ? std::atoi(rounds_text) : 10000;
  std::mt19937_64 random(20240611);
  int bound = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint8_t> bytes = *original;
    int damage = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < damage; ++i) {
      std::size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;
        case 1: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 2: bytes[at] = 0xff; break;
        default: bytes[at] = 0; break;
      }
    }
    if (random() % 16 == 0) bytes.resize(random() % bytes.size());
    std::string refusal;
    std::unique_ptr<host::ModuleImage> image;
    if (host::check_module_image(bytes, "damaged", true, &refusal, &image) == 0) {
      ++bound;
      EXPECT_EQ(host::image_differs_from_file(bytes, *image), "") << "round " << round;
    } else {
      EXPECT_FALSE(refusal.empty());
    }
  }
  EXPECT_FALSE(host::module_loaded("dummy"));
  // Damage to code or padding leaves the copy loadable; most damage does not.
  EXPECT_GT(bound, 0);
  EXPECT_LT(bound, rounds);
}

}  // namespace
}  // namespace dummy_test
