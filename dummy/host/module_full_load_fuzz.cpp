// Fuzz harness of a whole module load, init and exit included. The input
// is one byte of injected device failures, a parameter text, a NUL, and a
// module file:
//   - a file the loader's checks refuse is refused by the full load with
//     the same error, and leaves nothing behind;
//   - a file whose code is that of the dummy module as this tree builds it
//     (the build information and symbol versions may differ) is loaded: its
//     init and exit run on the layer, and the outcome must be the one
//     predicted from the parameters and the injected failure;
//   - any other file goes through the checks and the binding only, so the
//     code of a refused or unknown module never runs;
//   - every file the checks accept is bound into exactly what its headers
//     describe (host/image_fidelity.h): the class of files that pass the
//     checks but would run as something else (code placed as zeros,
//     relocations left out, entry points lost) shows without running them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/elf_object.h"
#include "host/error_numbers.h"
#include "host/fault_injection.h"
#include "host/image_fidelity.h"
#include "host/kernel_log.h"
#include "host/link_registry.h"
#include "host/module_binding.h"
#include "host/module_code.h"
#include "host/module_info.h"
#include "host/module_loader.h"
#include "host/module_params.h"
#include "host/net_device_control.h"

#ifndef DUMMY_MODULE_FILE
#error "DUMMY_MODULE_FILE (the dummy module built in this tree) must be defined"
#endif

namespace {

const char label[] = "fuzzed";

// Loads that would create more devices than this go through the checks and
// the binding only: each device costs time, and a count of a few already
// reaches every path of the init.
constexpr int max_devices = 32;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "module_full_load_fuzz: %s\n", what);
  std::abort();
}

// The code of the module this tree builds, read once.
const std::string& dummy_code() {
  static const std::string code = [] {
    std::string why;
    auto bytes = host::read_file(DUMMY_MODULE_FILE, &why);
    auto object = bytes ? host::ElfObject::parse(std::move(*bytes), &why) : std::nullopt;
    if (!object) {
      std::fprintf(stderr, "module_full_load_fuzz: the built module %s: %s\n", DUMMY_MODULE_FILE, why.c_str());
      std::abort();
    }
    return host::module_code(*object);
  }();
  return code;
}

// The first byte: bits 0-5 the call that fails (1 = the first; 0 = none),
// bit 6 the step (allocation or registration of a device), bit 7 the error
// a failing registration returns. A failing allocation returns no device.
struct Injection {
  int nth_call;
  host::NetdevStep step;
  int error;
};

Injection injection_of(uint8_t byte) {
  return {byte & 0x3f, (byte & 0x40) ? host::NetdevStep::register_device : host::NetdevStep::allocate,
          (byte & 0x80) ? -EBUSY : -ENOMEM};
}

// What loading the dummy module must give.
struct Prediction {
  int result = 0;
  std::string error;  // the refusal, empty on success
  int devices = 0;    // created on success
};

Prediction refusal(int result, std::string error) { return {result, std::move(error), 0}; }

// The loader splits the parameters and sets `numdummies` (default 1; other
// names are ignored) before the init runs; the init then registers the link
// kind and creates the devices one by one until the injected failure.
Prediction predict(const std::string& name, const std::string& params, const Injection& injection) {
  std::string why;
  const auto arguments = host::split_param_arguments(params, &why);
  if (!arguments) return refusal(-EINVAL, name + ": " + why + " in parameters '" + params + "'");
  int numdummies = 1;
  for (const host::ParamArgument& argument : *arguments) {
    if (argument.name != "numdummies") continue;
    const std::string value = argument.value.value_or("");
    const std::string invalid = name + ": '" + value + "' invalid for parameter 'numdummies'";
    if (!argument.value) return refusal(-EINVAL, invalid);
    int err = host::parse_int_param(value.c_str(), &numdummies);
    if (err) return refusal(err, invalid);
  }
  const int devices = numdummies > 0 ? numdummies : 0;
  if (injection.nth_call > 0 && injection.nth_call <= devices) {
    const int err = injection.step == host::NetdevStep::allocate ? -ENOMEM : injection.error;
    return refusal(err, name + ": initialisation failed with error " + std::to_string(err));
  }
  return {0, "", devices};
}

// Creating the predicted devices stays within the budget.
bool affordable(const Prediction& prediction, const Injection& injection) {
  if (prediction.result != 0) return injection.nth_call <= max_devices;
  return prediction.devices <= max_devices;
}

// Checks and binds a file as the loader's first stages do; an accepted
// file must be bound into what it describes. The result of the checks,
// with their reason in *refused.
int check_and_bind(const std::vector<uint8_t>& image, std::string* refused) {
  std::unique_ptr<host::ModuleImage> bound;
  const int result = host::check_module_image(image, label, true, refused, &bound);
  if (result != 0) {
    check(!refused->empty(), "a refused binding without a reason");
    return result;
  }
  const std::string difference = host::image_differs_from_file(image, *bound);
  if (!difference.empty()) {
    std::fprintf(stderr, "module_full_load_fuzz: an accepted file was bound as something else: %s\n",
                 difference.c_str());
    std::abort();
  }
  return 0;
}

bool nothing_left() {
  return host::loaded_modules().empty() && host::device_names().empty() && !host::link_kind_registered("dummy");
}

std::vector<std::string> dummy_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("dummy" + std::to_string(i));
  return names;
}

// A module file of the dummy module's code that the checks accepted.
void load_dummy(std::vector<uint8_t> image, const std::string& name, const std::string& params,
                const Injection& injection) {
  // Binding and the parameter records depend on the file alone: a refusal
  // there must be the full load's too, before anything of the module runs.
  std::string refused_binding;
  const int bound = check_and_bind(image, &refused_binding);
  if (bound != 0) {
    std::string error;
    check(host::load_module_image(std::move(image), params, label, &error) == bound,
          "the full load and the binding refuse with different errors");
    check(error == refused_binding, "the full load and the binding give different reasons");
    check(nothing_left(), "a refused binding left something behind");
    return;
  }

  const Prediction prediction = predict(name, params, injection);
  if (!affordable(prediction, injection)) return;
  if (injection.nth_call > 0) host::inject_netdev_failure(injection.step, injection.nth_call, injection.error);
  std::string error;
  const int result = host::load_module_image(std::move(image), params, label, &error);
  host::clear_netdev_failures();
  check(result == prediction.result, "the load's result is not the one predicted");
  check(error == prediction.error, "the load's reason is not the one predicted");
  if (result == 0) {
    check(host::loaded_modules() == std::vector<std::string>{name}, "the loaded module is not listed alone");
    check(host::link_kind_registered("dummy"), "the link kind \"dummy\" is not registered");
    check(host::device_names() == dummy_names(prediction.devices), "the devices are not dummy0..N-1");
    check(host::unload_module(name) == 0, "the module does not unload");
  }
  check(nothing_left(), "the load or the unload left something behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Injection injection = injection_of(data[0]);
  const uint8_t* params_start = data + 1;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(params_start, 0, size - 1));
  if (!nul) return 0;
  const std::string params(reinterpret_cast<const char*>(params_start), static_cast<size_t>(nul - params_start));
  std::vector<uint8_t> image(nul + 1, data + size);
  const std::string& dummy = dummy_code();
  host::clear_kernel_log();

  std::string refused;
  const int checked = host::check_module_image(image, label, false, &refused);
  if (checked != 0) {
    check(!refused.empty(), "a refusal without a reason");
    std::string error;
    check(host::load_module_image(std::move(image), params, label, &error) == checked,
          "the full load and the checks refuse with different errors");
    check(error == refused, "the full load and the checks give different reasons");
    check(nothing_left(), "a refused module left something behind");
    return 0;
  }

  // The checks read these already: they hold.
  std::string why;
  const auto object = host::ElfObject::parse(image, &why);
  check(object.has_value(), "an accepted file does not parse");
  const auto info = host::read_module_info(*object, &why);
  check(info.has_value(), "an accepted file has no module information");
  const std::string name = info->get("name").value_or("");

  if (host::module_code(*object) == dummy) {
    load_dummy(std::move(image), name, params, injection);
    return 0;
  }
  std::string refused_binding;
  check_and_bind(image, &refused_binding);
  check(nothing_left(), "checking and binding left something behind");
  return 0;
}
