// The back-end commands: install (the boot loaders of an OS image onto a
// new root) and generate-update-metadata (while the image is built).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command_sets.hpp"
#include "inspect/blockdev.hpp"

namespace malven::cli {

enum class ConfigMode { None, Static, StaticWithBootUuid };

struct InstallRequest {
  std::string src_root;
  std::string dest_root;
  std::vector<blockdev::Device> devices;
  ConfigMode configs = ConfigMode::None;
  bool update_firmware = false;
  std::optional<std::vector<std::string>> components;
  bool automatic = false;
};

void install(const InstallRequest& request);

void run_install(const InstallOpts& opts);
void run_generate_meta(const GenerateOpts& opts);

}  // namespace malven::cli
