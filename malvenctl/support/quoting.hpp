// Quoted debug forms of texts, paths and command lines, as they appear in
// messages: "Opening \"/boot/efi\"" and the like.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace malven {

// The text between double quotes. A double quote and a backslash get a
// backslash in front; tab, line feed, carriage return and NUL are written
// \t \n \r \0; other control characters (U+0000-U+001F, U+007F-U+009F) as
// \u{hex}. Bytes that are not part of valid UTF-8 (paths may hold any
// bytes) are written \xHH. Everything else, non-ASCII text included, is
// copied as it is.
std::string quote(std::string_view text);

// A text from outside (a file, the environment, the command line, an
// outside tool) made safe for a terminal: control characters escaped as in
// quote(), and only they (with bytes that are not UTF-8); backslashes and
// double quotes stay as they are. For texts shown as they are, where no
// quoted form is asked for:
//   escape_for_terminal("a\\b \x1b[2J") == "a\\b \\u{1b}[2J"
std::string escape_for_terminal(std::string_view text);

// The same, keeping line feeds: for a message whose lines are its own (an
// error chain carrying a tool's standard error).
std::string escape_for_terminal_keeping_lines(std::string_view text);

// A tool's output shown line by line: escaped as escape_for_terminal
// keeping the line feeds between its lines, except where the tool repeats
// a text of `echoed` (an argument it was given, such as a file name that
// holds a line feed): such a text is escaped whole, line feeds included,
// so that it cannot start a line of its own. A text cut at the start (an
// output's tail that begins inside it) counts as well.
//   escape_tool_output("error: a\nb\nnext\n", {"a\nb"}) == "error: a\\nb\nnext\n"
std::string escape_tool_output(std::string_view text, std::span<const std::string> echoed);

// The debug form of a command line: the program and each argument in
// their quoted form, separated by one blank.
//   quote_command("lsblk", {"-J", "/dev/sda"}) == "\"lsblk\" \"-J\" \"/dev/sda\""
std::string quote_command(std::string_view program, std::span<const std::string> args);

}  // namespace malven
