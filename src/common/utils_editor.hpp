#pragma once

// The code-point text helpers the input editor and the path completion work with (positions in
// the input box count characters, not bytes).

#include <string>
#include <string_view>

namespace zembra {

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
