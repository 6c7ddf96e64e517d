/*
 * Converts text between UTF-8 and code points, and classifies, lower-cases and strips characters.
 * The UTF-8 overloads decode with to_u32, run the code-point version and encode the result with
 * to_utf8, so each rule lives in one place. No state is kept between calls.
 */
#include "common/utils_editor.hpp"

#include "platform/text/pytext.hpp"

#include <utf8proc.h>

namespace zembra {

namespace editor_text {

std::u32string to_u32(std::string_view utf8) { return pytext::to_u32(utf8); }

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8proc_uint8_t buf[4];
  for (char32_t c : text) {
    auto cp = static_cast<utf8proc_int32_t>(c);
    // Surrogates and values above U+10FFFF become U+FFFD (bytes EF BF BD), so the output stays
    // valid UTF-8 and n is at least 1.
    if (!utf8proc_codepoint_valid(cp)) cp = 0xFFFD;
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t length(std::string_view utf8) { return to_u32(utf8).size(); }

bool is_space(char32_t c) { return pytext::py_isspace(c); }

bool is_word(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  // Combining marks such as U+0301 fall to the default case and end a word.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::u32string lower(std::u32string_view text) {
  std::u32string out(text);
  // One code point maps to one code point, so the length and all positions stay the same.
  for (char32_t& c : out) c = lower(c);
  return out;
}

std::string lower(std::string_view utf8) { return to_utf8(lower(to_u32(utf8))); }

std::u32string strip(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // For text of spaces only, b has reached e and the result is empty.
  return std::u32string(text.substr(b, e - b));
}

std::string strip(std::string_view utf8) { return to_utf8(strip(to_u32(utf8))); }

}  // namespace editor_text
}  // namespace zembra
