// The program through which the integration scenarios drive the
// components, one operation per run (the command line does not reach them
// yet):
//
//   component_test_tool mount-steps ROOT STEP...   STEP: get | mount=DEV | ensure=DEV | unmount;
//                                                  prints each step's result and the mounts
//                                                  below ROOT after it
//   component_test_tool install SRC DEST [DISK [--update-firmware]]
//   component_test_tool run-update CURRENT.json    the running system ("/", /boot's device)
//   component_test_tool adopt-update OFFERED.json
//   component_test_tool validate CURRENT.json
//   component_test_tool update-firmware DISK ESP VENDOR
//   component_test_tool read-var NAME
//   component_test_tool generate-meta SYSROOT
//   component_test_tool efi-migrate SYSROOT ESP_EFI_DIR
//   component_test_tool bios-grub-install DEST DISK
//   component_test_tool bios-install SRC DEST [DISK]
//   component_test_tool bios-run-update CURRENT.json
//   component_test_tool bios-adopt-update OFFERED.json [--with-static-config]
//   component_test_tool bios-query-adopt               the BIOS-boot partitions of /boot's disks
//   component_test_tool bios-requires-update
//   component_test_tool bios-validate
//   component_test_tool bios-generate-meta SYSROOT
//   component_test_tool bios-migrate SYSROOT
//   component_test_tool grubconfigs-install TARGET [--src SRC] [--vendor VENDOR] [--uuid]
//   component_test_tool grub-permissions GRUBDIR
//
// Results that are records are printed as JSON on a line of their own.
// Errors are printed as "error: <chain>" on standard error, exit 1.
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "components/bios.hpp"
#include "components/component.hpp"
#include "components/grub_configs.hpp"
#include "components/efi.hpp"
#include "inspect/blockdev.hpp"
#include "state/content_json.hpp"
#include "state/saved_state.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/logger.hpp"

namespace {

using namespace malven;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mount points at or below root, with the device number of each, in
// the order of the mount table.
void print_mounts(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, subroot, point, options;
    fields >> id >> parent >> devno >> subroot >> point >> options;
    if (point == root || point.starts_with(root == "/" ? "/" : root + "/")) {
      if (root == "/" && !(point.starts_with("/boot") || point.starts_with("/efi"))) continue;
      std::cout << "  mounted " << point << " " << devno << (options.starts_with("ro") ? " ro" : "") << "\n";
    }
  }
}

void mount_steps(const std::string& root, const std::vector<std::string>& steps) {
  const Efi efi;
  for (const std::string& step : steps) {
    std::cout << step << ": ";
    try {
      if (step == "get") {
        std::cout << efi.get_mounted_esp(root).value_or("(none)");
      } else if (step.starts_with("mount=")) {
        std::cout << efi.mount_esp_device(root, step.substr(6));
      } else if (step.starts_with("ensure=")) {
        std::cout << efi.ensure_mounted_esp(root, step.substr(7));
      } else if (step == "unmount") {
        efi.unmount();
        std::cout << "ok";
      } else {
        throw Error("unknown step " + step);
      }
    } catch (const Error& e) {
      std::cout << "error: " << e.full();
    }
    std::cout << " (remembered " << efi.mountpoint().value_or("nothing") << ")\n";
    print_mounts(root);
    std::cout << std::flush;
  }
}

RootContext running_system() {
  return RootContext{Dir::open_ambient_dir("/"), "/", blockdev::list_dev_by_dir(Dir::open_ambient_dir("/boot"))};
}

// The image's metadata, read as the update command reads it before it
// hands it to run_update; an image without it is refused, as the command
// refuses it.
ContentMetadata offered_update(const Component& component, const RootContext& context) {
  std::optional<ContentMetadata> offered = component.query_update(context.sysroot);
  if (!offered) throw Error(fmt::format("No update metadata for component {} found", component.name()));
  return std::move(*offered);
}

void print_content(const InstalledContent& content) {
  std::cout << json::to_compact(installed_content_to_json(content)) << std::endl;
}

void print_outcome(const ValidationOutcome& outcome) {
  switch (outcome.kind) {
    case ValidationOutcome::Kind::Valid: std::cout << "Valid\n"; break;
    case ValidationOutcome::Kind::Skip: std::cout << "Skip\n"; break;
    case ValidationOutcome::Kind::Errors:
      for (const std::string& e : outcome.errors) std::cout << e << "\n";
      break;
  }
}

void run_bios(const std::vector<std::string>& args) {
  const std::string& op = args[0];
  const auto arg = [&](size_t i) -> const std::string& {
    if (i >= args.size()) throw Error("missing argument for " + op);
    return args[i];
  };
  const auto component = component::new_from_name("BIOS");
  const Bios& bios = dynamic_cast<const Bios&>(*component);
  if (op == "bios-grub-install") {
    bios.run_grub_install(arg(1), blockdev::list_dev(arg(2)));
  } else if (op == "bios-install") {
    std::optional<blockdev::Device> disk;
    if (args.size() > 3) disk = blockdev::list_dev(args[3]);
    print_content(bios.install(arg(1), arg(2), disk, false));
  } else if (op == "bios-run-update") {
    const RootContext context = running_system();
    const InstalledContent current = read_installed_content(json::parse(read_file(arg(1))));
    print_content(bios.run_update(context, current, offered_update(bios, context)));
  } else if (op == "bios-adopt-update") {
    const bool with_static = args.size() > 2 && args[2] == "--with-static-config";
    const auto adopted = bios.adopt_update(running_system(), parse_content_metadata(read_file(arg(1))), with_static);
    if (adopted) {
      print_content(*adopted);
    } else {
      std::cout << "(nothing to adopt)" << std::endl;
    }
  } else if (op == "bios-query-adopt") {
    const auto found = blockdev::list_dev_by_dir(Dir::open_ambient_dir("/boot")).find_colocated_bios_boot();
    const auto candidate = bios.query_adopt(found);
    std::cout << (candidate ? "adoptable " + candidate->version.version : std::string("(none)")) << std::endl;
  } else if (op == "bios-requires-update") {
    bios.query_requires_update(Dir::open_ambient_dir("/"));
    std::cout << "ok" << std::endl;
  } else if (op == "bios-validate") {
    print_outcome(bios.validate(InstalledContent{}, blockdev::Device{}));
  } else if (op == "bios-generate-meta") {
    const auto meta = bios.generate_update_metadata(arg(1));
    std::cout << (meta ? "generated" : "(none)") << std::endl;
  } else if (op == "bios-migrate") {
    bios.migrate_static_grub_config(arg(1), Dir::open_ambient_dir(arg(1)));
  } else {
    throw Error("unknown operation " + op);
  }
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw Error("no operation");
  const std::string& op = args[0];
  const auto arg = [&](size_t i) -> const std::string& {
    if (i >= args.size()) throw Error("missing argument for " + op);
    return args[i];
  };
  const auto efi = component::new_from_name("EFI");
  const Efi& e = dynamic_cast<const Efi&>(*efi);
  if (op == "mount-steps") {
    mount_steps(arg(1), std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (op == "install") {
    std::optional<blockdev::Device> disk;
    if (args.size() > 3) disk = blockdev::list_dev(args[3]);
    print_content(efi->install(arg(1), arg(2), disk, args.size() > 4 && args[4] == "--update-firmware"));
  } else if (op == "run-update") {
    const RootContext context = running_system();
    const InstalledContent current = read_installed_content(json::parse(read_file(arg(1))));
    print_content(efi->run_update(context, current, offered_update(*efi, context)));
  } else if (op == "adopt-update") {
    const auto adopted = efi->adopt_update(running_system(), parse_content_metadata(read_file(arg(1))), false);
    if (adopted) {
      print_content(*adopted);
    } else {
      std::cout << "(nothing to adopt)" << std::endl;
    }
  } else if (op == "validate") {
    print_outcome(efi->validate(read_installed_content(json::parse(read_file(arg(1)))),
                                blockdev::list_dev_by_dir(Dir::open_ambient_dir("/boot"))));
  } else if (op == "update-firmware") {
    e.update_firmware(blockdev::list_dev(arg(1)), Dir::open_ambient_dir(arg(2)), arg(3));
  } else if (op == "read-var") {
    std::cout << efi::read_efi_var_utf16_string(arg(1)).value_or("(none)") << std::endl;
  } else if (op == "generate-meta") {
    efi->generate_update_metadata(arg(1));
  } else if (op == "efi-migrate") {
    e.migrate_static_grub_config(arg(1), Dir::open_ambient_dir(arg(2)));
  } else if (op.starts_with("bios-")) {
    run_bios(args);
  } else if (op == "grubconfigs-install") {
    std::optional<Dir> src;
    std::optional<std::string> vendor;
    bool uuid = false;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--src") {
        src = Dir::open_ambient_dir(arg(++i));
      } else if (args[i] == "--vendor") {
        vendor = arg(++i);
      } else if (args[i] == "--uuid") {
        uuid = true;
      } else {
        throw Error("unknown option " + args[i]);
      }
    }
    std::optional<std::reference_wrapper<const Dir>> src_ref;
    if (src) src_ref = std::cref(*src);
    grubconfigs::install(Dir::open_ambient_dir(arg(1)), src_ref, vendor, uuid);
  } else if (op == "grub-permissions") {
    grubconfigs::ensure_grub_permissions(Dir::open_ambient_dir(arg(1)));
  } else {
    throw Error("unknown operation " + op);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* level = std::getenv("COMPONENT_TEST_LOG")) {
    install_logger(Logger::from_settings(0, level, "never"));
  }
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Error& e) {
    std::fflush(stdout);
    std::cerr << "error: " << e.full() << std::endl;
    return 1;
  }
}
