/*
 * Drives a text area through a 20 by 10 headless terminal and checks its text, cursor, layout,
 * colours and change events. The fixture starts a small app that mounts the area in a padded
 * container and focuses it; keys, typed text and pastes then run as coroutines on the shared
 * io_context, and the expectations follow once run_co returns. Setters called on the widget itself
 * skip that path, so a draw() or a key press comes before cells or the region are read.
 */
#include "platform/term/text_area.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "platform/term/app.hpp"
#include "platform/term/headless.hpp"
#include "platform/term/width.hpp"
#include "support/term_support.hpp"

namespace {

using term::Location;
using term::TextArea;
using term_support::run_co;

// Counts the change events of its own area and records the keys that reach the application; a key
// the area takes does not show up in app_keys.
class BoxApp : public term::App {
 public:
  using term::App::App;
  // Borrowed pointer: the container owns the widget, and this stays null until compose() has run.
  TextArea* area = nullptr;
  int changes = 0;
  std::vector<std::string> app_keys;

  void compose(term::Widget& screen) override {
    screen.mount(std::make_unique<term::Widget>("filler"));
    auto& box = screen.mount_as(std::make_unique<term::Container>("input-container"));
    area = &box.mount_as(std::make_unique<TextArea>("input"));
    area->focus();
  }
  // Padding 1 on a 20 column screen leaves the area 18 columns, and its height may run from 1 to 3
  // rows; the wrapping and height tests below rely on these numbers.
  term::StyleSheet style_sheet() const override {
    term::WidgetStyle filler;
    filler.height_mode = term::HeightMode::Fill;
    term::WidgetStyle box;
    box.padding = term::Edges::all(1);
    box.background = term::Color::rgb(0x3f, 0x3f, 0x3f);
    term::WidgetStyle ta;
    ta.background = term::Color::rgb(0x2f, 0x2f, 0x2f);
    ta.color = term::Color::rgb(0xff, 0xff, 0xff);
    ta.min_height = 1;
    ta.max_height = 3;
    return {{"#filler", filler}, {"#input-container", box}, {"TextArea", ta}};
  }
  void on_text_area_changed(TextArea& t) override {
    if (&t == area) ++changes;
  }
  asio::awaitable<void> on_key(term::KeyEvent& e) override {
    app_keys.push_back(e.key);
    co_await term::App::on_key(e);
  }
};

class TextAreaTest : public testing::Test {
 protected:
  // Declaration order matters: the app takes its executor from io and the screen works on the app,
  // so each must be constructed after the one it uses and destroyed before it.
  asio::io_context io;
  BoxApp app{io.get_executor()};
  term::Headless screen{app, 20, 10};

  void SetUp() override {
    run_co(io, [&] { return screen.start(); });
  }
  void press(std::string_view k) {
    run_co(io, [&] { return screen.press(k); });
  }
  void type(std::string_view t) {
    run_co(io, [&] { return screen.type(t); });
  }
  // Rows of the text area on the screen (inside the container's padding).
  std::vector<std::string> box_rows() {
    std::vector<std::string> out;
    auto r = app.area->region();
    for (int y = r.y; y < r.y + r.height; ++y) {
      std::string row = screen.row(y);
      // Drops the left padding column. It is a blank of one byte, so a byte offset is enough even
      // when the row holds UTF-8; the size check matters because substr(1) on an empty row would
      // throw.
      out.push_back(row.size() > 1 ? row.substr(1) : "");
    }
    return out;
  }
};

TEST_F(TextAreaTest, TypingEditingAndCursorMovement) {
  type("hello");
  EXPECT_EQ(app.area->text(), "hello");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 5}));
  press("left");
  press("left");
  type("XY");
  EXPECT_EQ(app.area->text(), "helXYlo");
  press("backspace");
  EXPECT_EQ(app.area->text(), "helXlo");
  press("delete");
  EXPECT_EQ(app.area->text(), "helXo");
  press("home");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 0}));
  press("end");
  press("enter");
  type("second");
  EXPECT_EQ(app.area->text(), "helXo\nsecond");
  EXPECT_EQ(app.area->cursor_location(), (Location{1, 6}));
  press("up");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 5}));
  press("down");
  EXPECT_EQ(app.area->cursor_location(), (Location{1, 6}));  // preferred column kept
  press("home");
  press("backspace");  // joins with the line above
  EXPECT_EQ(app.area->text(), "helXosecond");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 5}));
  press("space");
  EXPECT_EQ(app.area->text(), "helXo second");
  press("ctrl+w");  // the word before the cursor and the blank behind it
  EXPECT_EQ(app.area->text(), "second");
  press("end");
  press("left");
  press("ctrl+u");
  EXPECT_EQ(app.area->text(), "d");
  press("home");
  press("ctrl+k");
  EXPECT_EQ(app.area->text(), "");
}

// Each case starts from the same two lines. ctrl+w from {1, 6} takes "three" with its blank, while
// from {0, 7} the blank before "two" stays. ctrl+left stops at the start of a word but ctrl+right
// at its end: from {0, 0} it reaches column 3, not 4.
TEST_F(TextAreaTest, TerminalEditingKeys) {
  struct Case {
    const char* key;
    Location from;
    std::string text;
    Location cursor;
  } cases[] = {
      {"ctrl+a", {1, 5}, "one two\nthree four", {1, 0}},
      {"ctrl+e", {1, 2}, "one two\nthree four", {1, 10}},
      {"ctrl+k", {1, 5}, "one two\nthree", {1, 5}},
      {"ctrl+u", {1, 6}, "one two\nfour", {1, 0}},
      {"ctrl+w", {0, 7}, "one \nthree four", {0, 4}},
      {"ctrl+w", {1, 6}, "one two\nfour", {1, 0}},
      {"ctrl+left", {1, 10}, "one two\nthree four", {1, 6}},
      {"ctrl+right", {0, 0}, "one two\nthree four", {0, 3}},
  };
  for (const auto& c : cases) {
    app.area->set_text("one two\nthree four");
    // Must follow set_text(), which leaves the cursor at the end of the new text.
    app.area->set_cursor_location(c.from);
    press(c.key);
    EXPECT_EQ(app.area->text(), c.text) << c.key;
    EXPECT_EQ(app.area->cursor_location(), c.cursor) << c.key;
  }
  EXPECT_TRUE(app.app_keys.empty()) << "the text area takes every one of these keys";
}

TEST_F(TextAreaTest, PastedInvalidBytesBecomeReplacementCharactersAtOnce) {
  // The feed is a bracketed paste. Each invalid byte becomes one U+FFFD, and the cut-off sequence
  // e2 82 gives two, so the cursor column is 1 + 2 + 2 + 2 + 1 = 8.
  run_co(io, [&] { return screen.feed("\x1b[200~a\x80\x80" "bc\xe2\x82" "d\x1b[201~"); });
  EXPECT_EQ(app.area->text(), "a\uFFFD\uFFFDbc\uFFFD\uFFFDd");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 8}));
  type("e");
  EXPECT_EQ(box_rows()[0].substr(0, 20), "a\uFFFD\uFFFDbc\uFFFD\uFFFDde");
  app.area->set_text("x\xff");
  EXPECT_EQ(app.area->text(), "x\uFFFD");
}

TEST_F(TextAreaTest, EditsInALongWrappedLineLayOutAsAFreshTextWould) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
  app.area->set_text(text);
  screen.draw();
  // Edits at several places, moves across wrapped rows, then the same text laid out anew.
  app.area->set_cursor_location({0, 100});
  type("INSERTED TEXT ");
  press("up");
  press("up");
  type("x");
  press("ctrl+w");
  press("down");
  press("backspace");
  press("backspace");
  app.area->set_cursor_location({0, 3});
  type("\xe2\x9d\xa4\xef\xb8\x8f ");
  screen.draw();
  // The rows are kept for both ends of the text, since the area shows at most 3 at a time. The
  // same string is then set anew and must give identical rows, which would fail if an edit left
  // stale wrapping behind.
  const std::string edited = app.area->text();
  std::vector<std::vector<std::string>> views;
  for (const char* key : {"ctrl+end", "ctrl+home"}) {
    press(key);
    views.push_back(box_rows());
  }
  app.area->set_text(edited);
  for (std::size_t i = 0; i < 2; ++i) {
    press(i == 0 ? "ctrl+end" : "ctrl+home");
    EXPECT_EQ(box_rows(), views[i]) << i;
  }
  // Walking down row by row reaches the end of the line; up again reaches its start.
  app.area->set_cursor_location({0, 0});
  // 100 steps are more than this text has wrapped rows, so the surplus presses must take the
  // cursor to the end of the last row. The text is a single line, so the column there equals its
  // number of code points.
  for (int i = 0; i < 100; ++i) press("down");
  EXPECT_EQ(app.area->cursor_location().column, static_cast<int>(term::codepoint_count(edited)));
  for (int i = 0; i < 100; ++i) press("up");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 0}));
}

TEST_F(TextAreaTest, CursorMovesByGraphemeColumnsCountCodePoints) {
  // "e" + combining acute, then an emoji, then "x".
  app.area->set_text("e\xcc\x81\xf0\x9f\xa4\x98x");
  // The three clusters hold 2 + 1 + 1 code points, so the end is column 4; the last step left
  // crosses both code points of the accented e and goes from 2 to 0.
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 4}));
  press("left");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 3}));
  press("left");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 2}));
  press("left");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 0}));
  press("delete");
  EXPECT_EQ(app.area->text(), "\xf0\x9f\xa4\x98x");
  press("end");
  press("backspace");
  press("backspace");
  EXPECT_EQ(app.area->text(), "");
}

TEST_F(TextAreaTest, LocationsAreClampedAndInsertAndReplaceMoveTheCursor) {
  app.area->set_text("ab\ncd");
  app.area->set_cursor_location({5, 9});
  EXPECT_EQ(app.area->cursor_location(), (Location{1, 2}));
  app.area->set_cursor_location({0, 1});
  app.area->insert("X\nY");
  EXPECT_EQ(app.area->text(), "aX\nYb\ncd");
  EXPECT_EQ(app.area->cursor_location(), (Location{1, 1}));
  // The end location is exclusive: everything after the a and before the d goes, both line breaks
  // included, and the cursor ends behind the inserted dash.
  app.area->replace({0, 1}, {2, 1}, "-");
  EXPECT_EQ(app.area->text(), "a-d");
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 2}));
  app.area->set_text("");
  EXPECT_EQ(app.area->lines().size(), 1u);
  EXPECT_EQ(app.area->cursor_location(), (Location{0, 0}));
}

TEST_F(TextAreaTest, AutoHeightBetweenMinAndMaxWithInternalScrolling) {
  EXPECT_EQ(app.area->region().height, 1);
  EXPECT_EQ(app.query("input-container")->region().height, 3);  // padding 1 above and below
  type("one\ntwo");
  EXPECT_EQ(app.area->region().height, 2);
  type("\nthree\nfour\nfive");
  EXPECT_EQ(app.area->region().height, 3);
  EXPECT_EQ(box_rows(), (std::vector<std::string>{"three", "four", "five"}));
  press("ctrl+home");
  EXPECT_EQ(box_rows(), (std::vector<std::string>{"one", "two", "three"}));
  // Run-time maximum, as the application sets it on resize.
  app.area->set_max_height(2);
  screen.draw();
  EXPECT_EQ(app.area->region().height, 2);
  app.area->set_text("");
  screen.draw();
  EXPECT_EQ(app.area->region().height, 1);
}

TEST_F(TextAreaTest, LongLinesWrapSoftly) {
  type("aaaa bbbb cccc dddd");  // the box is 18 columns wide, one kept for the cursor
  EXPECT_EQ(app.area->region().height, 2);
  EXPECT_EQ(box_rows()[0], "aaaa bbbb cccc");
  EXPECT_EQ(box_rows()[1].substr(0, 4), "dddd");
}

TEST_F(TextAreaTest, PlaceholderIsGreyAndDisabledBoxIgnoresKeys) {
  app.area->set_placeholder("Type here");
  screen.draw();
  int y = app.area->region().y;
  EXPECT_EQ(box_rows()[0], "Type here");
  // Column 0 is padding and column 1 is where the cursor of an empty text stands, so the colours
  // are read from column 2, the y of "Type".
  EXPECT_EQ(screen.cell(2, y).fg, term::Color::rgb(0x80, 0x80, 0x80));
  EXPECT_EQ(screen.cell(2, y).bg, term::Color::rgb(0x2f, 0x2f, 0x2f));

  app.area->set_disabled(true);
  EXPECT_EQ(app.focused(), nullptr);  // a disabled box cannot hold the focus
  press("a");
  EXPECT_EQ(app.area->text(), "");
  EXPECT_EQ(app.app_keys.back(), "a");  // the key went to the application
  app.area->set_disabled(false);
  app.area->focus();
  press("b");
  EXPECT_EQ(app.area->text(), "b");
}

TEST_F(TextAreaTest, OpacityDimsTheTextTowardTheBackground) {
  app.area->set_text("hi");
  app.area->set_opacity(0.5);
  app.area->set_background(term::Color::parse("#404040").value());
  screen.draw();
  int y = app.area->region().y;
  EXPECT_EQ(screen.cell(1, y).text, "h");
  EXPECT_EQ(screen.cell(1, y).bg, term::Color::rgb(0x40, 0x40, 0x40));
  // Half way from 0x40 = 64 to 255: 64 + 0.5 * 191 = 159.5, rounded to 160. The background keeps
  // its full colour.
  EXPECT_EQ(screen.cell(1, y).fg, term::Color::rgb(160, 160, 160));
}

TEST_F(TextAreaTest, ChangeNotificationForTypingPastingAndProgramWrites) {
  int before = app.changes;
  type("a");
  EXPECT_EQ(app.changes, before + 1);
  app.area->set_text("spinner frame");
  app.area->set_text("spinner frame");
  run_co(io, [&] { return screen.settle(); });
  // One for the typed letter and one for each set_text() call, although the second call writes the
  // same text.
  EXPECT_EQ(app.changes, before + 3);
  run_co(io, [&] { return screen.paste("pasted\ntext"); });
  EXPECT_EQ(app.area->text(), "spinner framepasted\ntext");
  EXPECT_EQ(app.changes, before + 4);
  press("left");  // cursor movement is no change
  EXPECT_EQ(app.changes, before + 4);
}

TEST_F(TextAreaTest, TabFocusOrIndent) {
  press("tab");
  EXPECT_EQ(app.area->text(), "");
  EXPECT_EQ(app.app_keys.back(), "tab");
  app.area->set_tab_behavior(term::TabBehavior::Indent);
  type("ab");
  press("tab");
  EXPECT_EQ(app.area->text(), "ab  ");
}

TEST_F(TextAreaTest, ControlCharactersInTheTextAreShownAsEscapes) {
  // Unlike an invalid byte, which is replaced in the text itself, the escape byte is changed only
  // when drawn: it shows as four characters.
  app.area->set_text("a\x1b[2Jb");
  screen.draw();
  EXPECT_EQ(box_rows()[0], "a\\x1b[2Jb");
  EXPECT_EQ(app.area->text(), "a\x1b[2Jb");  // the text itself is kept as given
}

}  // namespace
