// A small declarative command-line parser: a tree of commands, each with
// options, positional arguments and sub-commands, parsed into matches, with
// generated help, version output and usage errors.
//
// Behaviour: long options as "--name value" or "--name=value"; short flags
// may be clustered ("-vv"); "--" ends the options; an option value that
// looks like an option ("-x") is not taken (use "--name=-x"); "-h"/"--help"
// print the help of the command they are given to (short and long form);
// "-V"/"--version" where a command declares a version; a "help" verb is
// added wherever there are verbs; hidden verbs parse but are not listed;
// global options are accepted at every level and counted together;
// conflicts are symmetric; a flag or single-value option given twice is an
// error. Usage errors exit 2 with the message on standard error; help and
// version exit 0 on standard output.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace malven::cli {

struct ArgDef {
  enum class Kind {
    Flag,        // --json: true when given
    Count,       // -v: the number of times given
    Value,       // --src-root PATH: one value
    Values,      // --device DEV: repeatable, values kept in order
    Positional,  // DEST_ROOT: the next free positional slot
  };
  std::string id;  // key in Matches
  Kind kind = Kind::Flag;
  std::string long_name;                    // without "--"; empty when there is none
  char short_name = 0;                      // 0 when there is none
  std::string value_name;                   // VALUE in "--opt <VALUE>"
  bool required = false;                    // positionals only
  std::string help;                         // shown by -h
  std::string long_help;                    // shown by --help when not empty
  std::string default_value;                // shown as "[default: ...]"
  std::vector<std::string> conflicts_with;  // ids
  bool global = false;                      // declared at the top, accepted at every level
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string version;  // empty: no -V/--version
  bool hidden = false;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
};

struct Matches {
  // For Flag and Count: the number of occurrences; for Value, Values and
  // Positional: the values in order. Absent ids were not given.
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, unsigned> counts;
  std::string subcommand;        // empty when the command has none
  std::shared_ptr<Matches> sub;  // matches of the sub-command

  bool flag(const std::string& id) const { return counts.count(id) != 0; }
};

// The result of parsing that ends the program: help, version or a usage
// error.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses `args` (without argument 0) against `root`. Global options end up
// in the root's matches, whatever level they were given at.
std::variant<Matches, ParseExit> parse_args(const CommandDef& root, std::span<const std::string> args);

// The help text of the command at `path` below root (empty path: root).
std::string help_text(const CommandDef& root, std::span<const std::string> path, bool long_form);

}  // namespace malven::cli
