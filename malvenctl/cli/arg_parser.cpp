/*
 * Turns the words of a command line into nested Matches by walking a CommandDef tree, or stops
 * with a ParseExit carrying help, version or error text. parse_args runs a Parser, whose
 * parse_command handles one level and calls itself when a word names a sub-command. The chain of
 * commands from the root to the current one grows on the way down and feeds usage_line and
 * render_help, so messages describe the level reached. Parsing helpers that return an optional use
 * nullopt for "go on"; a ParseExit is passed straight up. help_text renders the same help without
 * parsing.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

using Chain = std::vector<const CommandDef*>;

// A word of the command line inside a usage error: its control characters
// escaped, so that an argument cannot drive the terminal.
std::string escaped_word(std::string_view word) { return escape_for_terminal(word); }

// The long name wins over the short one, and options that take a value carry its placeholder:
// "<DEST>", "--json", "-v" or "--out <PATH>". The text comes from the definitions, not from the
// user, so callers put it into messages without escaping.
std::string display_name(const ArgDef& a) {
  if (a.kind == ArgDef::Kind::Positional) return "<" + a.value_name + ">";
  std::string name = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.kind == ArgDef::Kind::Value || a.kind == ArgDef::Kind::Values) name += " <" + a.value_name + ">";
  return name;
}

bool has_long_help(const CommandDef& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return !a.long_help.empty(); });
}

// The pointers refer to elements of root.args, so root must outlive the result and that vector
// must not be resized meanwhile.
std::vector<const ArgDef*> globals_of(const CommandDef& root) {
  std::vector<const ArgDef*> out;
  for (const auto& a : root.args) {
    if (a.global) out.push_back(&a);
  }
  return out;
}

// The sub-command of `cmd` called `name` (hidden ones included), or null.
const CommandDef* find_sub(const CommandDef& cmd, std::string_view name) {
  for (const auto& s : cmd.subcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Parent commands contribute only their names; the positionals are those of the last command. A
// chain of prog and copy, where copy has a required SRC and an optional DST, gives "prog copy
// [OPTIONS] <SRC> [DST]".
std::string usage_line(const Chain& chain) {
  std::string out;
  for (const auto* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  out += " [OPTIONS]";
  for (const auto& a : chain.back()->args) {
    if (a.kind != ArgDef::Kind::Positional) continue;
    out += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
  }
  if (!chain.back()->subcommands.empty()) out += " <COMMAND>";
  return out;
}

struct Row {
  std::string left;
  std::string help;
};

// Pads the left column to its widest entry plus two spaces. With entries of 4 and 10 characters,
// the shorter gets 10 - 4 + 2 = 8 spaces, and both help texts start at column 2 + 10 + 2 = 14. An
// empty section prints nothing, not even its title.
void append_rows(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& r : rows) {
    std::string line = "  " + r.left;
    // A row without help gets no padding, so its line does not end in spaces.
    if (!r.help.empty()) {
      line += std::string(width - r.left.size() + 2, ' ');
      // Continuation lines of a longer help text line up with its first.
      const std::string indent(2 + width + 2, ' ');
      std::string_view help = r.help;
      bool first = true;
      while (true) {
        const auto nl = help.find('\n');
        const std::string_view part = help.substr(0, nl);
        // A blank line inside a help text is left without indent, again to avoid trailing spaces.
        if (!first) line += part.empty() ? "" : indent;
        line += part;
        first = false;
        if (nl == std::string_view::npos) break;
        line += '\n';
        help = help.substr(nl + 1);
      }
    }
    out += line;
    out += '\n';
  }
}

std::string render_help(const Chain& chain, const std::vector<const ArgDef*>& globals, bool long_form) {
  const CommandDef& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  std::vector<Row> commands;
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) commands.push_back({sub.name, sub.about});
  }
  // Tests the full list rather than the visible rows, because parse_command accepts the help verb
  // even when the sub-commands are hidden.
  if (!cmd.subcommands.empty()) commands.push_back({"help", std::string(kHelpAbout)});
  append_rows(out, "Commands", commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  auto add_option = [&](const ArgDef& a) {
    // The long form falls back to the short text for an argument that has no long one.
    std::string help = long_form && !a.long_help.empty() ? a.long_help : a.help;
    if (!a.default_value.empty()) help += " [default: " + a.default_value + "]";
    if (a.kind == ArgDef::Kind::Positional) {
      positionals.push_back({a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]", help});
      return;
    }
    std::string left;
    if (a.short_name != 0) {
      left = std::string("-") + a.short_name;
      if (!a.long_name.empty()) left += ", --" + a.long_name;
    } else {
      // Four spaces stand in for "-x, ", so long names line up whether or not there is a short
      // one.
      left = "    --" + a.long_name;
    }
    if (a.kind == ArgDef::Kind::Value || a.kind == ArgDef::Kind::Values) left += " <" + a.value_name + ">";
    if (a.kind == ArgDef::Kind::Count) left += "...";
    options.push_back({left, help});
  };
  // Global options come first in the command that declares them and after
  // the command's own options below it.
  if (chain.size() == 1) {
    for (const auto* g : globals) add_option(*g);
  }
  for (const auto& a : cmd.args) {
    if (!a.global) add_option(a);
  }
  if (chain.size() > 1) {
    for (const auto* g : globals) add_option(*g);
  }
  // The pointer to the other form of help is printed only if an argument of this command has a
  // long text; otherwise the two forms would hardly differ.
  const bool detailed = has_long_help(cmd);
  std::string help_help = "Print help";
  if (detailed) help_help += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_help});
  if (!cmd.version.empty()) options.push_back({"-V, --version", "Print version"});
  append_rows(out, "Arguments", positionals);
  append_rows(out, "Options", options);
  return out;
}

// Holds the inputs of one parse. What changes during it, the chain, the index and the matches, is
// passed as parameters, so each level of parse_command works on its own state.
class Parser {
 public:
  Parser(const CommandDef& root, std::span<const std::string> args)
      : root_(root), args_(args), globals_(globals_of(root)) {}

  std::variant<Matches, ParseExit> run() {
    Matches root_matches;
    if (args_.empty()) {
      // Nothing but the program name: the help, as a usage error.
      return ParseExit{2, "", render_help({&root_}, globals_, false)};
    }
    Chain chain{&root_};
    // At the top level the command's matches and the root's are the same object. Deeper calls get
    // a new first one but keep the second, which is how a global flag finds its way back to the
    // root.
    if (auto exit = parse_command(chain, 0, root_matches, root_matches)) return *exit;
    return root_matches;
  }

 private:
  // The message and tip are inserted as they are, so a caller must pass words from the command
  // line through escaped_word first.
  ParseExit usage_error(const Chain& chain, const std::string& message, const std::string& tip = "") {
    std::string err = "error: " + message + "\n\n";
    if (!tip.empty()) err += "  tip: " + tip + "\n\n";
    err += "Usage: " + usage_line(chain) + "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, "", err};
  }

  const ArgDef* find_long(const CommandDef& cmd, std::string_view name) const {
    // The command's own arguments are searched first, so one of them hides a global with the same
    // name. Skipping empty long names keeps "--=x" from matching an option that has only a short
    // form.
    for (const auto& a : cmd.args) {
      if (a.kind != ArgDef::Kind::Positional && !a.long_name.empty() && a.long_name == name) return &a;
    }
    for (const auto* g : globals_) {
      if (!g->long_name.empty() && g->long_name == name) return g;
    }
    return nullptr;
  }

  const ArgDef* find_short(const CommandDef& cmd, char c) const {
    for (const auto& a : cmd.args) {
      if (a.kind != ArgDef::Kind::Positional && a.short_name == c) return &a;
    }
    for (const auto* g : globals_) {
      if (g->short_name == c) return g;
    }
    return nullptr;
  }

  // Records one occurrence of a flag or count; nullopt when fine.
  std::optional<ParseExit> take_flag(const Chain& chain, const ArgDef& a, Matches& m, Matches& root_m,
                                     std::vector<std::string>& order) {
    // Globals are counted in the root's matches, so "-v sub -v" gives a count of 2. For the same
    // reason a global flag given once at each of two levels is refused as a repeat.
    Matches& target = a.global ? root_m : m;
    unsigned& count = target.counts[a.id];
    if (a.kind == ArgDef::Kind::Flag && count > 0) {
      return usage_error(chain, fmt::format("the argument '{}' cannot be used multiple times", display_name(a)));
    }
    ++count;
    // A global flag is left out of the order list and so takes no part in check_conflicts.
    if (!a.global) order.push_back(a.id);
    return std::nullopt;
  }

  std::optional<ParseExit> take_value(const Chain& chain, const ArgDef& a, std::string value, Matches& m,
                                      std::vector<std::string>& order) {
    auto& values = m.values[a.id];
    // A Value may be stored once; a Values option skips this test and appends. An empty string
    // counts as a value too, since the test looks at the list and not at its content.
    if (a.kind == ArgDef::Kind::Value && !values.empty()) {
      return usage_error(chain, fmt::format("the argument '{}' cannot be used multiple times", display_name(a)));
    }
    values.push_back(std::move(value));
    order.push_back(a.id);
    return std::nullopt;
  }

  ParseExit help_exit(const Chain& chain, bool long_form) {
    return ParseExit{0, render_help(chain, globals_, long_form), ""};
  }

  // "-V" and "--version", for a command that declares a version.
  ParseExit version_exit(const CommandDef& cmd) const {
    // The name is the root's, while the version is that of the command that was asked.
    return ParseExit{0, root_.name + " " + cmd.version + "\n", ""};
  }

  // The "help" verb: the help of the command named by the words after it.
  ParseExit help_verb(Chain chain, std::size_t i) {
    // The chain is a copy, so the walk does not alter the caller's. It descends one command per
    // word: "help a b" shows the long help of b below a.
    for (; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      // Words that look like options are skipped, so "help --json a" still reaches a.
      if (word.starts_with("-")) continue;
      const CommandDef* sub = find_sub(*chain.back(), word);
      if (sub == nullptr) return usage_error(chain, fmt::format("unrecognized subcommand '{}'", escaped_word(word)));
      chain.push_back(sub);
    }
    return help_exit(chain, true);
  }

  // One command's arguments from args_[i] on: its options, then either a
  // sub-command (parsed on, with its own matches) or its positionals.
  std::optional<ParseExit> parse_command(Chain& chain, std::size_t i, Matches& m, Matches& root_m) {
    const CommandDef& cmd = *chain.back();
    std::vector<const ArgDef*> positionals;
    for (const auto& a : cmd.args) {
      if (a.kind == ArgDef::Kind::Positional) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    bool options_ended = false;
    std::vector<std::string> order;  // ids in the order they were given

    for (; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      if (!options_ended && arg == "--") {
        options_ended = true;
        continue;
      }
      if (!options_ended && arg.starts_with("--")) {
        // The index goes in by reference: when the option takes the next word as its value, the
        // loop's own increment then steps past that word.
        if (auto e = parse_long_option(chain, i, m, root_m, order)) return e;
        continue;
      }
      if (!options_ended && arg.size() > 1 && arg.starts_with("-")) {
        if (auto e = parse_short_flags(chain, arg, m, root_m, order)) return e;
        continue;
      }
      // In a command with sub-commands, a word that is not an option is the help verb, a
      // sub-command or an error, and each of these returns. Positional slots are therefore filled
      // only in commands without sub-commands.
      if (!cmd.subcommands.empty()) {
        if (arg == "help") return help_verb(chain, i + 1);
        const CommandDef* sub = find_sub(cmd, arg);
        if (sub == nullptr) return usage_error(chain, fmt::format("unrecognized subcommand '{}'", escaped_word(arg)));
        // This level's conflicts must be checked before going down, because the recursive call is
        // returned directly and the checks after the loop are not reached.
        if (auto e = check_conflicts(chain, order)) return e;
        m.subcommand = sub->name;
        m.sub = std::make_shared<Matches>();
        chain.push_back(sub);
        // The new call starts with its own options_ended, so a "--" before the sub-command does
        // not end the options after it.
        return parse_command(chain, i + 1, *m.sub, root_m);
      }
      // Words fill the slots in the order of declaration, one each; a word beyond the last slot is
      // a usage error.
      if (next_positional < positionals.size()) {
        const ArgDef* a = positionals[next_positional++];
        m.values[a->id].push_back(arg);
        continue;
      }
      return usage_error(chain, fmt::format("unexpected argument '{}' found", escaped_word(arg)));
    }

    // The order decides which error is shown when several apply: conflicts first, then missing
    // positionals, then a missing sub-command.
    if (auto e = check_conflicts(chain, order)) return e;
    if (auto e = check_required(chain, positionals, m)) return e;
    if (!cmd.subcommands.empty()) return missing_subcommand(chain);
    return std::nullopt;
  }

  // "--name", "--name=value" or "--name value" at args_[i]; i moves past a
  // value taken from the next argument.
  std::optional<ParseExit> parse_long_option(const Chain& chain, std::size_t& i, Matches& m, Matches& root_m,
                                             std::vector<std::string>& order) {
    const CommandDef& cmd = *chain.back();
    const std::string& arg = args_[i];
    const auto eq = arg.find('=');
    // For "--name=value" the sign is at 6, so 6 - 2 = 4 characters from index 2 give "name". Only
    // the first sign splits: "--a=b=c" has the value "b=c". An optional keeps "--name=", with an
    // empty value, apart from "--name".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    // The built-in names are tried before the definitions. With a value attached, as in
    // "--help=x", they are looked up like other options.
    if (name == "help" && !inline_value) return help_exit(chain, true);
    if (name == "version" && !cmd.version.empty() && !inline_value) return version_exit(cmd);
    const ArgDef* a = find_long(cmd, name);
    if (a == nullptr) {
      return usage_error(chain, fmt::format("unexpected argument '{}' found", escaped_word(arg)),
                         fmt::format("to pass '{}' as a value, use '-- {}'", escaped_word(arg), escaped_word(arg)));
    }
    if (a->kind == ArgDef::Kind::Flag || a->kind == ArgDef::Kind::Count) {
      if (inline_value) {
        return usage_error(chain, fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                              escaped_word(*inline_value), escaped_word(name)));
      }
      return take_flag(chain, *a, m, root_m, order);
    }
    // An attached value is taken whatever it looks like. The next word is taken unless it starts
    // with a dash and is longer than one character, so a lone "-" is a value while "-5" and "--"
    // are not.
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1].starts_with("-"))) {
      value = args_[++i];
    } else {
      std::string tip;
      // The tip is given only when a following word was passed over; at the end of the line there
      // is nothing to suggest.
      if (i + 1 < args_.size()) {
        tip = fmt::format("to pass '{}' as a value, use '--{}={}'", escaped_word(args_[i + 1]), escaped_word(name),
                          escaped_word(args_[i + 1]));
      }
      return usage_error(chain, fmt::format("a value is required for '{}' but none was supplied", display_name(*a)),
                         tip);
    }
    return take_value(chain, *a, std::move(value), m, order);
  }

  // A cluster of short flags such as "-vv"; "-h" and "-V" end the parse.
  std::optional<ParseExit> parse_short_flags(const Chain& chain, const std::string& arg, Matches& m, Matches& root_m,
                                             std::vector<std::string>& order) {
    const CommandDef& cmd = *chain.back();
    // Starts after the dash and handles one character at a time. In "-vhx" the v is counted and
    // the h then ends the parse, so the x is not looked at.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'h') return help_exit(chain, false);
      if (c == 'V' && !cmd.version.empty()) return version_exit(cmd);
      const ArgDef* a = find_short(cmd, c);
      if (a == nullptr || (a->kind != ArgDef::Kind::Flag && a->kind != ArgDef::Kind::Count)) {
        // The whole character, not the first byte of one.
        const std::size_t length = std::max<std::size_t>(1, utf8::decode_one(std::string_view(arg).substr(k)).length);
        return usage_error(chain, fmt::format("unexpected argument '-{}' found", escaped_word(arg.substr(k, length))));
      }
      if (auto e = take_flag(chain, *a, m, root_m, order)) return e;
    }
    return std::nullopt;
  }

  // Every required positional of the command was given.
  std::optional<ParseExit> check_required(const Chain& chain, const std::vector<const ArgDef*>& positionals,
                                          const Matches& m) {
    std::vector<std::string> missing;
    for (const auto* p : positionals) {
      // Tests for the id's presence, so an empty word on the command line satisfies a required
      // positional.
      if (p->required && m.values.count(p->id) == 0) missing.push_back(display_name(*p));
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const auto& name : missing) message += "\n  " + name;
    return usage_error(chain, message);
  }

  // A command with verbs was given none.
  ParseExit missing_subcommand(const Chain& chain) {
    std::string names;
    for (const auto& s : chain.back()->subcommands) {
      if (s.hidden) continue;
      names += names.empty() ? "" : ", ";
      names += s.name;
    }
    // The help verb is not among the definitions and is added by hand: one visible verb "build"
    // gives "build, help", and none gives "help".
    names += names.empty() ? "help" : ", help";
    std::string path;
    for (const auto* c : chain) path += (path.empty() ? "" : " ") + c->name;
    return usage_error(
        chain, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", path, names));
  }

  std::optional<ParseExit> check_conflicts(const Chain& chain, const std::vector<std::string>& order) {
    const CommandDef& cmd = *chain.back();
    // Looks only among this command's own arguments; ids not found there are skipped below.
    auto def_of = [&](const std::string& id) -> const ArgDef* {
      for (const auto& a : cmd.args) {
        if (a.id == id) return &a;
      }
      return nullptr;
    };
    auto conflicts = [&](const ArgDef& a, const ArgDef& b) {
      return std::find(a.conflicts_with.begin(), a.conflicts_with.end(), b.id) != a.conflicts_with.end() ||
             std::find(b.conflicts_with.begin(), b.conflicts_with.end(), a.id) != b.conflicts_with.end();
    };
    // The later of two conflicting arguments is the one reported.
    for (std::size_t later = 0; later < order.size(); ++later) {
      const ArgDef* b = def_of(order[later]);
      if (b == nullptr) continue;
      for (std::size_t earlier = 0; earlier < later; ++earlier) {
        const ArgDef* a = def_of(order[earlier]);
        // A repeated Count or Values option appears in the list more than once. The a == b test
        // keeps such an option from being compared with itself.
        if (a == nullptr || a == b || !conflicts(*a, *b)) continue;
        return usage_error(
            chain, fmt::format("the argument '{}' cannot be used with '{}'", display_name(*b), display_name(*a)));
      }
    }
    return std::nullopt;
  }

  // The definitions and the words are borrowed, and globals_ points into root_, so both inputs
  // must stay alive and unchanged while the parser runs.
  const CommandDef& root_;
  std::span<const std::string> args_;
  std::vector<const ArgDef*> globals_;
};

}  // namespace

std::variant<Matches, ParseExit> parse_args(const CommandDef& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

std::string help_text(const CommandDef& root, std::span<const std::string> path, bool long_form) {
  // An unknown name ends the walk without an error, and the help shown is that of the last command
  // found, the root if the first name is unknown.
  Chain chain{&root};
  for (const auto& name : path) {
    const CommandDef* next = find_sub(*chain.back(), name);
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return render_help(chain, globals_of(root), long_form);
}

}  // namespace malven::cli
