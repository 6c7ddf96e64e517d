/*
 * Drives a small application through a headless screen and checks its start and stop, key and
 * paste routing, styles, layout, redraws and exit. Input goes to the focused editor first and
 * reaches the application only when the editor has not stopped it. Both append to the one log
 * vector owned by TestApp, so the order of its entries shows the route an event took. The fixture
 * starts the screen before each test, and tests that run the io_context by hand restart it first,
 * because a context that ran out of work stays stopped.
 */
#include "platform/term/app.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/term/headless.hpp"
#include "platform/term/log_view.hpp"
#include "platform/term/text_area.hpp"
#include "support/term_support.hpp"

namespace {

using term_support::run_co;

// A text area whose key handler records keys and consumes or stops some of them, as the input
// editor does.
class Editor : public term::TextArea {
 public:
  using term::TextArea::TextArea;
  // Borrowed from TestApp, which sets it in compose; on_key uses it without a check, so it must be
  // set before the first key arrives.
  std::vector<std::string>* log = nullptr;
  // The base class's handler is not called here, yet "a" still ends up in the text: typing is a
  // default action apart from this handler, and prevent_default is what holds it back.
  asio::awaitable<void> on_key(term::KeyEvent& e) override {
    log->push_back("editor:" + e.key);
    if (e.key == "x") e.prevent_default();  // swallowed, travels on
    if (e.key == "y") {                     // swallowed and stopped
      e.prevent_default();
      e.stop();
    }
    if (e.key == "w") {  // an awaiting handler: later keys wait for it
      // The wait suspends this coroutine without blocking the io_context, so a second key would
      // have 30 ms in which to overtake this one if keys were not handled in turn.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
      co_await t.async_wait(asio::use_awaitable);
      log->push_back("editor:w-done");
    }
  }
  void on_paste(term::PasteEvent& e) override {
    // The size is in bytes: "short" (5) is left to the default insertion, while "a much longer
    // paste" (19) is replaced by the marker.
    if (e.text.size() > 10) {
      insert("[big paste]");
      // Stopping keeps the paste from the application's hook; preventing the default keeps the
      // full text from being inserted beside the marker.
      e.stop();
      e.prevent_default();
    }
  }
};

class TestApp : public term::App {
 public:
  using term::App::App;
  std::vector<std::string> log;
  Editor* editor = nullptr;
  term::LogView* output = nullptr;
  // Still empty once the screen has started: the resize test expects exactly {20} after one
  // resize.
  std::vector<int> resize_heights;
  int mounts = 0, unmounts = 0;

  // The tree takes ownership through the unique_ptr; the raw pointers kept here only borrow the
  // widgets for the tests.
  void compose(term::Widget& screen) override {
    output = &screen.mount_as(std::make_unique<term::LogView>("output-area"));
    auto& box = screen.mount_as(std::make_unique<term::Container>("input-container"));
    editor = &box.mount_as(std::make_unique<Editor>("input"));
    editor->log = &log;
    // The tests count on the editor having focus from the start; without this, keys would go to
    // the application alone.
    editor->focus();
  }
  term::StyleSheet style_sheet() const override {
    term::WidgetStyle screen;
    screen.background = term::Color::parse("#2f2f2f");
    term::WidgetStyle by_type;
    by_type.background = term::Color::parse("#111111");
    // Set only in the type rule. The editor gets #222222 from its id and 10 from here, so rules
    // merge field by field, and a type rule also covers a derived class such as Editor.
    by_type.max_height = 10;
    term::WidgetStyle by_id;
    by_id.background = term::Color::parse("#222222");
    // The id rule comes first but wins: it is the more specific selector.
    return {{"Screen", screen}, {"#input", by_id}, {"TextArea", by_type}};
  }
  asio::awaitable<void> on_mount() override {
    ++mounts;
    co_return;
  }
  asio::awaitable<void> on_unmount() override {
    ++unmounts;
    co_return;
  }
  asio::awaitable<void> on_key(term::KeyEvent& e) override {
    log.push_back("app:" + e.key);
    if (e.key == "ctrl+q") exit();
    if (e.key == "f9") throw std::runtime_error("handler failed");
    // The key is logged before anything else. "ctrl+q" asks for the exit and still gets here,
    // while "f9" throws and never reaches the base class.
    co_await term::App::on_key(e);
  }
  void on_paste(term::PasteEvent& e) override { log.push_back("app-paste:" + e.text); }
  void on_resize(const term::ResizeEvent& e) override { resize_heights.push_back(e.height); }
};

// Member order matters: app takes its executor from io and screen refers to app, so they are built
// in this order and destroyed in reverse.
class AppTest : public testing::Test {
 protected:
  asio::io_context io;
  TestApp app{io.get_executor()};
  term::Headless screen{app, 30, 12};

  void SetUp() override {
    run_co(io, [&] { return screen.start(); });
  }
  void press(std::string_view k) {
    run_co(io, [&] { return screen.press(k); });
  }
};

TEST_F(AppTest, LifeCycleAndLookUp) {
  EXPECT_EQ(app.mounts, 1);
  EXPECT_TRUE(app.is_mounted());
  EXPECT_TRUE(app.is_running());
  EXPECT_EQ(app.screen_stack_size(), 1u);
  // Look-up takes the bare id, without the "#" that the style sheet's selectors use.
  EXPECT_EQ(app.query("input"), app.editor);
  EXPECT_EQ(app.query_as<term::TextArea>("input"), app.editor);
  // A widget of another type gives nullptr, just as an unknown id does.
  EXPECT_EQ(app.query_as<term::LogView>("input"), nullptr);
  EXPECT_EQ(app.query("missing"), nullptr);
  EXPECT_EQ(app.focused(), app.editor);
  EXPECT_FALSE(app.output->focusable());  // the log refuses focus
  // A refused request leaves the focus where it was instead of clearing it.
  app.output->focus();
  EXPECT_EQ(app.focused(), app.editor);

  run_co(io, [&] { return screen.stop(); });
  EXPECT_EQ(app.unmounts, 1);
  EXPECT_FALSE(app.is_mounted());
  EXPECT_EQ(app.screen_stack_size(), 0u);
  run_co(io, [&] { return app.stop(); });  // a second stop does nothing
  EXPECT_EQ(app.unmounts, 1);
}

TEST_F(AppTest, KeysGoToTheFocusedWidgetFirstThenBubbleToTheApp) {
  press("a");  // typed by the text area, which stops it
  EXPECT_EQ(app.log, (std::vector<std::string>{"editor:a"}));
  EXPECT_EQ(app.editor->text(), "a");
  app.log.clear();

  press("x");  // prevented: not typed, still reaches the app
  EXPECT_EQ(app.log, (std::vector<std::string>{"editor:x", "app:x"}));
  EXPECT_EQ(app.editor->text(), "a");
  app.log.clear();

  press("y");  // prevented and stopped
  EXPECT_EQ(app.log, (std::vector<std::string>{"editor:y"}));
  app.log.clear();

  press("ctrl+r");  // not a text-area key: bubbles
  EXPECT_EQ(app.log, (std::vector<std::string>{"editor:ctrl+r", "app:ctrl+r"}));
  app.log.clear();

  app.set_focus(nullptr);  // nothing focused: the app alone
  press("b");
  EXPECT_EQ(app.log, (std::vector<std::string>{"app:b"}));
}

TEST_F(AppTest, AnAwaitingHandlerFinishesBeforeTheNextKey) {
  // Both keys come in one feed, so "z" is already waiting while the handler for "w" sleeps.
  // Neither is prevented, so the text ends as "wz".
  run_co(io, [&] { return screen.feed("wz"); });
  EXPECT_EQ(app.log, (std::vector<std::string>{"editor:w", "editor:w-done", "editor:z"}));
  EXPECT_EQ(app.editor->text(), "wz");
}

TEST_F(AppTest, PasteEventsAndTheSubclassHook) {
  run_co(io, [&] { return screen.feed("\x1b[200~short\x1b[201~"); });
  EXPECT_EQ(app.editor->text(), "short");
  run_co(io, [&] { return screen.paste("a much longer paste"); });
  EXPECT_EQ(app.editor->text(), "short[big paste]");
  app.set_focus(nullptr);
  run_co(io, [&] { return screen.paste("to app"); });
  EXPECT_EQ(app.log.back(), "app-paste:to app");
}

TEST_F(AppTest, StyleSheetIdBeatsTypeAndRuntimeSettersWin) {
  EXPECT_EQ(app.editor->style().background, term::Color::parse("#222222"));
  EXPECT_EQ(app.editor->style().max_height, 10);
  // No rule matches the log at the top left, so the Screen rule's background shows through.
  EXPECT_EQ(screen.cell(0, 0).bg, term::Color::rgb(0x2f, 0x2f, 0x2f));
  app.editor->set_background(term::Color::rgb(0x40, 0x40, 0x40));
  screen.draw();
  EXPECT_EQ(screen.cell(0, app.editor->region().y).bg, term::Color::rgb(0x40, 0x40, 0x40));
}

TEST_F(AppTest, WidgetsMountedLaterGetTheStyleSheet) {
  // Its id matches no rule, which leaves the type rule's #111111. The style is read without a
  // draw, so it must be in place as soon as the widget is mounted.
  auto& extra = app.screen().mount_as(std::make_unique<term::TextArea>("extra"));
  EXPECT_EQ(extra.style().background, term::Color::parse("#111111"));
  EXPECT_EQ(app.query("extra"), &extra);
}

TEST_F(AppTest, ResizeRelaysOutAndReportsTheHeight) {
  run_co(io, [&] { return screen.resize(40, 20); });
  EXPECT_EQ(app.resize_heights, (std::vector<int>{20}));
  EXPECT_EQ(app.size(), (term::Size{40, 20}));
  // The empty editor takes one of the 20 rows, which leaves 19 for the log and puts the editor on
  // row 19, counted from zero.
  EXPECT_EQ(app.output->region().height, 19);
  EXPECT_EQ(app.editor->region().y, 19);
}

TEST_F(AppTest, CallAfterRefreshRunsOnceAfterTheNextFrame) {
  int calls = 0;
  std::uint64_t frame_seen = 0;
  app.output->write("new line");
  app.call_after_refresh([&] {
    ++calls;
    frame_seen = app.frame_count();
  });
  // Read before the loop runs again, so a larger frame_seen proves that the callback waited for a
  // new frame.
  std::uint64_t before = app.frame_count();
  EXPECT_TRUE(term_support::run_until(io, [&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_GT(frame_seen, before);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1);
}

TEST_F(AppTest, RedrawsAreCoalescedAndIdleDrawsNothing) {
  // Lets the frames left over from the start drain, so that the count taken next is a true idle
  // baseline.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  int idle = screen.presents();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(screen.presents(), idle);  // nothing changed: no frame

  // The loop does not run between these calls, so the hundred changes must share one frame, and it
  // must show the last of them.
  for (int i = 0; i < 100; ++i) app.editor->set_text("frame " + std::to_string(i));
  EXPECT_TRUE(term_support::run_until(io, [&] { return screen.presents() > idle; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(screen.presents(), idle + 1);
  EXPECT_NE(screen.text().find("frame 99"), std::string::npos);
}

TEST_F(AppTest, PageKeysScrollTheFirstLogByDefault) {
  // Forty rows overfill the 12-row screen, so there is something to scroll. The editor keeps the
  // focus, so the page keys have to get past it to move the log.
  for (int i = 0; i < 40; ++i) app.output->write("row " + std::to_string(i));
  screen.draw();
  press("pageup");
  EXPECT_FALSE(app.output->at_end());
  press("shift+pagedown");
  press("pagedown");
  EXPECT_TRUE(app.output->at_end());
}

TEST_F(AppTest, HandlerErrorEndsTheApplication) {
  EXPECT_THROW(press("f9"), std::runtime_error);  // headless: the error reaches the test
  // The error from "f9" left through press, so the hook is called directly to check that it
  // requests the exit.
  app.on_handler_error(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_TRUE(app.exit_requested());
}

TEST_F(AppTest, ExitFromAKeyHandler) {
  press("ctrl+q");
  EXPECT_TRUE(app.exit_requested());
}

}  // namespace
