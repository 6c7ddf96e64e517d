/*
 * Checks display widths, grapheme clusters, the escaping of control characters and the code point
 * helpers on fixed UTF-8 strings; the tests share no state.
 */
#include "platform/term/width.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DisplayWidth, Table) {
  struct Case {
    const char* text;
    int width;
  };
  // Width belongs to a cluster, not to a code point: thumbs up and skin tone are each wide, yet
  // the pair counts 2, not 4. The last literal is split because the hex escape would otherwise
  // take the letter b as another digit.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},                      // é precomposed
      {"e\xcc\x81", 1},                     // e + combining acute
      {"\xe2\x80\xa2", 1},                  // • bullet
      {"\xe2\xa2\x8e", 1},                  // Braille U+288E
      {"\xe2\xa0\x80\xe2\xa3\xbf", 2},      // U+2800, U+28FF
      {"\xe4\xb8\xad\xe6\x96\x87", 4},      // 中文
      {"\xef\xbc\xa1", 2},                  // fullwidth A
      {"\xf0\x9f\xa4\x98", 2},              // 🤘 U+1F918
      {"\xf0\x9f\x91\x86", 2},              // 👆 U+1F446
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},  // thumbs up + skin tone: one cluster
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},  // ZWJ family
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},      // ❤ + VS16: emoji presentation
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},  // flag DE
      {"a\xe2\x80\x8b" "b", 2},             // zero-width space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term::display_width(c.text), c.width) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Graphemes, ClustersKeepCombiningMarksAndZwjSequencesTogether) {
  std::string s = "e\xcc\x81x\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9!";
  auto gs = term::graphemes(s);
  ASSERT_EQ(gs.size(), 4u);
  // Offset and size are in bytes, codepoints is not: man, joiner and woman are 3 code points in 4
  // + 3 + 4 = 11 bytes.
  EXPECT_EQ(gs[0].codepoints, 2);
  EXPECT_EQ(gs[0].width, 1);
  EXPECT_EQ(gs[1].size, 1u);
  EXPECT_EQ(gs[2].codepoints, 3);
  EXPECT_EQ(gs[2].width, 2);
  EXPECT_EQ(s.substr(gs[3].offset, gs[3].size), "!");
}

TEST(Sanitize, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"line\nnext\tcol", "line\nnext\tcol"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},        // OSC with BEL
      {"a\rb", "a\\x0db"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b" "2J", "\\x9b2J"},                         // C1 CSI as UTF-8
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},         // invalid UTF-8
      {"caf\xc3\xa9 \xf0\x9f\xa4\x98", "caf\xc3\xa9 \xf0\x9f\xa4\x98"},
  };
  for (const auto& c : cases) EXPECT_EQ(term::sanitize(c.in), c.out) << testing::PrintToString(c.in);
  // With both flags off, line feed and tab are escaped as well; by default they pass through, as
  // the second case shows.
  EXPECT_EQ(term::sanitize("a\nb\tc", false, false), "a\\x0ab\\x09c");
}

TEST(Utf8, CodepointHelpers) {
  std::string s = "a\xc3\xa9\xf0\x9f\xa4\x98z";
  EXPECT_EQ(term::codepoint_count(s), 4u);
  // Two code points in, the offset is 1 + 2 = 3 bytes; index 9 is past the 4 code points and gives
  // the string's size, 8.
  EXPECT_EQ(term::codepoint_offset(s, 2), 3u);
  EXPECT_EQ(term::codepoint_offset(s, 9), s.size());
  EXPECT_EQ(term::to_utf8(term::to_u32(s)), s);
}

}  // namespace
