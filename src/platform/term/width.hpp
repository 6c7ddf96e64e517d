// Unicode display widths, grapheme clusters and the neutralising of control characters.
#pragma once

#include "platform/text/pytext.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace term {

// Columns one code point takes on its own: 0 for combining marks and zero-width characters,
// 2 for wide (East Asian, emoji presentation) characters, 1 otherwise.
int codepoint_width(char32_t cp);

struct Grapheme {
  std::size_t offset = 0;  // byte offset in the text
  std::size_t size = 0;    // bytes
  int codepoints = 0;
  int width = 0;  // display columns (a tab counts 0 here; callers expand tabs)
};

// The grapheme cluster that starts at byte `offset` of the text (which must be a cluster start).
// Its width is that of the whole cluster: an emoji presentation selector (U+FE0F) makes a
// narrow base two columns wide, as a regional-indicator pair is.
Grapheme grapheme_at(std::string_view utf8, std::size_t offset);

// Splits valid UTF-8 text into extended grapheme clusters (invalid bytes count as one cluster
// each, width 1).
std::vector<Grapheme> graphemes(std::string_view utf8);

// Display columns of the text, summed over its grapheme clusters.
int display_width(std::string_view utf8);

std::size_t codepoint_count(std::string_view utf8);
// Byte offset of the code point number `index` (clamped to the text's size).
std::size_t codepoint_offset(std::string_view utf8, std::size_t index);
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
using pytext::append_utf8;

// The form in which text reaches the screen: C0 controls (other than the ones kept), DEL and the
// C1 controls U+0080..U+009F become visible escapes such as "\x1b"; invalid UTF-8 bytes become
// U+FFFD. Nothing that leaves here can act as a terminal control sequence.
std::string sanitize(std::string_view utf8, bool keep_newline = true, bool keep_tab = true);
// True when the code point would be shown as an escape by `sanitize`.
bool is_control(char32_t cp);

}  // namespace term
