/*
 * Checks how text is wrapped into rows, how a scrolling log shows those rows, and how markdown
 * becomes styled lines. Text is split into StyledLines, each line is wrapped to the width, and the
 * log shows a window of the resulting rows, which the tests read back from a headless screen. The
 * log follows its end until it is scrolled up, then holds its place until it is back at the end.
 * After a direct write or scroll call a test must draw before it reads the screen.
 */
#include "platform/term/log_view.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "platform/term/app.hpp"
#include "platform/term/headless.hpp"
#include "platform/term/markdown.hpp"
#include "support/term_support.hpp"

namespace {

using term::LogView;
using term::StyledLine;
using term_support::run_co;

// Joins each row's spans behind its indent, which wrap_line reports as a number and not as spaces
// in the text.
std::vector<std::string> wrap_text(const std::string& text, int width, int hang = 0) {
  StyledLine line;
  line.spans.push_back({text, {}});
  line.hang = hang;
  std::vector<std::string> out;
  for (const auto& row : term::wrap_line(line, width)) {
    std::string s(static_cast<std::size_t>(row.indent), ' ');
    for (const auto& span : row.spans) s += span.text;
    out.push_back(s);
  }
  // Each wrap case also checks that wrapped_height gives the same count as the rows really made.
  EXPECT_EQ(static_cast<int>(out.size()), term::wrapped_height(line, width)) << text;
  return out;
}

TEST(WrapLine, WordWrapByDisplayWidth) {
  using V = std::vector<std::string>;
  // An empty line still takes one row, so blank lines stay visible.
  EXPECT_EQ(wrap_text("", 10), V{""});
  EXPECT_EQ(wrap_text("short", 10), V{"short"});
  EXPECT_EQ(wrap_text("hello world foo", 11), (V{"hello world", "foo"}));
  // "hello world" fills 11 columns exactly and stays whole above; at 8 neither it nor "world foo"
  // (9) fits, so each word gets its own row.
  EXPECT_EQ(wrap_text("hello world foo", 8), (V{"hello", "world", "foo"}));
  // A word wider than the row is cut by grapheme.
  EXPECT_EQ(wrap_text("abcdefghij", 4), (V{"abcd", "efgh", "ij"}));
  // Spaces at a break are swallowed; leading indentation is kept.
  EXPECT_EQ(wrap_text("  aa    bb", 5), (V{"  aa", "bb"}));
  // Wide characters count two columns and are never split.
  EXPECT_EQ(wrap_text("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 5), (V{"\xe4\xb8\xad\xe6\x96\x87", "\xe5\xad\x97"}));
  // The emoji takes two columns, so with " ok" it fills the five exactly.
  EXPECT_EQ(wrap_text("\xf0\x9f\xa4\x98 ok \xf0\x9f\x91\x86", 5), (V{"\xf0\x9f\xa4\x98 ok", "\xf0\x9f\x91\x86"}));
  // Continuation rows hang under the text of a list item.
  EXPECT_EQ(wrap_text("- one two three", 9, 2), (V{"- one two", "  three"}));
}

TEST(WrapLine, SpansKeepTheirStylesAcrossRows) {
  StyledLine line;
  line.spans.push_back({"red words ", term::Style::parse("red")});
  line.spans.push_back({"blue words", term::Style::parse("blue")});
  // "red words " takes 10 columns and "blue" the other 4, so the break falls inside the second
  // span. Its style must go with both halves, and the space at the break is dropped.
  auto rows = term::wrap_line(line, 14);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].spans.size(), 2u);
  EXPECT_EQ(rows[0].spans[0].text, "red words ");
  EXPECT_EQ(rows[0].spans[1].text, "blue");
  EXPECT_EQ(rows[0].spans[1].style.fg, term::Color::indexed(4));
  EXPECT_EQ(rows[1].spans[0].text, "words");
  EXPECT_EQ(rows[1].spans[0].style.fg, term::Color::indexed(4));
}

TEST(ToLines, SplitsNeutralisesAndExpandsTabs) {
  auto lines = term::to_lines(term::Text("a\tb\nc\x1b[31m"));
  ASSERT_EQ(lines.size(), 2u);
  // The tab runs to column 8, so after "a" it becomes seven spaces.
  EXPECT_EQ(lines[0].spans[0].text, "a       b");
  // The ESC byte turns into four visible characters, so the colour code is shown and not obeyed.
  EXPECT_EQ(lines[1].spans[0].text, "c\\x1b[31m");
}

class LogApp : public term::App {
 public:
  using term::App::App;
  LogView* log = nullptr;
  void compose(term::Widget& screen) override {
    log = &screen.mount_as(std::make_unique<LogView>("output-area"));
    // Makes the log the target of scrolling, since nothing in this application takes the focus.
    set_scroll_target(log);
  }
};

class LogViewTest : public testing::Test {
 protected:
  asio::io_context io;
  LogApp app{io.get_executor()};
  term::Headless screen{app, 20, 5};

  void SetUp() override {
    run_co(io, [&] { return screen.start(); });
  }
  // Both ends are included, and the screen is drawn once after the last write.
  void write_numbered(int from, int to) {
    for (int i = from; i <= to; ++i) app.log->write("line " + std::to_string(i));
    screen.draw();
  }
};

TEST_F(LogViewTest, FollowsTheEndAndKeepsScrollbackWhenScrolledUp) {
  write_numbered(1, 20);
  EXPECT_EQ(screen.row(0), "line 16");
  EXPECT_EQ(screen.row(4), "line 20");
  EXPECT_TRUE(app.log->at_end());

  run_co(io, [&] { return screen.press("pageup"); });
  EXPECT_EQ(screen.row(0), "line 11");
  EXPECT_FALSE(app.log->at_end());

  // New output does not move a view that the user scrolled up.
  write_numbered(21, 22);
  EXPECT_EQ(screen.row(0), "line 11");

  // Back at the end the view follows again.
  run_co(io, [&] { return screen.press("pagedown"); });
  run_co(io, [&] { return screen.press("pagedown"); });
  EXPECT_TRUE(app.log->at_end());
  EXPECT_EQ(screen.row(4), "line 22");
  write_numbered(23, 23);
  EXPECT_EQ(screen.row(4), "line 23");
}

TEST_F(LogViewTest, MouseWheelScrolls) {
  write_numbered(1, 20);
  run_co(io, [&] { return screen.feed("\x1b[<64;2;2M"); });
  // One wheel step is three rows, from 16 to 13. The two steps down would be six, but the view
  // stops at the end after three.
  EXPECT_EQ(screen.row(0), "line 13");
  run_co(io, [&] { return screen.feed("\x1b[<65;2;2M\x1b[<65;2;2M"); });
  EXPECT_TRUE(app.log->at_end());
  EXPECT_EQ(screen.row(4), "line 20");
}

TEST_F(LogViewTest, ScrollHomeAndScrollEnd) {
  write_numbered(1, 20);
  app.log->scroll_home();
  screen.draw();
  EXPECT_EQ(screen.row(0), "line 1");
  app.log->scroll_up(5);  // already at the top
  screen.draw();
  EXPECT_EQ(screen.row(0), "line 1");
  app.log->scroll_end();
  screen.draw();
  EXPECT_EQ(screen.row(4), "line 20");
}

TEST_F(LogViewTest, ShortContentStartsAtTheTopAndClearEmpties) {
  app.log->write("only");
  screen.draw();
  EXPECT_EQ(screen.row(0), "only");
  app.log->page_up();
  // Content shorter than the view has nowhere to scroll, so it still counts as being at the end.
  EXPECT_TRUE(app.log->at_end());
  app.log->clear();
  screen.draw();
  EXPECT_EQ(screen.text(), "");
  EXPECT_EQ(app.log->item_count(), 0u);
}

TEST_F(LogViewTest, WrappedItemsScrollByRowsAndRewrapOnResize) {
  app.log->write("aaaa bbbb cccc dddd eeee ffff gggg");  // 4 rows at width 10
  write_numbered(1, 3);
  run_co(io, [&] { return screen.resize(10, 5); });
  // Seven rows: the item's four and three lines; the last five are in view.
  EXPECT_EQ(screen.row(0), "eeee ffff");
  EXPECT_EQ(screen.row(2), "line 1");
  // Moves by one row inside the wrapped item, not by a whole item.
  app.log->scroll_up(1);
  screen.draw();
  EXPECT_EQ(screen.row(0), "cccc dddd");
  // At width 40 the 34-column item takes one row. With the three lines that makes four rows, fewer
  // than the view has, so everything shows from the top.
  run_co(io, [&] { return screen.resize(40, 5); });
  EXPECT_EQ(screen.row(0), "aaaa bbbb cccc dddd eeee ffff gggg");
}

// One item of many lines, some of them wrapping: the view lands on the right row wherever it is
// scrolled within the item, and again after a resize changes how lines wrap.
TEST_F(LogViewTest, OneItemOfManyLinesScrollsByRows) {
  std::string text;
  std::vector<std::string> rows;  // the rows at width 20
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    // Such a line is 21 to 23 columns wide up to "cccc", whether its number has one digit or
    // three, so it breaks after "bbbb" each time.
    if (i % 7 == 3) {
      text += "wide " + n + " aaaa bbbb cccc dddd\n";  // two rows at width 20
      rows.push_back("wide " + n + " aaaa bbbb");
      rows.push_back("cccc dddd");
    } else {
      text += "l" + n + "\n";
      rows.push_back("l" + n);
    }
  }
  // No newline follows, so the item does not end in an empty row. With 43 wrapping lines among the
  // 300, this makes 344 rows.
  text += "end";
  rows.push_back("end");
  app.log->write(text);
  screen.draw();
  const int total = static_cast<int>(rows.size());
  for (int r = 0; r < 5; ++r) EXPECT_EQ(screen.row(r), rows[static_cast<std::size_t>(total - 5 + r)]);

  // Up by rows into the middle of the item, one step at a time and in larger jumps.
  int top = total - 5;
  // The steps add up to 347 but there are only 339 rows above the last page, so the final jump
  // also checks the stop at the top.
  for (int step : {1, 1, 3, 37, 100, 5, 200}) {
    app.log->scroll_up(step);
    screen.draw();
    // Repeats the log's own limit, so the expected top stays right after the step that overshoots.
    top = std::max(0, top - step);
    for (int r = 0; r < 5; ++r)
      EXPECT_EQ(screen.row(r), rows[static_cast<std::size_t>(top + r)]) << "top row " << top << ", row " << r;
  }
  app.log->scroll_down(2);
  screen.draw();
  EXPECT_EQ(screen.row(0), rows[static_cast<std::size_t>(top + 2)]);

  // Wider: no line wraps, and the item keeps its place at the top.
  run_co(io, [&] { return screen.resize(60, 5); });
  app.log->scroll_end();
  screen.draw();
  EXPECT_EQ(screen.row(4), "end");
  EXPECT_EQ(screen.row(3), "l299");
  // At width 60 the item has 301 rows and the last page starts at l296; seven up is l289, just
  // before a line that used to wrap.
  app.log->scroll_up(7);
  screen.draw();
  EXPECT_EQ(screen.row(0), "l289");
  EXPECT_EQ(screen.row(1), "wide 290 aaaa bbbb cccc dddd");
}

// A line long enough that its rows are kept per width: what is drawn must be what a fresh wrap
// gives, at every scroll position, after the width changes (also back to one seen before) and
// after more output is appended.
TEST_F(LogViewTest, ALongLineKeepsItsRowsRightAcrossResizesAndAppends) {
  term::Text long_line;
  std::string plain;
  for (int i = 0; i < 400; ++i) {
    // Mixes in a two-byte letter, a zero-width space and changing styles, so byte offsets, columns
    // and span borders do not line up. A mistake in turning one into another would then show.
    std::string word = (i % 5 == 0 ? "w\xc3\xa9rd" : "word") + std::to_string(i) + (i % 37 == 0 ? "\xe2\x80\x8b" : "") + " ";
    long_line.append(word, i % 3 == 0 ? "green" : "default");
    plain += word;
  }
  // The text comes to about 3200 bytes. If the loop were shortened too far, the test would stop
  // here and not pass on a line too short for its purpose.
  ASSERT_GT(plain.size(), 2048u);
  app.log->write(long_line);
  auto expected_rows = [&](int width) {
    // The text has no newline, so it makes just one line. Wrapping it afresh gives rows that owe
    // nothing to what the log has kept.
    StyledLine line = term::to_lines(long_line).front();
    std::vector<std::string> rows;
    for (const auto& row : term::wrap_line(line, width)) {
      std::string r(static_cast<std::size_t>(row.indent), ' ');
      for (const auto& span : row.spans) r += span.text;
      while (!r.empty() && r.back() == ' ') r.pop_back();
      rows.push_back(r);
    }
    return rows;
  };
  // The screen must already have this width, and the "after" lines must already be written,
  // numbered from 0. Each call leaves the log at its end.
  auto check_all_positions = [&](int width, int appended) {
    const std::vector<std::string> rows = expected_rows(width);
    const int total = static_cast<int>(rows.size()) + appended;
    app.log->scroll_home();
    for (int top = 0; top + 5 <= total; top += 7) {
      screen.draw();
      for (int r = 0; r < 5; ++r) {
        const int at = top + r;
        // Rows past the long line are the appended ones: if it has n rows, row n + 1 must read
        // "after 1".
        const std::string want =
            at < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(at)] : "after " + std::to_string(at - static_cast<int>(rows.size()));
        // A failed ASSERT leaves only this lambda, so the test goes on with the next width.
        ASSERT_EQ(screen.row(r), want) << "width " << width << ", top " << top << ", row " << r;
      }
      // The step must equal the loop's, or top would no longer name the row shown first.
      app.log->scroll_down(7);
      // Near the end the log moves less than seven rows, so top would no longer match the view.
      if (app.log->at_end()) break;
    }
    app.log->scroll_end();
    screen.draw();
    if (appended == 0) EXPECT_EQ(screen.row(4), rows.back()) << "width " << width;
  };
  check_all_positions(20, 0);
  run_co(io, [&] { return screen.resize(13, 5); });
  check_all_positions(13, 0);
  // Appends while scrolled into the line leave its rows as they were.
  app.log->scroll_home();
  // Three rows down is not the end, so the writes that follow must not move the view.
  app.log->scroll_down(3);
  screen.draw();
  const std::string before = screen.row(0);
  for (int i = 0; i < 3; ++i) app.log->write("after " + std::to_string(i));
  screen.draw();
  EXPECT_EQ(screen.row(0), before);
  check_all_positions(13, 3);
  // Goes back to a width seen before the appends, where rows kept from then must still be right.
  run_co(io, [&] { return screen.resize(20, 5); });
  check_all_positions(20, 3);
}

TEST_F(LogViewTest, StyledTextKeepsColoursPerCell) {
  term::Text t;
  t.append("ok ", "green").append("bad", "bold red");
  app.log->write(t);
  screen.draw();
  EXPECT_EQ(screen.row(0), "ok bad");
  EXPECT_EQ(screen.cell(0, 0).fg, term::Color::indexed(2));
  // "ok " takes columns 0 to 2, so the second piece starts at column 3. Its bold must not spread
  // back to the first.
  EXPECT_EQ(screen.cell(3, 0).fg, term::Color::indexed(1));
  EXPECT_TRUE(screen.cell(3, 0).bold);
  EXPECT_FALSE(screen.cell(0, 0).bold);
}

// Keeps only the text of each line, unwrapped; styles and hanging indents have a test of their
// own.
std::vector<std::string> md_lines(std::string_view md) {
  std::vector<std::string> out;
  for (const auto& l : term::render_markdown(md)) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    out.push_back(s);
  }
  return out;
}

TEST(Markdown, BlocksBecomeStyledLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(md_lines("# Title\n\nSome *text* here."), (V{"Title", "", "Some text here."}));
  EXPECT_EQ(md_lines("- one\n- two\n  - nested"), (V{"• one", "• two", "  ◦ nested"}));
  EXPECT_EQ(md_lines("3. c\n4. d"), (V{"3. c", "4. d"}));
  // Blank lines between items in the source are kept, while the tight list above has none.
  EXPECT_EQ(md_lines("- one\n\n- two\n\nafter"), (V{"• one", "", "• two", "", "after"}));
  EXPECT_EQ(md_lines("| a | b |\n|---|---|\n| 1 | 2 |"), (V{"a │ b", "1 │ 2"}));
  EXPECT_EQ(md_lines("```\nx = 1\n\ny = 2\n```"), (V{"x = 1", "", "y = 2"}));
  // Quoted lines that follow each other form one paragraph and share a single bar.
  EXPECT_EQ(md_lines("> quoted\n> more"), (V{"▌ quoted more"}));
  EXPECT_EQ(md_lines("[docs](https://example.com/d)"), (V{"docs (https://example.com/d)"}));
  // When a link's text is its address, it is shown once and not repeated in brackets.
  EXPECT_EQ(md_lines("<https://example.com>"), (V{"https://example.com"}));
  EXPECT_EQ(md_lines("a &amp; b"), (V{"a & b"}));
  EXPECT_EQ(md_lines("line one  \nline two"), (V{"line one", "line two"}));
  EXPECT_EQ(md_lines("<b>raw</b>"), (V{"<b>raw</b>"}));
  EXPECT_EQ(md_lines(""), (V{""}));
}

TEST(Markdown, StylesAndHangingIndent) {
  auto lines = term::render_markdown("## Head\n\n**bold** and `code`\n\n- item text");
  // Heading, paragraph and item with a blank line between each make five, so the text is at 0, 2
  // and 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].spans[0].style.bold);
  EXPECT_TRUE(lines[2].spans[0].style.bold);
  EXPECT_EQ(lines[2].spans[0].text, "bold");
  // This span is the plain " and " between the two styled pieces, so bold must end before it.
  EXPECT_FALSE(lines[2].spans[1].style.bold);
  EXPECT_TRUE(lines[2].spans[2].style.fg.has_value());
  // Two columns is the width of the bullet and its space, so wrapped rows line up with the item's
  // text.
  EXPECT_EQ(lines[4].hang, 2);
}

TEST(Markdown, ControlCharactersAreNeutralised) {
  // The input holds a terminal command that starts with ESC; it must come out as readable text.
  auto lines = md_lines("say \x1b]52;c;AAAA\x07 now");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(lines[0].find("\\x1b"), std::string::npos);
}

}  // namespace
