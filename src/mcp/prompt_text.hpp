#pragma once

// How text that a server or a project's settings file supplies is shown in a prompt or a status
// line: on one line, with every control character (newlines included) as a visible escape, so it
// can never add lines of its own; and how a command line is shown so that what runs is exactly
// what is read.

#include <string>
#include <string_view>
#include <vector>

namespace zembra::mcp {

// The text on one line: \n, \r and \t as those escapes, other C0 and C1 controls, DEL, format
// characters (general category Cf: bidi controls, zero-width characters) and the line and
// paragraph separators (U+2028, U+2029) as \xNN, \uNNNN or \UNNNNNNNN, a backslash doubled,
// invalid UTF-8 bytes as \xNN. Printable text stays as it is.
std::string one_line(std::string_view text);

// Whether the text holds a control character (C0, DEL or C1), a format character (Cf), a line or
// paragraph separator or invalid UTF-8: what one_line would escape, apart from the backslash.
bool has_control_characters(std::string_view text);

// One word in POSIX shell quoting: unchanged when it holds only safe characters, else in single
// quotes (a single quote as '\''); control characters escaped as in one_line so the word stays on
// one line.
std::string shell_word(std::string_view word);

// The command and its arguments as one shell-quoted line.
std::string shell_command_line(std::string_view command, const std::vector<std::string>& args);

}  // namespace zembra::mcp
