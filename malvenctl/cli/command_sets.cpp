/*
 * Builds the declarations of both command sets and turns an argument vector into a typed command
 * record. parse_multicall picks a set and calls parse_ctl or parse_d, which check the encoding,
 * hand the remaining arguments to parse_args with that set's declaration, and convert the
 * resulting Matches tree into verb structs. The conversion looks values up by the string ids
 * written in the declarations, so an id or verb name changed in a builder must change in the
 * converter too; the compiler does not notice a mismatch. A ParseExit from either stage is passed
 * up unchanged.
 */
#include "cli/command_sets.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace malven::cli {

namespace {

using Kind = ArgDef::Kind;

// Both roots carry this argument. It is marked global so that -v also counts after a verb;
// verbosity_count reads the total from the root's matches under this id.
ArgDef verbosity_arg() {
  ArgDef a;
  a.id = "verbosity";
  a.kind = Kind::Count;
  a.short_name = 'v';
  a.value_name = "VERBOSITY";
  a.help = "Verbosity level (higher is more verbose)";
  a.global = true;
  return a;
}

// The id is the key the converters look up, while long_name is what the user types, without the
// leading dashes.
ArgDef flag(std::string id, std::string long_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

// The kind decides about repetition: Kind::Value refuses a second use, Kind::Values collects each
// use into a list.
ArgDef option(std::string id, Kind kind, std::string long_name, std::string value_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = kind;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// With required set, the parser refuses a command line that lacks the argument; d_verb_from relies
// on this for dest_root.
ArgDef positional(std::string id, std::string value_name, bool required, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Positional;
  a.value_name = std::move(value_name);
  a.required = required;
  a.help = std::move(help);
  return a;
}

CommandDef command(std::string name, std::string about) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// The description is a parameter because both sets declare this verb: the back-end set describes
// it, the hidden backend verb passes an empty text.
CommandDef generate_def(std::string about) {
  CommandDef c = command("generate-update-metadata", std::move(about));
  c.args.push_back(positional("sysroot", "SYSROOT", false, "Physical root mountpoint"));
  return c;
}

// Both sets take their install verb from here, so its options are the same in each. The order of
// the push_back calls is the order in which help lists the options.
CommandDef install_def(std::string about) {
  CommandDef c = command("install", std::move(about));
  ArgDef src_root = option("src_root", Kind::Value, "src-root", "SRC_ROOT", "Source root");
  src_root.default_value = "/";
  c.args.push_back(src_root);
  c.args.push_back(positional("dest_root", "DEST_ROOT", true, "Target root"));
  ArgDef device = option("device", Kind::Values, "device", "DEVICE",
                         "Target device(s) for bootloader installation. Can be specified multiple times to install "
                         "to multiple devices (e.g., for multi-disk RAID/LVM setups)");
  // The conflict is declared on one side only, yet the parser refuses the pair in either order on
  // the command line.
  device.conflicts_with = {"filesystem"};
  c.args.push_back(device);
  c.args.push_back(option("filesystem", Kind::Value, "filesystem", "FILESYSTEM",
                          "Filesystem path to inspect for backing devices. Malvend will walk up the device hierarchy "
                          "to find physical disks and install to all ESPs found"));
  c.args.push_back(
      flag("with_static_configs", "with-static-configs", "Enable installation of the built-in static config files"));
  c.args.push_back(flag("write_uuid", "write-uuid",
                        "Implies `--with-static-configs`.  When present, this also writes a file with the UUID of "
                        "the target filesystems"));
  c.args.push_back(
      flag("update_firmware", "update-firmware", "On EFI systems, invoke `efibootmgr` to update the firmware"));
  // The id is plural but the user types --component, once per value. Commas are not split:
  // "--component EFI,BIOS" gives the single entry "EFI,BIOS".
  ArgDef components = option("components", Kind::Values, "component", "COMPONENTS", "Only install these components");
  components.conflicts_with = {"auto"};
  c.args.push_back(components);
  ArgDef auto_flag = flag("auto", "auto", "Automatically choose components based on booted host state");
  // The -h text uses the short help set by flag(), the --help text uses this longer one.
  auto_flag.long_help =
      "Automatically choose components based on booted host state.\n\nFor example on x86_64, if the host system is "
      "booted via EFI, then only enable installation to the ESP.";
  c.args.push_back(auto_flag);
  return c;
}

CommandDef build_ctl_def() {
  CommandDef root = command("malvenctl", "Malvend client application");
  root.version = std::string(kVersion);
  root.args.push_back(verbosity_arg());

  CommandDef backend = command("backend", "");
  // Hidden verbs are left out of help listings but still parse. Both children are marked too, so
  // that the help of backend itself does not list them.
  backend.hidden = true;
  CommandDef generate = generate_def("");
  generate.hidden = true;
  CommandDef install = install_def("");
  install.hidden = true;
  // This copies the two definitions, so they must be complete by now; later changes to the locals
  // would not reach the tree. The same holds for each push_back into root.
  backend.subcommands = {generate, install};
  root.subcommands.push_back(backend);

  CommandDef status = command("status", "Show components status");
  status.args.push_back(flag("print_if_available", "print-if-available",
                             "If there are updates available, output `Updates available: ` to standard output; "
                             "otherwise output nothing.  Avoid parsing this, just check whether or not the output is "
                             "empty"));
  status.args.push_back(flag("json", "json", "Output JSON"));
  root.subcommands.push_back(status);

  root.subcommands.push_back(command("update", "Update all components"));

  CommandDef adopt = command("adopt-and-update", "Update all adoptable components");
  adopt.args.push_back(flag("with_static_config", "with-static-config", "Install the static GRUB config files"));
  root.subcommands.push_back(adopt);

  root.subcommands.push_back(command("validate", "Validate system state"));
  root.subcommands.push_back(command("migrate-static-grub-config", "Migrate a system to a static GRUB config"));
  return root;
}

CommandDef build_d_def() {
  CommandDef root = command("malvend", "Malvend backend commands");
  root.version = std::string(kVersion);
  root.args.push_back(verbosity_arg());
  root.subcommands = {generate_def("Generate metadata"), install_def("Install components")};
  return root;
}

// Gives nullopt when the id is absent or has no values. An empty string that was given is still a
// value and is returned as such.
std::optional<std::string> single(const Matches& m, const std::string& id) {
  const auto it = m.values.find(id);
  if (it == m.values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// An absent id gives an empty list, so a caller that must tell "not given" apart has to check the
// map itself, as d_verb_from does for components.
std::vector<std::string> all(const Matches& m, const std::string& id) {
  const auto it = m.values.find(id);
  return it == m.values.end() ? std::vector<std::string>{} : it->second;
}

// The count is capped before it is narrowed: 300 becomes 255, where a bare cast would wrap to 44.
std::uint8_t verbosity_count(const Matches& root) {
  const auto it = root.counts.find("verbosity");
  const unsigned n = it == root.counts.end() ? 0 : it->second;
  return static_cast<std::uint8_t>(std::min(n, 255u));
}

// Expects the matches of the level that holds the back-end verb: the root for the back-end set,
// the backend level for the user set. The sub pointer must be set, which holds after a successful
// parse because a missing subcommand is a usage error. A name other than generate-update-metadata
// is taken as install, so a new back-end verb needs its own branch.
DVerb d_verb_from(const Matches& m) {
  const Matches& sub = *m.sub;
  if (m.subcommand == "generate-update-metadata") return GenerateOpts{single(sub, "sysroot")};
  InstallOpts o;
  o.src_root = single(sub, "src_root").value_or("/");
  o.dest_root = single(sub, "dest_root").value_or("");
  o.device = all(sub, "device");
  o.filesystem = single(sub, "filesystem");
  o.with_static_configs = sub.flag("with_static_configs");
  o.write_uuid = sub.flag("write_uuid");
  o.update_firmware = sub.flag("update_firmware");
  // Leaves components at nullopt when --component was not given, which an empty list could not
  // express.
  if (sub.values.count("components") != 0) o.components = all(sub, "components");
  o.auto_ = sub.flag("auto");
  return o;
}

// The last return takes whatever name is left. A verb added to build_ctl_def without a branch here
// would come out as migrate-static-grub-config.
CtlVerb ctl_verb_from(const Matches& m) {
  const Matches& sub = *m.sub;
  if (m.subcommand == "backend") return BackendVerb{d_verb_from(sub)};
  if (m.subcommand == "status") return StatusOpts{sub.flag("print_if_available"), sub.flag("json")};
  if (m.subcommand == "update") return UpdateVerb{};
  if (m.subcommand == "adopt-and-update") return AdoptAndUpdateOpts{sub.flag("with_static_config")};
  if (m.subcommand == "validate") return ValidateVerb{};
  return MigrateStaticGrubConfigVerb{};
}

// Arguments after argument 0, refused when one is not valid UTF-8.
std::variant<std::span<const std::string>, ParseExit> arguments_of(const CommandDef& def,
                                                                   std::span<const std::string> argv) {
  // subspan(1) on an empty span is undefined, so an empty vector is passed on as it is.
  std::span<const std::string> rest = argv.empty() ? argv : argv.subspan(1);
  for (const auto& a : rest) {
    if (!utf8::is_valid(a)) {
      return ParseExit{2, "",
                       "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: " + def.name +
                           " [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"};
    }
  }
  // The span still points into the caller's strings, which must outlive the parse.
  return rest;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid and later
// calls share one tree.
const CommandDef& ctl_command_def() {
  static const CommandDef def = build_ctl_def();
  return def;
}

const CommandDef& d_command_def() {
  static const CommandDef def = build_d_def();
  return def;
}

bool is_user_set_name(const std::string* argv0) {
  if (argv0 == nullptr) return false;
  // The last component, as a path library sees it: trailing slashes and
  // "." components do not count; ".." has no file name.
  std::string_view path = *argv0;
  std::string_view last;
  // Walks the path from its right end. For "./malvenctl/" the first part is empty and skipped, and
  // the second is "malvenctl". For "malvenctl/.." the first part is "..", which is not skipped, so
  // the answer is false. When no part remains, as for "" or "/", last stays empty and the answer
  // is false as well.
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    last = part;
    break;
  }
  return last == "malvenctl";
}

std::variant<CtlCommand, ParseExit> parse_ctl(std::span<const std::string> argv) {
  const auto args = arguments_of(ctl_command_def(), argv);
  if (auto* exit = std::get_if<ParseExit>(&args)) return *exit;
  auto parsed = parse_args(ctl_command_def(), std::get<std::span<const std::string>>(args));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  const Matches& m = std::get<Matches>(parsed);
  return CtlCommand{verbosity_count(m), ctl_verb_from(m)};
}

std::variant<DCommand, ParseExit> parse_d(std::span<const std::string> argv) {
  const auto args = arguments_of(d_command_def(), argv);
  if (auto* exit = std::get_if<ParseExit>(&args)) return *exit;
  auto parsed = parse_args(d_command_def(), std::get<std::span<const std::string>>(args));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  const Matches& m = std::get<Matches>(parsed);
  return DCommand{verbosity_count(m), d_verb_from(m)};
}

// An empty vector has no argument 0; it becomes a null pointer, for which is_user_set_name answers
// false, so the back-end set handles it.
std::variant<MultiCall, ParseExit> parse_multicall(std::span<const std::string> argv) {
  if (is_user_set_name(argv.empty() ? nullptr : &argv.front())) {
    auto r = parse_ctl(argv);
    if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
    return MultiCall{std::get<CtlCommand>(r)};
  }
  auto r = parse_d(argv);
  if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  return MultiCall{std::get<DCommand>(r)};
}

// Works because each alternative has a verbosity field; a type added to MultiCall needs one too.
std::uint8_t verbosity_of(const MultiCall& call) {
  return std::visit([](const auto& c) { return c.verbosity; }, call);
}

}  // namespace malven::cli
