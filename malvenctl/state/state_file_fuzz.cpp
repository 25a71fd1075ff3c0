// Fuzz harness of the state file reader as malvenctl runs it: the bytes
// become boot/malvend-state.json below a scratch root, and
// SavedState::load_from_disk reads them. It either gives a state or
// throws malven::Error.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "state/saved_state.hpp"
#include "support/error.hpp"

namespace {

// One scratch root for the whole run, removed at exit. Its name is kept in
// a plain array, which no destructor ends before the exit handler runs.
char root_name[4096];

const char* scratch_root() {
  if (root_name[0] == 0) {
    const std::string pattern = std::filesystem::temp_directory_path() / "state-file-fuzz.XXXXXX";
    if (pattern.size() >= sizeof root_name) std::abort();
    pattern.copy(root_name, pattern.size());
    if (!mkdtemp(root_name)) std::abort();
    std::filesystem::create_directory(std::string(root_name) + "/boot");
    std::atexit([] { std::filesystem::remove_all(root_name); });
  }
  return root_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = scratch_root();
  {
    std::ofstream out(root + "/boot/malvend-state.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  try {
    (void)malven::SavedState::load_from_disk(root);
  } catch (const malven::Error&) {
  }
  return 0;
}
