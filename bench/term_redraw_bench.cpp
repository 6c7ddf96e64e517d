// Redraw cost of the terminal layer with a long output log, and the cost of an idle loop.
//   term_redraw_bench [lines]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "platform/term/app.hpp"
#include "platform/term/headless.hpp"
#include "platform/term/log_view.hpp"
#include "platform/term/text_area.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The two pointers are null until compose() runs and own nothing. main() uses them without a
// check, so the app has to be started before the first append.
class BenchApp : public term::App {
 public:
  using term::App::App;
  term::LogView* log = nullptr;
  term::TextArea* area = nullptr;
  void compose(term::Widget& screen) override {
    log = &screen.mount_as(std::make_unique<term::LogView>("output-area"));
    area = &screen.mount_as(std::make_unique<term::TextArea>("input"));
    area->set_max_height(10);
    // With the focus here, the keys pressed in the timed loops edit the input while the log stays
    // as it is.
    area->focus();
    set_scroll_target(log);
  }
};

// Runs one coroutine to its end on the calling thread. An exception in it is rethrown from the
// completion handler, so it leaves through run_one() and reaches the caller. The loop also ends
// when the context has no work left, even if `done` is still false.
template <class F>
void run_co(asio::io_context& io, F&& make) {
  bool done = false;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  // A context that ran out of work stays stopped, and run_one() would then return 0 at once, so
  // each call has to restart it.
  io.restart();
  while (!done && io.run_one()) {
  }
}

// User plus system time of the whole process, all threads included, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The mean, not the median: one slow round raises the result. `f` gets the round's index so that
// it can alternate between two actions; `reps` must be above zero.
template <class F>
double per_op_us(int reps, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reps;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  asio::io_context io;
  BenchApp app(io.get_executor());
  term::Headless screen(app, 160, 50);
  run_co(io, [&] { return screen.start(); });

  auto t0 = Clock::now();
  for (int i = 0; i < lines; ++i) {
    // One entry in ten is styled: 100,000 lines give 10,000 styled and 90,000 plain.
    if (i % 10 == 0) {
      term::Text t;
      t.append("[" + std::to_string(i) + "] ", "bold green").append("a styled entry with a rather long tail of words that wraps at narrow widths", "white");
      app.log->write(t);
    } else {
      app.log->write("plain log line number " + std::to_string(i) + " with some text after it to fill the row a little");
    }
  }
  double append_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Drawn outside both timers, so the first frame after the appends is charged to neither the
  // append nor the keystrokes.
  screen.draw();

  // Even rounds type a character and odd ones delete it, so the text stays short through all 2,000
  // rounds.
  double key_us = per_op_us(2000, [&](int i) {
    run_co(io, [&] { return screen.press(i % 2 ? "backspace" : "x"); });
  });
  double frame_us = per_op_us(2000, [&](int i) {
    app.area->set_text("spinner frame " + std::to_string(i));
    app.draw_frame(false);
  });
  // Going to the top first makes the offset absolute: 100,000 lines scroll down by 50,000.
  app.log->scroll_home();
  app.log->scroll_down(lines / 2);
  screen.draw();
  double scrolled_key_us = per_op_us(2000, [&](int i) {
    run_co(io, [&] { return screen.press(i % 2 ? "backspace" : "x"); });
  });
  // 250 pages up and 250 down, alternating, keep the view near the middle.
  double page_us = per_op_us(500, [&](int i) {
    if (i % 2) {
      app.log->page_down();
    } else {
      app.log->page_up();
    }
    app.draw_frame(false);
  });
  // ANSI output for a frame in which one row changed, as the real terminal gets it.
  term::Grid before = screen.grid();
  // `before` is a separate Grid object, so this draw leaves it holding the earlier frame.
  app.area->set_text("one changed row");
  screen.draw();
  term::Grid after = screen.grid();
  std::size_t diff_bytes = 0, same_bytes = 0;
  double diff_us = per_op_us(2000, [&](int) { diff_bytes = term::render_diff(before, after, term::ColorMode::TrueColor).size(); });
  double same_us = per_op_us(2000, [&](int) { same_bytes += term::render_diff(after, after, term::ColorMode::TrueColor).size(); });

  app.log->scroll_end();
  auto r0 = Clock::now();
  run_co(io, [&] { return screen.resize(100, 40); });
  double resize_ms = std::chrono::duration<double, std::milli>(Clock::now() - r0).count();

  // Idle: nothing changes for one second; no frame may be drawn and the loop must sleep.
  screen.draw();
  // Baseline for the frame count: the report subtracts it, leaving only frames presented during
  // the idle second.
  int presents = screen.presents();
  double cpu0 = cpu_seconds();
  io.restart();
  std::size_t handlers = io.run_for(std::chrono::seconds(1));
  double idle_cpu_ms = (cpu_seconds() - cpu0) * 1000;

  std::printf("log lines:                      %d\n", lines);
  std::printf("append all lines:               %.1f ms\n", append_ms);
  std::printf("keystroke + redraw (at end):    %.1f us\n", key_us);
  std::printf("spinner text + frame:           %.1f us\n", frame_us);
  std::printf("keystroke + redraw (scrolled):  %.1f us\n", scrolled_key_us);
  std::printf("page up/down + frame:           %.1f us\n", page_us);
  std::printf("ANSI diff, one row changed:     %.1f us (%zu bytes)\n", diff_us, diff_bytes);
  std::printf("ANSI diff, nothing changed:     %.1f us (%zu bytes)\n", same_us, same_bytes);
  std::printf("resize (rewrap heights):        %.1f ms\n", resize_ms);
  std::printf("idle 1 s: frames %d, handlers %zu, cpu %.2f ms\n", screen.presents() - presents, handlers, idle_cpu_ms);
  return 0;
}
