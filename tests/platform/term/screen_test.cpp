/*
 * Checks the terminal drawing layer without a terminal, by comparing strings and cells in memory.
 * A test builds one or two grids, writes text into them through a canvas, and then either reads
 * the cells back or asks render_diff for the bytes that turn the first grid into the second. Those
 * bytes are searched for fragments such as cursor moves, colour codes and hyperlink sequences, so
 * unrelated output may vary. Colour and style parsing is checked directly. Grids are local to
 * their test, so the tests share no state and run in any order.
 */
#include "platform/term/screen.hpp"

#include <gtest/gtest.h>

#include "platform/term/style.hpp"

namespace {

using term::Canvas;
using term::Color;
using term::ColorMode;
using term::Grid;
using term::render_diff;

TEST(RenderDiff, NothingChangedWritesNothing) {
  Grid a(20, 5);
  Canvas(a, {0, 0, 20, 5}, Color::rgb(255, 255, 255), Color::rgb(0x2f, 0x2f, 0x2f)).put(0, 0, "hello");
  Grid b = a;
  EXPECT_EQ(render_diff(a, b, ColorMode::TrueColor), "");
}

TEST(RenderDiff, WritesOnlyTheChangedCells) {
  Grid a(20, 5);
  Canvas(a, {0, 0, 20, 5}, Color{}, Color{}).put(0, 2, "hello world");
  // The copy must be independent: writing to b below has to leave a as the old picture, or there
  // would be no difference to render.
  Grid b = a;
  Canvas(b, {0, 0, 20, 5}, Color{}, Color{}).put(6, 2, "there");
  std::string out = render_diff(a, b, ColorMode::TrueColor);
  // Cursor addresses are row;column counted from 1, so the cell at x 6, y 2 becomes 3;7. "there"
  // differs from "world" in all five letters, which keeps the changed cells in one unbroken run.
  EXPECT_NE(out.find("\x1b[3;7H"), std::string::npos) << out;
  EXPECT_NE(out.find("there"), std::string::npos);
  EXPECT_EQ(out.find("hello"), std::string::npos);
}

TEST(RenderDiff, FullRepaintAndSizeChangeWriteEverything) {
  Grid a(4, 2);
  Grid b(4, 2);
  Canvas(b, {0, 0, 4, 2}, Color{}, Color{}).put(0, 0, "ab");
  // Both arguments are the same grid, so without the final flag the result would be empty; the
  // flag forces the repaint.
  EXPECT_NE(render_diff(b, b, ColorMode::TrueColor, true).find("ab"), std::string::npos);
  // Both grids are blank here, so the size alone has to cause output.
  Grid c(5, 2);
  EXPECT_FALSE(render_diff(a, c, ColorMode::TrueColor).empty());
}

TEST(RenderDiff, ColoursIn24BitAndThe256Fallback) {
  Grid a(4, 1), b(4, 1);
  Canvas(b, {0, 0, 4, 1}, Color::rgb(0xff, 0xff, 0xff), Color::rgb(0x2f, 0x2f, 0x2f)).put(0, 0, "x");
  std::string tc = render_diff(a, b, ColorMode::TrueColor);
  EXPECT_NE(tc.find("38;2;255;255;255"), std::string::npos) << tc;
  EXPECT_NE(tc.find("48;2;47;47;47"), std::string::npos) << tc;
  std::string c256 = render_diff(a, b, ColorMode::Color256);
  EXPECT_EQ(c256.find("38;2;"), std::string::npos) << c256;
  // In the 256-colour palette white is the last entry of the colour cube, 16 + 36*5 + 6*5 + 5 =
  // 231. Grey 47 falls to the ramp starting at 232, whose step 4 has the level 8 + 10*4 = 48,
  // giving 236.
  EXPECT_NE(c256.find("38;5;231"), std::string::npos) << c256;
  EXPECT_NE(c256.find("48;5;236"), std::string::npos) << c256;
}

TEST(RenderDiff, WideClustersAreDrawnOverBlankedCellsAndTheCursorPlacedAfter) {
  // Terminals disagree on the width of an emoji with its presentation selector: whatever they
  // draw, no stale half stays behind and the text after it is not shifted.
  Grid a(10, 1), b(10, 1);
  Canvas(a, {0, 0, 10, 1}, Color{}, Color{}).put(0, 0, "abc");
  Canvas(b, {0, 0, 10, 1}, Color{}, Color{}).put(0, 0, "\xe2\x9d\xa4\xef\xb8\x8f" "x");
  const std::string out = render_diff(a, b, ColorMode::TrueColor);
  // Two spaces first clear both cells of the cluster, the cursor returns to column 1 for the
  // emoji, and an explicit move to column 3 puts x in place however far the terminal advanced.
  EXPECT_NE(out.find("  \x1b[1;1H\xe2\x9d\xa4\xef\xb8\x8f\x1b[1;3Hx"), std::string::npos) << out;
  // A plain wide character keeps the short form.
  Grid c(10, 1);
  Canvas(c, {0, 0, 10, 1}, Color{}, Color{}).put(0, 0, "\xe4\xb8\xadx");
  const std::string plain = render_diff(Grid(10, 1), c, ColorMode::TrueColor);
  EXPECT_NE(plain.find("\xe4\xb8\xadx"), std::string::npos) << plain;
}

TEST(RenderDiff, LinkStylesBecomeHyperlinks) {
  Grid a(30, 2), b(30, 2);
  Canvas canvas(b, {0, 0, 30, 2}, Color{}, Color{});
  // put returns the column after the text it wrote, so the pieces chain: "go " ends at 3, and the
  // 15-character address ends at 18.
  int x = canvas.put(0, 0, "go ");
  x = canvas.put(x, 0, "http://Host:8/A", term::Style::parse("blue link http://Host:8/A"));
  canvas.put(x, 0, " now");
  const std::string out = render_diff(a, b, ColorMode::TrueColor);
  // A hyperlink opens with its address and closes with the same sequence holding an empty address.
  const std::string open = "\x1b]8;;http://Host:8/A\x1b\\", close = "\x1b]8;;\x1b\\";
  auto at = out.find(open);
  ASSERT_NE(at, std::string::npos) << out;
  auto end = out.find(close, at + open.size());
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_NE(out.substr(at, end - at).find("http://Host:8/A"), std::string::npos);
  EXPECT_EQ(out.substr(end).find(" now"), std::string::npos) << "the link closes before the plain text";
  EXPECT_EQ(out.find(open, end), std::string::npos);

  // An address that could break out of the escape sequence is no link at all.
  EXPECT_EQ(term::Style::parse("blue link http://x/\x1b]0;evil").link, "");
  EXPECT_EQ(term::Style::parse("blue link").link, "");
  // Nothing changed, nothing written; the plain look writes no hyperlink sequences.
  EXPECT_EQ(render_diff(b, b, ColorMode::TrueColor), "");
  Grid plain(10, 1);
  Canvas(plain, {0, 0, 10, 1}, Color{}, Color{}).put(0, 0, "text");
  // The sizes differ (30x2 against 10x1), so the blank 10x1 grid is the one compared, and this
  // stays a plain cell diff.
  EXPECT_EQ(render_diff(a.size() == plain.size() ? a : Grid(10, 1), plain, ColorMode::TrueColor).find("\x1b]8"),
            std::string::npos);
}

TEST(Canvas, ControlCharactersNeverReachTheGrid) {
  Grid g(30, 1);
  Canvas(g, {0, 0, 30, 1}, Color{}, Color{}).put(0, 0, "a\x1b[2Jb\x9b");
  // ESC is stored as the four visible characters \x1b, and the lone byte 0x9b, which is not valid
  // UTF-8, as the replacement character U+FFFD. The unused cells to the right do not appear in the
  // row text.
  EXPECT_EQ(g.row_text(0), "a\\x1b[2Jb\xef\xbf\xbd");
  std::string out = render_diff(Grid(30, 1), g, ColorMode::TrueColor);
  // The only ESC bytes are the renderer's own cursor moves and SGR codes.
  for (std::size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    EXPECT_EQ(out[i + 1], '[');
  }
  // The loop above would accept this sequence, as it also starts with ESC and a bracket, so it
  // needs its own check.
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
}

TEST(Canvas, WideCharactersTakeTwoCellsAndAreClippedWhole) {
  Grid g(5, 1);
  Canvas c(g, {0, 0, 5, 1}, Color{}, Color{});
  int end = c.put(0, 0, "\xe4\xb8\xad\xe6\x96\x87x");
  EXPECT_EQ(end, 5);
  EXPECT_EQ(g.at(0, 0).text, "\xe4\xb8\xad");
  // The right half of a wide character holds empty text, so joining the cells of a row yields the
  // character once.
  EXPECT_EQ(g.at(1, 0).text, "");
  EXPECT_EQ(g.row_text(0), "\xe4\xb8\xad\xe6\x96\x87x");
  Grid h(3, 1);
  // The letter and the first wide character fill the 3 columns (1 + 2); the second has no room and
  // is dropped.
  Canvas(h, {0, 0, 3, 1}, Color{}, Color{}).put(0, 0, "a\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(h.row_text(0), "a\xe4\xb8\xad");
  // Overwriting half of a wide character blanks the other half.
  Canvas(g, {0, 0, 5, 1}, Color{}, Color{}).put(1, 0, "y");
  EXPECT_EQ(g.at(0, 0).text, " ");
  EXPECT_EQ(g.at(1, 0).text, "y");
}

TEST(Style, ParseNamesAndBlend) {
  auto s = term::Style::parse("bold red");
  EXPECT_TRUE(s.bold);
  EXPECT_EQ(s.fg, Color::indexed(1));
  EXPECT_EQ(term::Style::parse("default"), term::Style{});
  auto bg = term::Style::parse("#ffffff on #2f2f2f");
  EXPECT_EQ(bg.fg, Color::rgb(255, 255, 255));
  EXPECT_EQ(bg.bg, Color::rgb(0x2f, 0x2f, 0x2f));
  EXPECT_FALSE(Color::parse("#12345").has_value());
  // The short form doubles each digit, so a becomes aa; the five-digit form above fits neither
  // length and gives no value.
  EXPECT_EQ(Color::parse("#abc"), Color::rgb(0xaa, 0xbb, 0xcc));
  // Half opacity mixes the text colour halfway toward the background.
  EXPECT_EQ(term::blend(Color::rgb(255, 255, 255), Color::rgb(0x40, 0x40, 0x40), 0.5), Color::rgb(160, 160, 160));
  // The factor is the weight of the first colour, so 1.0 returns it unchanged. At 0.5 above, (255
  // + 64) / 2 = 159.5 is rounded up to 160.
  EXPECT_EQ(term::blend(Color::rgb(1, 2, 3), Color::rgb(9, 9, 9), 1.0), Color::rgb(1, 2, 3));
}

}  // namespace

namespace {

TEST(RenderDiff, LinkedTextIsWrappedInOneHyperlink) {
  const term::Style linked = term::Style::parse("blue link https://Docs.example.test/README.html");
  EXPECT_EQ(linked.link, "https://Docs.example.test/README.html") << "the address keeps its case";
  EXPECT_EQ(linked.fg, Color::indexed(4));

  Grid a(40, 2), b(40, 2);
  Canvas canvas(b, {0, 0, 40, 2}, Color{}, Color{});
  int x = canvas.put(0, 0, "see ");
  // The space inside the linked text carries the link style too, so it counts as changed and the
  // run stays whole.
  canvas.put(x, 0, "the docs", linked);
  canvas.put(0, 1, "plain");
  const std::string out = render_diff(a, b, ColorMode::TrueColor);
  const std::string open = "\x1b]8;;https://Docs.example.test/README.html\x1b\\";
  const std::string close = "\x1b]8;;\x1b\\";
  const auto at = out.find(open);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(open, at + 1), std::string::npos) << "one link for the whole run";
  EXPECT_LT(out.find("see"), at);
  const auto docs = out.find("the docs");
  const auto closed = out.find(close, at + open.size());
  EXPECT_TRUE(at < docs && docs < closed && closed < out.find("plain")) << out;
  // A screen with no link never opens one; an unchanged link is not written again.
  EXPECT_EQ(render_diff(a, a, ColorMode::TrueColor, true).find("\x1b]8"), std::string::npos);
  EXPECT_EQ(render_diff(b, b, ColorMode::TrueColor), "");
}

TEST(RenderDiff, ALinkAddressCannotCarryControlBytes) {
  // The address is set directly, bypassing Style::parse and its check, so drawing and rendering
  // must refuse control bytes by themselves. The link has to vanish entirely: its embedded
  // terminators would otherwise end the hyperlink early and let the rest act as commands.
  term::Style style;
  style.link = "https://x.test/\x1b]52;c;AAAA\x07\x1b\\next";
  Grid a(10, 1), b(10, 1);
  Canvas(b, {0, 0, 10, 1}, Color{}, Color{}).put(0, 0, "x", style);
  const std::string out = render_diff(a, b, ColorMode::TrueColor);
  EXPECT_EQ(out.find("\x1b]8"), std::string::npos) << "no link at all: " << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
}

}  // namespace
