// The seed corpora of the module-load harnesses hold a copy of the module
// this tree builds, one that passes this layer's checks and binding: else
// the harnesses never get past the version check, and the whole load never
// runs in a replay. dummy/host/fuzz/make-module-seeds writes them again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "dummy_fixture.h"
#include "host/elf_object.h"
#include "host/module_code.h"

namespace dummy_test {
namespace {

struct SeedCorpus {
  const char* harness;
  std::size_t prefix;  // bytes before the parameter text
};

TEST(DummyModuleSeeds, HoldACopyOfTheBuiltModuleThatLoadsHere) {
  std::string why;
  auto built = host::read_file(module_file, &why);
  ASSERT_TRUE(built) << why;
  auto built_object = host::ElfObject::parse(std::move(*built), &why);
  ASSERT_TRUE(built_object) << why;
  const std::string code = host::module_code(*built_object);

  for (const SeedCorpus corpus :
       {SeedCorpus{"dummy_module_load_fuzz", 0}, SeedCorpus{"dummy_module_full_load_fuzz", 1}}) {
    const std::filesystem::path seeds = std::filesystem::path(DUMMY_FUZZ_DATA) / corpus.harness / "seeds";
    int current = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
      auto input = host::read_file(entry.path().string(), &why);
      ASSERT_TRUE(input) << why;
      if (input->size() <= corpus.prefix) continue;
      const auto* nul =
          static_cast<const uint8_t*>(std::memchr(input->data() + corpus.prefix, 0, input->size() - corpus.prefix));
      if (!nul) continue;
      std::vector<uint8_t> image(nul + 1, static_cast<const uint8_t*>(input->data() + input->size()));
      auto object = host::ElfObject::parse(image, &why);
      std::string refusal;
      if (object && host::module_code(*object) == code &&
          host::check_module_image(std::move(image), entry.path().filename(), true, &refusal) == 0)
        ++current;
    }
    EXPECT_GT(current, 0) << seeds << " holds no copy of " << module_file
                          << " that this layer accepts: run dummy/host/fuzz/make-module-seeds";
  }
}

}  // namespace
}  // namespace dummy_test
