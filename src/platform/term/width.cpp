/*
 * Measures and rewrites text by Unicode code point. grapheme_at reads one cluster and settles its
 * width, graphemes repeats it from each cluster's end to the next, and display_width adds up the
 * widths. The code point count and offset work on raw bytes instead: they count lead bytes, eight
 * at a time and then singly, without decoding. sanitize decodes again and replaces control
 * characters by printable escapes. The functions share no mutable state.
 */
#include "platform/term/width.hpp"

#include "platform/text/pytext.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace term {

namespace {

// next_code_point also yields this value for bytes it cannot decode, so a result equal to it needs
// a second look at the source bytes.
constexpr char32_t kReplacement = 0xFFFD;

using pytext::next_code_point;

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

}  // namespace

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

int codepoint_width(char32_t cp) {
  if (is_control(cp)) return 0;
  // These are settled before the library is asked, so their width does not depend on its tables.
  if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF) return 0;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return 0;  // variation selectors
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  // The two tests keep the result within 0 to 2 whatever the library returns.
  if (w < 0) return 1;
  if (w > 2) return 2;
  return w;
}

Grapheme grapheme_at(std::string_view s, std::size_t offset) {
  Grapheme g;
  g.offset = offset;
  std::size_t i = offset;
  // At or past the end the cluster has size 0, so a caller that advances by size must test the
  // offset first, as graphemes does.
  if (i >= s.size()) return g;
  // Printable ASCII followed by ASCII (or the end) is a cluster of its own, one column wide.
  const auto c = static_cast<unsigned char>(s[i]);
  // The next byte matters because a non-ASCII one may begin a combining mark: e followed by CC 81
  // (U+0301) is one cluster of three bytes and has to take the long way.
  if (c >= 0x20 && c < 0x7F && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    g.size = 1;
    g.codepoints = 1;
    g.width = 1;
    return g;
  }
  char32_t first = next_code_point(s, i);
  g.codepoints = 1;
  // A U+FFFD that really stands in the text takes three bytes starting with EF; a replacement read
  // from anything else reports an invalid byte.
  bool invalid = first == kReplacement && !(i - offset == 3 && static_cast<unsigned char>(s[offset]) == 0xEF);
  if (invalid) {
    // An invalid byte stands alone, one column wide.
    g.size = i - offset;
    g.width = 1;
    return g;
  }
  int width = codepoint_width(first);
  // The library keeps its progress through multi-code-point rules here, such as the pairing of
  // regional indicators, so one variable has to serve the whole cluster.
  utf8proc_int32_t state = 0;
  char32_t prev = first;
  while (i < s.size()) {
    // Decoding moves a copy, so i still marks the cluster's end when this code point turns out to
    // belong to the next one.
    std::size_t j = i;
    char32_t cp = next_code_point(s, j);
    bool bad = cp == kReplacement && !(j - i == 3 && static_cast<unsigned char>(s[i]) == 0xEF);
    if (bad || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                                &state)) {
      break;
    }
    i = j;
    ++g.codepoints;
    if (cp == 0xFE0F && width == 1) width = 2;  // emoji presentation selector
    if (is_regional_indicator(cp) && is_regional_indicator(prev)) width = 2;
    // A cluster that begins with zero-width code points takes the width of the first later one
    // that has any. Widths are not summed, so further marks or joined emoji add no columns.
    if (width == 0) width = codepoint_width(cp);
    prev = cp;
  }
  g.size = i - offset;
  g.width = width;
  return g;
}

std::vector<Grapheme> graphemes(std::string_view s) {
  std::vector<Grapheme> out;
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(grapheme_at(s, i));
    // The end of one cluster is the start of the next, which meets grapheme_at's precondition.
    i += out.back().size;
  }
  return out;
}

int display_width(std::string_view utf8) {
  int w = 0;
  for (const auto& g : graphemes(utf8)) w += g.width;
  return w;
}

namespace {

// Lead bytes (anything but a continuation byte 10xxxxxx) among the eight bytes of a word.
inline int leads_in_word(std::uint64_t w) {
  // A continuation byte has bit 7 set and bit 6 clear.
  std::uint64_t cont = w & ~(w << 1) & 0x8080808080808080ULL;
  // The shift brings bit 6 of each byte under its own bit 7; what spills into the neighbouring
  // byte lands in bit 0 and is masked off. So each continuation byte leaves exactly one bit: for
  // C3 A9, only A9 does. Byte order does not affect the count.
  return 8 - __builtin_popcountll(cont);
}

}  // namespace

std::size_t codepoint_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copying avoids an unaligned read, as the text may start at any address.
    std::memcpy(&w, s.data() + i, 8);
    n += static_cast<std::size_t>(leads_in_word(w));
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::size_t codepoint_offset(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  std::size_t i = 0;
  // Whole words while the code point sought lies beyond them.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::size_t k = static_cast<std::size_t>(leads_in_word(w));
    // The word holding the sought lead is left to the byte loop. With index 8 in ASCII text, the
    // first word gives 0 + 8, not above 8, and is skipped; the search goes on at byte 8.
    if (n + k > index) break;
    n += k;
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Here n is the number of code points that start before i, so equality means this lead is
      // the one sought.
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
    // Bytes from 0x7F up leave the fast path together: DEL needs an escape, and the rest need
    // decoding to tell C1 controls and invalid bytes from ordinary text.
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
    // This test has to precede is_control, which is true for newline and tab as well.
    if ((cp == '\n' && keep_newline) || (cp == '\t' && keep_tab)) {
      out.push_back(static_cast<char>(cp));
    } else if (is_control(cp)) {
      out += "\\x";
      // Two digits are enough because is_control accepts nothing above 0x9F: U+009B gives 9 and b.
      out.push_back(kHex[(cp >> 4) & 0xF]);
      out.push_back(kHex[cp & 0xF]);
    } else if (cp == kReplacement) {
      // The replacement is written out rather than the source bytes, which may be invalid. A
      // genuine U+FFFD comes out unchanged.
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace term
