#include "module_loader.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "error_numbers.h"
#include "exported_symbols.h"
#include "kernel_log.h"
#include "module.h"
#include "module_binding.h"
#include "module_info.h"
#include "module_params.h"

namespace host {
namespace {

struct LoadedModule {
  std::string name;
  std::unique_ptr<ModuleImage> image;
  void (*cleanup)(void) = nullptr;
  std::vector<std::pair<std::string, uint16_t>> params;  // name, mode
};

struct Registry {
  std::mutex mutex;  // taken before the rtnetlink lock, never after
  std::map<std::string, LoadedModule> modules;
  std::string directory;
  std::map<std::string, std::string> options;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Refuses a module: the reason goes to the kernel log and to *error.
int refuse(int number, const std::string& message, std::string* error) {
  klog("%s", message.c_str());
  *error = message;
  return number;
}

// A module that passed the checks, ready to bind.
struct CheckedModule {
  ElfObject object;
  ModuleInfo info;
  std::string name;
};

bool valid_module_name(const std::string& name) {
  if (name.empty() || name.size() >= module_name_len) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

int check(std::vector<uint8_t> image, const std::string& label, CheckedModule* checked, std::string* error) {
  std::string why;
  auto object = ElfObject::parse(std::move(image), &why);
  if (!object) return refuse(-ENOEXEC, label + ": not a loadable module: " + why, error);
  auto info = read_module_info(*object, &why);
  if (!info) return refuse(-ENOEXEC, label + ": " + why, error);
  std::string name = info->get("name").value_or("");
  if (!valid_module_name(name))
    return refuse(-ENOEXEC, label + ": no valid module name in the module information", error);

  auto magic = info->get("vermagic");
  if (!magic) return refuse(-ENOEXEC, name + ": no version magic", error);
  if (*magic != vermagic())
    return refuse(-ENOEXEC, name + ": version magic '" + *magic + "' should be '" + vermagic() + "'", error);

  if (!info->has_versions) return refuse(-ENOEXEC, name + ": no symbol-version table", error);
  const SymbolVersion* layout = info->version_of(module_layout_symbol);
  if (!layout) return refuse(-ENOEXEC, name + ": no symbol version for " + module_layout_symbol, error);
  if (layout->crc != module_layout_crc())
    return refuse(-EINVAL, name + ": disagrees about version of symbol " + module_layout_symbol, error);
  for (const SymbolVersion& entry : info->versions) {
    const ExportedSymbol* exported = find_exported_symbol(entry.name);
    if (exported && entry.crc != exported->crc)
      return refuse(-EINVAL, name + ": disagrees about version of symbol " + entry.name, error);
  }
  for (const ElfSymbol& symbol : object->symbols()) {
    if (symbol.shndx != SHN_UNDEF || symbol.name.empty() || symbol.name == "_GLOBAL_OFFSET_TABLE_") continue;
    if (!find_exported_symbol(symbol.name)) {
      if (symbol.bind == STB_WEAK) continue;
      return refuse(-ENOENT, name + ": Unknown symbol " + symbol.name, error);
    }
    if (!info->version_of(symbol.name)) return refuse(-EINVAL, name + ": no symbol version for " + symbol.name, error);
  }
  // The routines the loader calls start on a byte of the module's code:
  // one defined elsewhere (absolute, common, in data) would never run, one
  // in an empty section is not placed at all (and a module without its
  // cleanup routine can never be unloaded), and one at the end of its
  // section, whatever its symbol type, would run the padding or the jump
  // stubs the binding places after the code.
  for (const ElfSymbol& symbol : object->symbols()) {
    if ((symbol.bind != STB_GLOBAL && symbol.bind != STB_WEAK) ||
        (symbol.name != "init_module" && symbol.name != "cleanup_module"))
      continue;
    const bool in_code =
        symbol.shndx != SHN_UNDEF && symbol.shndx < object->sections().size() &&
        (object->sections()[symbol.shndx].flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR);
    if (!in_code)
      return refuse(-ENOEXEC, name + ": entry point " + symbol.name + " lies outside the module's code", error);
    const ElfSection& code = object->sections()[symbol.shndx];
    if (code.size == 0)
      return refuse(-ENOEXEC, name + ": entry point " + symbol.name + " has no place in the image", error);
    if (symbol.value >= code.size)
      return refuse(-ENOEXEC, name + ": entry point " + symbol.name + " lies at the end of section " + code.name,
                    error);
  }
  *checked = CheckedModule{std::move(*object), std::move(*info), name};
  return 0;
}

const void* resolve_export(std::string_view name) {
  const ExportedSymbol* symbol = find_exported_symbol(name);
  return symbol ? symbol->address : nullptr;
}

// A parameter as the loader keeps it: its name and record copied out of
// the module before any value is set, so that setting one cannot change
// what the loader reads of another.
struct ModuleParam {
  std::string name;
  kernel_param record;
};

// Sections the loader reads for itself: a parameter's value written there
// would change a record or the module's description.
bool is_metadata_section(const std::string& section) {
  return section == "__param" || section == ".modinfo" || section == "__versions";
}

// The module's parameter records, each checked to lie in the module, to
// name itself with a terminated string inside the module, to use a
// parameter type the layer offers and to point at writable module data
// outside the loader's metadata sections.
int read_params(const std::string& name, const ModuleImage& image, std::vector<ModuleParam>* params,
                std::string* error) {
  std::size_t size = 0;
  void* start = image.section_address("__param", &size);
  if (!start) return 0;
  if (size % sizeof(kernel_param) != 0 || reinterpret_cast<uintptr_t>(start) % alignof(kernel_param) != 0)
    return refuse(-ENOEXEC, name + ": malformed parameter section", error);
  // The metadata sections' places in the image, in address order (placed
  // sections do not overlap, so their ends are in order too).
  std::vector<const ModuleImage::Section*> metadata;
  for (const ModuleImage::Section& section : image.sections())
    if (is_metadata_section(section.name)) metadata.push_back(&section);
  std::sort(metadata.begin(), metadata.end(), [](auto* a, auto* b) { return a->address < b->address; });
  // Records may share a name: what reading them may cost is bounded, as
  // the names of the file's symbols are, by the size of the image.
  std::size_t name_budget = image.size();
  for (std::size_t off = 0; off < size; off += sizeof(kernel_param)) {
    kernel_param record;
    std::memcpy(&record, static_cast<char*>(start) + off, sizeof record);
    bool name_ok = image.contains(record.name, 1);
    std::size_t length = 0;
    if (name_ok) {
      while (length < name_budget && image.contains(record.name + length, 1) && record.name[length] != '\0') ++length;
      if (length == name_budget)
        return refuse(-ENOEXEC, name + ": names of the parameter records longer together than the module", error);
      name_ok = image.contains(record.name + length, 1);
      name_budget -= length + 1;
    }
    if (!name_ok || record.ops != &param_ops_int || !image.writable(record.arg, sizeof(int)))
      return refuse(-ENOEXEC, name + ": malformed parameter record", error);
    const std::string param_name(record.name, length);
    const auto arg = reinterpret_cast<uintptr_t>(record.arg);
    // The first metadata section that ends after the variable's first byte
    // is the only one it can overlap.
    auto after = std::partition_point(metadata.begin(), metadata.end(),
                                      [arg](auto* section) { return section->address + section->size <= arg; });
    if (after != metadata.end() && (*after)->address < arg + sizeof(int))
      return refuse(-ENOEXEC, name + ": parameter '" + param_name + "' would be written into section " + (*after)->name,
                    error);
    params->push_back({param_name, record});
  }
  return 0;
}

int load_checked(CheckedModule checked, const std::string& params_text, std::string* error) {
  Registry& r = registry();
  const std::string& name = checked.name;
  if (r.modules.count(name)) return refuse(-EEXIST, name + ": module is already loaded", error);

  std::string why;
  std::unique_ptr<ModuleImage> image = bind_module(checked.object, resolve_export, &why);
  if (!image) return refuse(-ENOEXEC, name + ": " + why, error);

  std::vector<ModuleParam> params;
  int err = read_params(name, *image, &params, error);
  if (err) return err;

  std::optional<std::vector<ParamArgument>> arguments = split_param_arguments(params_text, &why);
  if (!arguments) return refuse(-EINVAL, name + ": " + why + " in parameters '" + params_text + "'", error);
  for (const ParamArgument& argument : *arguments) {
    const ModuleParam* match = nullptr;
    for (const ModuleParam& param : params)
      if (argument.name == param.name) match = &param;
    if (!match) {
      klog("%s: unknown parameter '%s' ignored", name.c_str(), argument.name.c_str());
      continue;
    }
    err = match->record.ops->set(argument.value ? argument.value->c_str() : nullptr, &match->record);
    if (err) {
      return refuse(err, name + ": '" + argument.value.value_or("") + "' invalid for parameter '" + argument.name + "'",
                    error);
    }
  }

  // The checks placed both routines in the module's code.
  auto init = reinterpret_cast<int (*)(void)>(image->symbol_address("init_module"));
  auto cleanup = reinterpret_cast<void (*)(void)>(image->symbol_address("cleanup_module"));
  if (init) {
    err = init();
    if (err < 0) return refuse(err, name + ": initialisation failed with error " + std::to_string(err), error);
    if (err > 0) klog("%s: initialisation returned %d, taken as success", name.c_str(), err);
  }
  LoadedModule loaded{name, std::move(image), cleanup, {}};
  for (const ModuleParam& param : params) loaded.params.emplace_back(param.name, param.record.perm);
  r.modules.emplace(name, std::move(loaded));
  return 0;
}

}  // namespace

int load_module_image(std::vector<uint8_t> image, const std::string& params, const std::string& label,
                      std::string* error) {
  CheckedModule checked;
  int err = check(std::move(image), label, &checked, error);
  if (err) return err;
  std::lock_guard lock(registry().mutex);
  return load_checked(std::move(checked), params, error);
}

int load_module(const std::string& path, const std::string& params, std::string* error) {
  std::string why;
  auto bytes = read_file(path, &why);
  if (!bytes) return refuse(-ENOENT, why, error);
  return load_module_image(std::move(*bytes), params, path, error);
}

int check_module_image(std::vector<uint8_t> image, const std::string& label, bool bind, std::string* error,
                       std::unique_ptr<ModuleImage>* bound) {
  CheckedModule checked;
  int err = check(std::move(image), label, &checked, error);
  if (err || !bind) return err;
  std::string why;
  std::unique_ptr<ModuleImage> bound_here = bind_module(checked.object, resolve_export, &why);
  if (!bound_here) return refuse(-ENOEXEC, checked.name + ": " + why, error);
  std::vector<ModuleParam> params;
  err = read_params(checked.name, *bound_here, &params, error);
  if (err == 0 && bound) *bound = std::move(bound_here);
  return err;
}

int unload_module(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.modules.find(name);
  if (it == r.modules.end()) return -ENOENT;
  if (!it->second.cleanup) return -EBUSY;  // a module without cleanup stays
  it->second.cleanup();
  r.modules.erase(it);
  return 0;
}

bool module_loaded(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.modules.count(name) != 0;
}

std::vector<std::string> loaded_modules() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, module] : r.modules) names.push_back(name);
  return names;
}

void set_module_directory(const std::string& directory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.directory = directory;
}

void set_module_options(const std::string& module, const std::string& params) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.options[module] = params;
}

int request_module(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.modules.count(name)) return 0;
  if (r.directory.empty()) return -ENOENT;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(r.directory, ec)) {
    if (entry.path().extension() != ".ko" || !entry.is_regular_file(ec)) continue;
    std::string why;
    auto bytes = read_file(entry.path().string(), &why);
    if (!bytes) continue;
    auto object = ElfObject::parse(std::move(*bytes), &why);
    if (!object) continue;
    auto info = read_module_info(*object, &why);
    if (!info) continue;
    std::string module = info->get("name").value_or("");
    std::vector<std::string> aliases = info->all("alias");
    bool match = module == name;
    for (const std::string& alias : aliases) match = match || alias == name;
    if (!match) continue;
    if (r.modules.count(module)) return 0;
    auto options = r.options.find(module);
    std::string params = options != r.options.end() ? options->second : "";
    CheckedModule checked;
    int err = check(object->bytes(), entry.path().string(), &checked, &why);
    if (err) return err;
    return load_checked(std::move(checked), params, &why);
  }
  klog("request_module: no module for '%s'", name.c_str());
  return -ENOENT;
}

std::vector<std::string> visible_module_parameters(const std::string& module) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> visible;
  auto it = r.modules.find(module);
  if (it == r.modules.end()) return visible;
  for (const auto& [param, mode] : it->second.params)
    if (mode != 0) visible.push_back(param);
  return visible;
}

}  // namespace host
