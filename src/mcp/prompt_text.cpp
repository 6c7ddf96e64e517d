#include "mcp/prompt_text.hpp"

#include <algorithm>
#include <cstdio>

#include <utf8proc.h>

#include "platform/text/pytext.hpp"

namespace zembra::mcp {

namespace {

// Controls (C0, DEL, C1), format characters (bidi overrides and isolates, zero-width joiners and
// spaces, the BOM) and the line and paragraph separators: the first move the cursor or end lines,
// the others reorder, hide or drop text on screen, so a name could read as something else.
bool is_control_point(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
  if (cp == 0x2028 || cp == 0x2029) return true;
  return cp >= 0xA0 && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

// Walks the text by code point; `on_point` gets each valid one, `on_bad` each byte that starts no
// valid sequence.
template <class Point, class Bad>
void walk_utf8(std::string_view text, Point on_point, Bad on_bad) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = pytext::next_code_point(text, i);
    const std::size_t length = i - start;
    std::string_view piece = text.substr(start, length);
    if (cp == 0xFFFD && piece != "\xEF\xBF\xBD") {
      for (unsigned char c : piece) on_bad(c);
      continue;
    }
    on_point(cp, piece);
  }
}

void append_escape(std::string& out, char32_t cp) {
  char buf[12];
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (cp < 0x80)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp < 0x10000)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  out += buf;
}

void append_byte_escape(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

bool safe_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '@' || c == '+' || c == '%';
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk_utf8(
      text,
      [&](char32_t cp, std::string_view piece) {
        if (cp == '\\')
          out += "\\\\";
        else if (is_control_point(cp))
          append_escape(out, cp);
        else
          out += piece;
      },
      [&](unsigned char c) { append_byte_escape(out, c); });
  return out;
}

bool has_control_characters(std::string_view text) {
  bool found = false;
  walk_utf8(
      text, [&](char32_t cp, std::string_view) { found = found || is_control_point(cp); },
      [&](unsigned char) { found = true; });
  return found;
}

std::string shell_word(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe_shell_char)) return std::string(word);
  if (has_control_characters(word)) {
    // Bash's $'...' form keeps the escapes meaningful and the word on one line.
    std::string out = "$'";
    walk_utf8(
        word,
        [&](char32_t cp, std::string_view piece) {
          if (cp == '\\' || cp == '\'')
            out += "\\" + std::string(piece);
          else if (is_control_point(cp))
            append_escape(out, cp);
          else
            out += piece;
        },
        [&](unsigned char c) { append_byte_escape(out, c); });
    return out + "'";
  }
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_command_line(std::string_view command, const std::vector<std::string>& args) {
  std::string out = shell_word(command);
  for (const auto& a : args) out += " " + shell_word(a);
  return out;
}

}  // namespace zembra::mcp
