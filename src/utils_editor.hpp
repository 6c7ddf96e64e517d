#pragma once

// The shared utility operations that the input editor and command dispatch need beyond those of
// utils.hpp: the command-line parser, and the code-point text helpers the editor and the path
// completion work with (positions in the input box count characters, not bytes).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra {

struct ParsedCommand {
  std::string command;              // the first word, with its leading "/"
  std::vector<std::string> params;  // the words after it; a double-quoted parameter stays one item
};

// Splits a command line at whitespace. A double-quoted run ("two words") becomes one parameter
// without its quotes; an unterminated quote runs to the end of the line. Returns nullopt when the
// line holds no command, that is when its first word does not begin with "/".
std::optional<ParsedCommand> parse_command(std::string_view text);

namespace editor_text {

// UTF-8 <-> code points. Invalid bytes decode to U+FFFD so that a bad byte never throws.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::size_t length(std::string_view utf8);  // in code points

// Python's str.isspace(): also the separators U+001C..U+001F, U+0085 and the Unicode spaces.
bool is_space(char32_t c);
// Python's regex \w on text: a letter or digit of any script, or "_".
bool is_word(char32_t c);
// Simple per-character lower case.
char32_t lower(char32_t c);
std::u32string lower(std::u32string_view text);
std::string lower(std::string_view utf8);

// Leading and trailing is_space() characters removed (Python's str.strip()).
std::u32string strip(std::u32string_view text);
std::string strip(std::string_view utf8);

}  // namespace editor_text
}  // namespace zembra
