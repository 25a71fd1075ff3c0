/*
 * Tests both command sets end to end: argument vectors go into parse_multicall, and the resulting
 * record, or the exit status and printed text, is compared with what is expected. One large table
 * covers parsing and errors; the tests after it look at the help text through printed_help. The
 * show overloads turn vectors, verbs and commands into text, so that a failing row names its
 * arguments and both records.
 */
#include "cli/command_sets.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace malven::cli {
namespace {

// Once something follows the bracket, out is longer than one character and the next entry gets a
// separator: {"a", "b"} prints as [a, b].
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += (out.size() > 1 ? ", " : "") + s;
  return out + "]";
}

std::string show(const DVerb& verb) {
  if (const auto* g = std::get_if<GenerateOpts>(&verb)) {
    return fmt::format("generate-update-metadata(sysroot={})", g->sysroot.value_or("<none>"));
  }
  const auto& i = std::get<InstallOpts>(verb);
  return fmt::format(
      "install(src_root={} dest_root={} device={} filesystem={} static={} uuid={} firmware={} components={} "
      "auto={})",
      i.src_root, i.dest_root, show(i.device), i.filesystem.value_or("<none>"), i.with_static_configs, i.write_uuid,
      i.update_firmware, i.components ? show(*i.components) : "<none>", i.auto_);
}

// The leading "D" or "Ctl" tells which set parsed the line, a difference the verb alone may not
// show, since install exists in both. The variant holds one verb type at a time, so just one of
// the branches below fills verb; a new type in CtlVerb without a branch would print as empty text.
std::string show(const MultiCall& call) {
  if (const auto* d = std::get_if<DCommand>(&call)) return fmt::format("D v={} {}", d->verbosity, show(d->verb));
  const auto& c = std::get<CtlCommand>(call);
  std::string verb;
  if (const auto* b = std::get_if<BackendVerb>(&c.verb)) verb = "backend " + show(b->verb);
  if (const auto* s = std::get_if<StatusOpts>(&c.verb)) {
    verb = fmt::format("status(print_if_available={} json={})", s->print_if_available, s->json);
  }
  if (std::holds_alternative<UpdateVerb>(c.verb)) verb = "update";
  if (const auto* a = std::get_if<AdoptAndUpdateOpts>(&c.verb)) {
    verb = fmt::format("adopt-and-update(with_static_config={})", a->with_static_config);
  }
  if (std::holds_alternative<ValidateVerb>(c.verb)) verb = "validate";
  if (std::holds_alternative<MigrateStaticGrubConfigVerb>(c.verb)) verb = "migrate-static-grub-config";
  return fmt::format("Ctl v={} {}", c.verbosity, verb);
}

// Leaves the other fields at their struct defaults, src_root "/" among them, so a row states only
// what differs from a plain install.
InstallOpts install_to(std::string dest) {
  InstallOpts o;
  o.dest_root = std::move(dest);
  return o;
}

// Expected result of a line that ends in help, version or a usage error. The stream is not stored,
// because it follows from the status: 0 means out, anything else err.
struct Exit {
  int status;
  std::string needle;  // must appear in what is printed
};

// The alternative held in expected chooses the check: a MultiCall must equal the parsed record, an
// Exit must match in status and text.
struct Case {
  std::vector<std::string> argv;
  std::variant<MultiCall, Exit> expected;
};

// Each row runs on its own and failures do not stop the loop, so one run shows all broken rows.
TEST(CommandLine, ArgumentVectorsToRecordsOrExitStatuses) {
  // Shared by three rows that give the same options through the backend verb, with separate
  // values, and with "=" values in another order. The order inside device and components counts,
  // since vectors compare element by element.
  InstallOpts full;
  full.src_root = "/sr";
  full.dest_root = "/target";
  full.device = {"a", "b"};
  full.with_static_configs = true;
  full.write_uuid = true;
  full.update_firmware = true;
  full.components = std::vector<std::string>{"EFI", "BIOS"};
  InstallOpts by_fs = install_to("/t");
  by_fs.filesystem = "/boot";
  InstallOpts automatic = install_to("/t");
  automatic.auto_ = true;
  // A destination that starts with a dash can be given only after "--"; without it the text would
  // be read as options.
  InstallOpts dashed = install_to("-weird");
  InstallOpts empty_device = install_to("/t");
  // "--device=" gives one empty string, not an empty list, so an explicitly empty value stays
  // visible to the caller.
  empty_device.device = {""};
  InstallOpts comma_component = install_to("/t");
  // The comma stays inside the value: one entry, not two.
  comma_component.components = std::vector<std::string>{"EFI,BIOS"};

  // Counts of -v add up over levels: "-v status -vv" gives 1 + 2 = 3. The rows with names such as
  // "Malvenctl" or "malvenctl.sh" show that argument 0 must match exactly, case included. In the
  // row with byte 0xff, which never occurs in valid UTF-8, the encoding error comes before any
  // complaint about an unexpected argument, because the check runs before parse_args. The version
  // rows spell out the value of kVersion and have to change together with it.
  const Case cases[] = {
      // The user set, chosen by the file name "malvenctl".
      {{"malvenctl", "status"}, CtlCommand{0, StatusOpts{}}},
      {{"/usr/bin/malvenctl", "status", "--json", "--print-if-available"}, CtlCommand{0, StatusOpts{true, true}}},
      {{"./malvenctl/", "status"}, CtlCommand{0, StatusOpts{}}},
      {{"malvenctl", "update"}, CtlCommand{0, UpdateVerb{}}},
      {{"malvenctl", "adopt-and-update"}, CtlCommand{0, AdoptAndUpdateOpts{false}}},
      {{"malvenctl", "adopt-and-update", "--with-static-config"}, CtlCommand{0, AdoptAndUpdateOpts{true}}},
      {{"malvenctl", "validate"}, CtlCommand{0, ValidateVerb{}}},
      {{"malvenctl", "migrate-static-grub-config"}, CtlCommand{0, MigrateStaticGrubConfigVerb{}}},
      // -v is counted wherever it stands, also after a verb of backend.
      {{"malvenctl", "-v", "status", "-vv"}, CtlCommand{3, StatusOpts{}}},
      {{"malvenctl", "status", "-vvvv"}, CtlCommand{4, StatusOpts{}}},
      {{"malvenctl", "-v", "-v", "update"}, CtlCommand{2, UpdateVerb{}}},
      {{"malvenctl", "backend", "-v", "install", "/mnt", "-v"}, CtlCommand{2, BackendVerb{install_to("/mnt")}}},
      // The hidden backend verb reaches the back-end verbs.
      {{"malvenctl", "backend", "install", "/mnt"}, CtlCommand{0, BackendVerb{install_to("/mnt")}}},
      {{"malvenctl", "backend", "generate-update-metadata"}, CtlCommand{0, BackendVerb{GenerateOpts{}}}},
      {{"malvenctl", "backend", "install", "--device", "a", "--device", "b", "--with-static-configs", "--write-uuid",
        "--update-firmware", "--component", "EFI", "--component", "BIOS", "--src-root", "/sr", "/target"},
       CtlCommand{0, BackendVerb{full}}},
      // The back-end set under any other name.
      {{"malvend", "install", "/t"}, DCommand{0, install_to("/t")}},
      {{"/usr/libexec/malvend", "install", "--src-root", "/sr", "--device", "a", "--device", "b",
        "--with-static-configs", "--write-uuid", "--update-firmware", "--component", "EFI", "--component", "BIOS",
        "/target"},
       DCommand{0, full}},
      {{"malvend", "install", "--device=a", "--src-root=/sr", "--device", "b", "--component=EFI",
        "--with-static-configs", "--update-firmware", "--write-uuid", "--component", "BIOS", "/target"},
       DCommand{0, full}},
      {{"malvend", "install", "--filesystem", "/boot", "/t"}, DCommand{0, by_fs}},
      {{"malvend", "install", "--auto", "/t"}, DCommand{0, automatic}},
      {{"malvend", "install", "--device=", "/t"}, DCommand{0, empty_device}},
      {{"malvend", "install", "--component", "EFI,BIOS", "/t"}, DCommand{0, comma_component}},
      {{"malvend", "install", "--", "-weird"}, DCommand{0, dashed}},
      {{"malvend", "-vvv", "generate-update-metadata", "/sysroot"}, DCommand{3, GenerateOpts{"/sysroot"}}},
      {{"malvend", "generate-update-metadata"}, DCommand{0, GenerateOpts{}}},
      {{"malvenctl.sh", "install", "/t"}, DCommand{0, install_to("/t")}},
      {{"Malvenctl", "install", "/t"}, DCommand{0, install_to("/t")}},
      {{"malvenctl/..", "install", "/t"}, DCommand{0, install_to("/t")}},
      {{"", "install", "/t"}, DCommand{0, install_to("/t")}},
      // Usage errors: status 2.
      {{"malvenctl"}, Exit{2, "Usage: malvenctl [OPTIONS] <COMMAND>"}},
      {{"malvend"}, Exit{2, "Usage: malvend [OPTIONS] <COMMAND>"}},
      {{}, Exit{2, "Usage: malvend [OPTIONS] <COMMAND>"}},
      {{"malvenctl", "-v"}, Exit{2, "requires a subcommand"}},
      {{"malvenctl", "backend"}, Exit{2, "'malvenctl backend' requires a subcommand"}},
      {{"malvenctl", "frob"}, Exit{2, "unrecognized subcommand 'frob'"}},
      {{"malvenctl", "install", "/t"}, Exit{2, "unrecognized subcommand 'install'"}},
      {{"malvend", "status"}, Exit{2, "unrecognized subcommand 'status'"}},
      {{"malvend", "backend", "install", "/t"}, Exit{2, "unrecognized subcommand 'backend'"}},
      {{"malvend", "install"}, Exit{2, "<DEST_ROOT>"}},
      {{"malvenctl", "backend", "install", "--device", "a"}, Exit{2, "<DEST_ROOT>"}},
      {{"malvend", "install", "--device", "a", "--filesystem", "/boot", "/t"}, Exit{2, "cannot be used with"}},
      {{"malvend", "install", "--filesystem", "/boot", "--device", "a", "/t"}, Exit{2, "cannot be used with"}},
      {{"malvend", "install", "--component", "EFI", "--auto", "/t"}, Exit{2, "cannot be used with"}},
      {{"malvend", "install", "--auto", "--component", "EFI", "/t"}, Exit{2, "cannot be used with"}},
      {{"malvenctl", "backend", "install", "--auto", "--component", "EFI", "/t"}, Exit{2, "cannot be used with"}},
      {{"malvend", "install", "/t", "--device"}, Exit{2, "a value is required for '--device <DEVICE>'"}},
      {{"malvend", "install", "--device", "-v", "/t"}, Exit{2, "use '--device=-v'"}},
      {{"malvend", "install", "--bogus", "/t"}, Exit{2, "unexpected argument '--bogus'"}},
      {{"malvend", "install", "-x", "/t"}, Exit{2, "unexpected argument '-x'"}},
      {{"malvend", "install", "/t", "/u"}, Exit{2, "unexpected argument '/u'"}},
      {{"malvend", "install", "--src-root", "/a", "--src-root", "/b", "/t"}, Exit{2, "cannot be used multiple times"}},
      {{"malvenctl", "status", "--json", "--json"}, Exit{2, "cannot be used multiple times"}},
      {{"malvenctl", "status", "--json=yes"}, Exit{2, "unexpected value 'yes'"}},
      {{"malvenctl", "update", "--json"}, Exit{2, "unexpected argument '--json'"}},
      {{"malvenctl", "status", "-V"}, Exit{2, "unexpected argument '-V'"}},
      {{"malvenctl", "help", "frob"}, Exit{2, "unrecognized subcommand 'frob'"}},
      {{"malvenctl", "status", "bad\xff"}, Exit{2, "invalid UTF-8"}},
      // Help and version: status 0.
      {{"malvenctl", "-h"}, Exit{0, "Malvend client application"}},
      {{"malvenctl", "--help"}, Exit{0, "Malvend client application"}},
      {{"malvenctl", "help"}, Exit{0, "Malvend client application"}},
      {{"malvenctl", "help", "status"}, Exit{0, "Show components status"}},
      {{"malvenctl", "status", "--help"}, Exit{0, "Output JSON"}},
      {{"malvenctl", "help", "backend", "install"}, Exit{0, "Usage: malvenctl backend install [OPTIONS] <DEST_ROOT>"}},
      {{"malvenctl", "backend", "help", "install"}, Exit{0, "Usage: malvenctl backend install [OPTIONS] <DEST_ROOT>"}},
      {{"malvenctl", "backend", "install", "-h"}, Exit{0, "Usage: malvenctl backend install [OPTIONS] <DEST_ROOT>"}},
      {{"malvend", "install", "-h"}, Exit{0, "Install components"}},
      {{"malvend", "-h"}, Exit{0, "Malvend backend commands"}},
      {{"malvenctl", "-V"}, Exit{0, "malvenctl 0.2.35\n"}},
      {{"malvenctl", "--version"}, Exit{0, "malvenctl 0.2.35\n"}},
      {{"malvend", "-V"}, Exit{0, "malvend 0.2.35\n"}},
  };

  for (const auto& c : cases) {
    const std::string label = show(c.argv);
    const auto got = parse_multicall(c.argv);
    if (const auto* want = std::get_if<MultiCall>(&c.expected)) {
      const auto* call = std::get_if<MultiCall>(&got);
      // The line was expected to parse but ended in an exit. Its text is reported, and the row is
      // left here because there is no record to compare.
      if (call == nullptr) {
        const auto& e = std::get<ParseExit>(got);
        ADD_FAILURE() << label << ": exit " << e.status << "\n" << e.err << e.out;
        continue;
      }
      // The operator== of the records is defaulted, so every field takes part, including verbosity
      // and the options left at their defaults.
      EXPECT_EQ(*call, *want) << label << "\n got: " << show(*call) << "\nwant: " << show(*want);
      continue;
    }
    const auto& want = std::get<Exit>(c.expected);
    const auto* exit = std::get_if<ParseExit>(&got);
    // The opposite case: a command came back where an exit was expected, so there is no status or
    // text to check.
    if (exit == nullptr) {
      ADD_FAILURE() << label << ": parsed as " << show(std::get<MultiCall>(got));
      continue;
    }
    EXPECT_EQ(exit->status, want.status) << label;
    // Help and version go to standard output, everything else to standard
    // error.
    const std::string& printed = want.status == 0 ? exit->out : exit->err;
    // The other stream must stay empty, so that a usage error never mixes with output a script may
    // read, nor help with error text.
    const std::string& silent = want.status == 0 ? exit->err : exit->out;
    // Searches for a fragment rather than comparing the whole text, so wording around the needle
    // may change without breaking the row.
    EXPECT_NE(printed.find(want.needle), std::string::npos) << label << "\n" << printed;
    EXPECT_EQ(silent, "") << label;
  }
}

// Returns only what goes to standard output. A usage error therefore gives an empty string, and a
// line that parses gives "<parsed>", so searches for help text fail in both cases instead of
// crashing the test.
std::string printed_help(std::vector<std::string> argv) {
  const auto got = parse_multicall(argv);
  const auto* exit = std::get_if<ParseExit>(&got);
  if (exit == nullptr) return "<parsed>";
  return exit->out;
}

// Looks for a row of the verb list: a line start, two spaces, the name and a space. The two spaces
// keep "update" from matching inside "adopt-and-update", and the space at the end keeps a name
// from matching a longer one that begins with it.
bool lists_verb(const std::string& help, const std::string& verb) {
  return help.find("\n  " + verb + " ") != std::string::npos;
}

// Checks each visible verb by its row, then that the hidden ones are absent.
TEST(CommandLine, HelpListsVisibleVerbsOnly) {
  const std::string user = printed_help({"malvenctl", "--help"});
  for (const char* verb : {"status", "update", "adopt-and-update", "validate", "migrate-static-grub-config", "help"}) {
    EXPECT_TRUE(lists_verb(user, verb)) << verb << "\n" << user;
  }
  EXPECT_FALSE(lists_verb(user, "backend")) << user;
  // Stricter than the row check above: the word may not appear anywhere in the user help, the
  // usage line and descriptions included.
  EXPECT_EQ(user.find("backend"), std::string::npos) << user;

  const std::string backend = printed_help({"malvend", "--help"});
  for (const char* verb : {"generate-update-metadata", "install", "help"}) {
    EXPECT_TRUE(lists_verb(backend, verb)) << verb << "\n" << backend;
  }
  // The verbs of malvend carry descriptions, unlike the same verbs below backend, which are
  // declared with empty ones.
  EXPECT_NE(backend.find("Generate metadata"), std::string::npos);
  // The verbs below the hidden backend verb are hidden too.
  const std::string hidden = printed_help({"malvenctl", "backend", "--help"});
  // The built-in help verb is still listed, which also shows that the listing was printed and the
  // absence checks below do not pass on empty text.
  EXPECT_TRUE(lists_verb(hidden, "help")) << hidden;
  EXPECT_EQ(hidden.find("install"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("generate-update-metadata"), std::string::npos) << hidden;
}

// The auto flag has both a short and a long help text, so it shows what -h and --help each pick.
TEST(CommandLine, ShortAndLongHelpOfAuto) {
  const std::string short_help = printed_help({"malvend", "install", "-h"});
  const std::string long_help = printed_help({"malvend", "install", "--help"});
  // The line break right after "state" matters: the short text has no full stop, while the long
  // one ends its first line with "state." and so cannot satisfy this search.
  EXPECT_NE(short_help.find("Automatically choose components based on booted host state\n"), std::string::npos)
      << short_help;
  EXPECT_EQ(short_help.find("For example on x86_64"), std::string::npos) << short_help;
  // The short help points to --help because at least one argument has a longer text.
  EXPECT_NE(short_help.find("(see more with '--help')"), std::string::npos) << short_help;
  EXPECT_NE(long_help.find("Automatically choose components based on booted host state.\n"), std::string::npos)
      << long_help;
  EXPECT_NE(long_help.find("For example on x86_64, if the host system is booted via EFI, then only enable "
                           "installation to the ESP."),
            std::string::npos)
      << long_help;
  // The options appear in declaration order.
  const char* order[] = {"--src-root <SRC_ROOT>",
                         "--device <DEVICE>",
                         "--filesystem",
                         "--with-static-configs",
                         "--write-uuid",
                         "--update-firmware",
                         "--component <COMPONENTS>",
                         "--auto",
                         "-v..."};
  // Each option must start after the one before it. find gives the first occurrence, which matters
  // for --with-static-configs: the help of --write-uuid mentions it too, but its own row comes
  // earlier and is the one found.
  std::size_t last = 0;
  for (const char* opt : order) {
    const auto at = short_help.find(opt);
    // Stops the test when an option is missing, because npos stored in last would make the
    // following comparisons fail for no reason of their own.
    ASSERT_NE(at, std::string::npos) << opt << "\n" << short_help;
    EXPECT_GT(at, last) << opt;
    last = at;
  }
  // The default shown comes from default_value in the declaration of src-root, not from its help
  // text.
  EXPECT_NE(short_help.find("Source root [default: /]"), std::string::npos) << short_help;
  EXPECT_NE(short_help.find("<DEST_ROOT>  Target root"), std::string::npos) << short_help;
}

// Guards the sharing of generate_def and install_def between the sets: an option added to just one
// of them would make the texts differ.
TEST(CommandLine, BackendVerbsTakeTheSameOptionsInBothSets) {
  for (const char* verb : {"install", "generate-update-metadata"}) {
    std::string through_backend = printed_help({"malvenctl", "backend", verb, "--help"});
    std::string direct = printed_help({"malvend", verb, "--help"});
    // Only the usage line (and the description the hidden verb lacks)
    // differ.
    auto options_part = [](const std::string& help) { return help.substr(help.find("\nArguments:")); };
    // Compares from the "Arguments:" heading on, which leaves out the parts that rightly differ.
    // If the heading were missing, find would give npos and substr would throw std::out_of_range,
    // which fails the test rather than comparing nothing.
    EXPECT_EQ(options_part(through_backend), options_part(direct)) << verb;
  }
}

// A bare program name prints the same text as -h, but on standard error and with status 2, so a
// caller can still see that no command ran.
TEST(CommandLine, EmptyCommandLinePrintsHelpAsUsageError) {
  const auto got = parse_multicall(std::vector<std::string>{"malvenctl"});
  // std::get throws if the line parsed as a command after all, and the test then fails here.
  const auto& exit = std::get<ParseExit>(got);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, printed_help({"malvenctl", "-h"}));
}

}  // namespace
}  // namespace malven::cli
