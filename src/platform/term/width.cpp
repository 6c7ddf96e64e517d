#include "platform/term/width.hpp"

#include "platform/pytext.hpp"

#include <utf8proc.h>

namespace term {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

using pytext::next_code_point;

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

}  // namespace

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

int codepoint_width(char32_t cp) {
  if (is_control(cp)) return 0;
  if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF) return 0;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return 0;  // variation selectors
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  if (w < 0) return 1;
  if (w > 2) return 2;
  return w;
}

std::vector<Grapheme> graphemes(std::string_view s) {
  std::vector<Grapheme> out;
  out.reserve(s.size());
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool have_prev = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    bool invalid = cp == kReplacement && !(i - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF);
    bool brk = true;
    if (have_prev && !invalid) {
      brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                             static_cast<utf8proc_int32_t>(cp), &state);
    }
    if (invalid) state = 0;
    if (brk || out.empty()) {
      Grapheme g;
      g.offset = start;
      g.size = i - start;
      g.codepoints = 1;
      g.width = invalid ? 1 : codepoint_width(cp);
      out.push_back(g);
    } else {
      Grapheme& g = out.back();
      g.size = i - g.offset;
      g.codepoints += 1;
      if (cp == 0xFE0F && g.width == 1) g.width = 2;  // emoji presentation selector
      if (is_regional_indicator(cp) && is_regional_indicator(prev)) g.width = 2;
      if (g.width == 0) g.width = codepoint_width(cp);
    }
    prev = cp;
    have_prev = !invalid;
  }
  return out;
}

int display_width(std::string_view utf8) {
  int w = 0;
  for (const auto& g : graphemes(utf8)) w += g.width;
  return w;
}

std::size_t codepoint_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::size_t codepoint_offset(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

std::u32string to_u32(std::string_view s) { return pytext::to_u32(s); }

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string sanitize(std::string_view s, bool keep_newline, bool keep_tab) {
  // Fast path: printable ASCII only.
  bool plain = true;
  for (unsigned char c : s) {
    if (c >= 0x7F || (c < 0x20 && !((c == '\n' && keep_newline) || (c == '\t' && keep_tab)))) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if ((cp == '\n' && keep_newline) || (cp == '\t' && keep_tab)) {
      out.push_back(static_cast<char>(cp));
    } else if (is_control(cp)) {
      out += "\\x";
      out.push_back(kHex[(cp >> 4) & 0xF]);
      out.push_back(kHex[cp & 0xF]);
    } else if (cp == kReplacement) {
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace term
