// Fuzz harness of the module loader's first stages: the input is a
// parameter text, a NUL, and a module file. The parameters are split and
// their integers parsed as a load would; the file goes through every check
// and the binding into memory (then released), never through its init.
// A refused file comes with its reason, and nothing stays loaded; a file
// the checks accept is bound into exactly what its headers describe
// (host/image_fidelity.h): the checks let through no file that the
// binding reads otherwise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/image_fidelity.h"
#include "host/module_binding.h"
#include "host/module_loader.h"
#include "host/module_params.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!nul) return 0;
  const std::string params(reinterpret_cast<const char*>(data), static_cast<size_t>(nul - data));
  std::vector<uint8_t> image(nul + 1, data + size);

  std::string why;
  if (const auto arguments = host::split_param_arguments(params, &why)) {
    for (const host::ParamArgument& argument : *arguments) {
      int value = 0;
      if (argument.value) host::parse_int_param(argument.value->c_str(), &value);
    }
  } else {
    check(!why.empty());
  }

  std::string refusal;
  std::unique_ptr<host::ModuleImage> bound;
  if (host::check_module_image(image, "fuzzed", true, &refusal, &bound) != 0) {
    check(!refusal.empty());
  } else {
    const std::string difference = host::image_differs_from_file(image, *bound);
    if (!difference.empty()) {
      std::fprintf(stderr, "module_load_fuzz: an accepted file was bound as something else: %s\n", difference.c_str());
      std::abort();
    }
  }
  check(!host::module_loaded("dummy"));
  return 0;
}
