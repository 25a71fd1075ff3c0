#pragma once
// Loading and unloading modules. A module file is checked whole before any
// of it is bound or run: it must be an x86-64 relocatable object whose
// module information carries this layer's version magic, and whose
// symbol-version table agrees with the layer on the module layout and on
// every interface the module imports. Only then is it bound into memory,
// given its parameters and initialised.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

class ModuleImage;

// Loading returns 0 or a negative error number; a refused module's reason
// goes to *error and to the kernel log.

// Loads a module file with a parameter text such as "numdummies=3".
int load_module(const std::string& path, const std::string& params, std::string* error);
int load_module_image(std::vector<uint8_t> image, const std::string& params, const std::string& label,
                      std::string* error);

// The first load stages alone, on an image: the checks (and, with bind,
// binding into memory that is then released, or handed to *bound when it
// is given). Nothing of the module runs.
int check_module_image(std::vector<uint8_t> image, const std::string& label, bool bind, std::string* error,
                       std::unique_ptr<ModuleImage>* bound = nullptr);

// Calls the module's cleanup routine and releases it.
int unload_module(const std::string& name);
bool module_loaded(const std::string& name);
// Names of the loaded modules, in name order (what lsmod lists).
std::vector<std::string> loaded_modules();

// Where request_module looks for module files, and the parameters it loads
// a module with (as modprobe's configuration would give them).
void set_module_directory(const std::string& directory);
void set_module_options(const std::string& module, const std::string& params);
// Loads the module whose name or alias is `name`; 0 when it is (or already
// was) loaded.
int request_module(const std::string& name);

// The parameters of a loaded module that users can see (non-zero mode).
std::vector<std::string> visible_module_parameters(const std::string& module);

}  // namespace host
