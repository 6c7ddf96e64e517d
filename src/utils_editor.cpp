/*
 * Converts text between UTF-8 and code points, and builds the character tests, lower-casing,
 * trimming and command-line splitting on that. The std::string overloads decode with to_u32, work
 * on whole characters and encode again with to_utf8, so no step can cut a multi-byte character in
 * half. Bad input becomes U+FFFD in either direction instead of raising an error, so invalid bytes
 * do not survive a round trip. The functions share no state and can be called in any order.
 */
#include "utils_editor.hpp"

#include <utf8proc.h>

namespace zembra {

std::optional<ParsedCommand> parse_command(std::string_view text) {
  std::u32string line = editor_text::to_u32(text);
  std::vector<std::u32string> words;
  std::u32string current;
  bool in_word = false;
  bool in_quotes = false;
  for (char32_t c : line) {
    if (in_quotes) {
      if (c == U'"') {
        // Closing a quote does not end the word: b"c d"e becomes the single parameter bc de.
        in_quotes = false;
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == U'"') {
      in_quotes = true;
      // Set even if nothing follows the quote, so "" yields an empty parameter, while repeated
      // spaces yield none.
      in_word = true;
    } else if (editor_text::is_space(c)) {
      if (in_word) words.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else {
      current.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(current));
  // The emptiness tests come first because front() needs an element. Quotes are already gone here,
  // so a quoted "/goal" still counts as a command.
  if (words.empty() || words.front().empty() || words.front().front() != U'/') return std::nullopt;

  ParsedCommand parsed;
  parsed.command = editor_text::to_utf8(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) parsed.params.push_back(editor_text::to_utf8(words[i]));
  return parsed;
}

namespace editor_text {

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  auto left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An error consumes exactly one byte, which keeps the loop moving: a, 0xFF, b decodes to three
    // code points.
    if (n <= 0) {
      out.push_back(U'\uFFFD');
      n = 1;
    } else {
      out.push_back(static_cast<char32_t>(cp));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8proc_uint8_t buf[4];
  for (char32_t c : text) {
    auto cp = static_cast<utf8proc_int32_t>(c);
    // A char32_t can hold surrogates or values above U+10FFFF; after this replacement four bytes
    // are enough for buf.
    if (!utf8proc_codepoint_valid(cp)) cp = 0xFFFD;
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t length(std::string_view utf8) { return to_u32(utf8).size(); }

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  // Combining marks are not among these categories, so a separate accent after a letter is no word
  // character.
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
  // Maps one code point to one, so positions in the result match those in the input; the UTF-8
  // byte length may still change.
  for (char32_t& c : out) c = lower(c);
  return out;
}

std::string lower(std::string_view utf8) { return to_utf8(lower(to_u32(utf8))); }

std::u32string strip(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

std::string strip(std::string_view utf8) { return to_utf8(strip(to_u32(utf8))); }

}  // namespace editor_text
}  // namespace zembra
