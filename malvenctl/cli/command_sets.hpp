// The two command sets of malvenctl and the records a successful parse
// fills. The file name of argument 0 picks the set: "malvenctl" gives the
// user set (CtlCommand), anything else the back-end set (DCommand).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"

namespace malven::cli {

inline constexpr std::string_view kVersion = "0.2.35";

struct StatusOpts {
  bool print_if_available = false;
  bool json = false;
  bool operator==(const StatusOpts&) const = default;
};

struct AdoptAndUpdateOpts {
  bool with_static_config = false;
  bool operator==(const AdoptAndUpdateOpts&) const = default;
};

struct GenerateOpts {
  std::optional<std::string> sysroot;
  bool operator==(const GenerateOpts&) const = default;
};

struct InstallOpts {
  std::string src_root = "/";
  std::string dest_root;
  std::vector<std::string> device;
  std::optional<std::string> filesystem;
  bool with_static_configs = false;
  bool write_uuid = false;
  bool update_firmware = false;
  std::optional<std::vector<std::string>> components;
  bool auto_ = false;  // --auto ("auto" is a keyword here)
  bool operator==(const InstallOpts&) const = default;
};

// The back-end verbs.
using DVerb = std::variant<GenerateOpts, InstallOpts>;

struct DCommand {
  std::uint8_t verbosity = 0;
  DVerb verb;
  bool operator==(const DCommand&) const = default;
};

// The verbs of the user set that carry no options.
struct UpdateVerb {
  bool operator==(const UpdateVerb&) const = default;
};
struct ValidateVerb {
  bool operator==(const ValidateVerb&) const = default;
};
struct MigrateStaticGrubConfigVerb {
  bool operator==(const MigrateStaticGrubConfigVerb&) const = default;
};
// The hidden backend verb with the back-end verb it leads to.
struct BackendVerb {
  DVerb verb;
  bool operator==(const BackendVerb&) const = default;
};

using CtlVerb =
    std::variant<BackendVerb, StatusOpts, UpdateVerb, AdoptAndUpdateOpts, ValidateVerb, MigrateStaticGrubConfigVerb>;

struct CtlCommand {
  std::uint8_t verbosity = 0;
  CtlVerb verb;
  bool operator==(const CtlCommand&) const = default;
};

using MultiCall = std::variant<CtlCommand, DCommand>;

// The declarations of both sets.
const CommandDef& ctl_command_def();
const CommandDef& d_command_def();

// True when argument 0's file name is exactly "malvenctl".
bool is_user_set_name(const std::string* argv0);

// Parses the whole argument vector (argument 0 included) with the set that
// argument 0 chooses. Help, version and usage errors come back as a
// ParseExit.
std::variant<MultiCall, ParseExit> parse_multicall(std::span<const std::string> argv);

// As parse_multicall for one set: the argument vector includes argument 0,
// which is ignored.
std::variant<CtlCommand, ParseExit> parse_ctl(std::span<const std::string> argv);
std::variant<DCommand, ParseExit> parse_d(std::span<const std::string> argv);

// The verbosity of either set.
std::uint8_t verbosity_of(const MultiCall& call);

}  // namespace malven::cli
