// Keystroke echo with a long output log: 100,000 lines printed, then the time from a key press to
// the drawn frame that shows it, on the headless screen; then the same with one log entry of
// 10,000 and of 100,000 lines (a pasted log echoed back), at the end of the log and scrolled into
// its middle, which must cost what short entries cost; then one 5 MB line and one 5 MB Markdown
// paragraph next to a short log.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/zembra_tui.hpp"
#include "foundation/session_store.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "platform/term/headless.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
asio::awaitable<void> idle() { co_return; }
}  // namespace

int main() {
  fs::path base = fs::temp_directory_path() / ("zembra-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "home");
  fs::create_directories(base / "project");
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("ZEMBRA_LOG_DIR", (base / "home" / "logs").c_str(), 1);
  fs::current_path(base / "project");

  auto session = std::make_unique<zembra::SessionStore>();
  zembra::SessionStore& store = *session;
  zembra::init_state(std::move(session));
  zembra::AppServices services;
  services.readme_reader = [] { return idle(); };
  services.cleanup_checkpoints = [] { return idle(); };
  zembra::ZembraTui app(store, services);
  term::Headless screen(app, 120, 40);
  rt::run_until_complete(screen.start());

  auto t0 = Clock::now();
  for (int i = 0; i < 100000; ++i) {
    app.print("log line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, again and again",
              i % 2 ? "default" : "green");
  }
  rt::run_until_complete(screen.settle());
  double fill_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::vector<double> echo;
  const std::string keys = "abcdefghijklmnopqrstuvwxyz";
  for (int round = 0; round < 8; ++round) {
    for (char c : keys) {
      auto start = Clock::now();
      rt::run_until_complete(screen.press(std::string(1, c)));  // handles the key and draws a frame
      echo.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) rt::run_until_complete(screen.press("backspace"));
  }
  std::sort(echo.begin(), echo.end());
  std::printf("100000 lines printed and drawn in %.0f ms\n", fill_ms);
  std::printf("keystroke to drawn frame with 100000 lines: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n",
              echo[echo.size() / 2], echo[echo.size() * 99 / 100], echo.back(), echo.size());

  // One entry of many lines: only its rows in view may be laid out on a frame.
  auto typing_median = [&](const char* what, std::size_t lines) {
    std::vector<double> t;
    for (int round = 0; round < 4; ++round) {
      for (char c : std::string("abcdefghij")) {
        auto start = Clock::now();
        rt::run_until_complete(screen.press(std::string(1, c)));
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      for (int i = 0; i < 10; ++i) rt::run_until_complete(screen.press("backspace"));
    }
    std::sort(t.begin(), t.end());
    std::printf("  one entry of %zu lines, %-34s median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n", lines, what,
                t[t.size() / 2], t[t.size() * 99 / 100], t.back(), t.size());
  };
  std::printf("keystroke to drawn frame with one long log entry:\n");
  for (std::size_t lines : {std::size_t{10'000}, std::size_t{100'000}}) {
    app.clear_output();
    std::string entry;
    for (std::size_t i = 0; i < lines; ++i) {
      entry += "2026-12-13 23:59:59.123 INFO worker-" + std::to_string(i % 16) + " request " + std::to_string(i) +
               " served in " + std::to_string(i % 997) + " ms, the quick brown fox jumps over the lazy dog\n";
    }
    auto print_start = Clock::now();
    app.print(entry, "default");
    rt::run_until_complete(screen.settle());
    std::printf("  one entry of %zu lines printed and drawn in %.1f ms\n", lines,
                std::chrono::duration<double, std::milli>(Clock::now() - print_start).count());
    typing_median("at the end of the log:", lines);
    for (int i = 0; i < 400; ++i) rt::run_until_complete(screen.press("pageup"));
    typing_median("scrolled into it:", lines);
  }

  // One very long line: a 5 MB single-line entry, and a chat reply of 100,000 plain lines that
  // Markdown joins into one 5 MB paragraph. Next to a short log, typing must cost about the same.
  std::printf("keystroke to drawn frame with one 5 MB line in the log:\n");
  app.clear_output();
  // Rows as full as those of the long line, so the frames draw the same number of cells.
  const std::string full_row = "short line of the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog";
  for (int i = 0; i < 200; ++i) app.print(full_row + " " + std::to_string(i), "default");
  rt::run_until_complete(screen.settle());
  typing_median("short log, at its end:", 200);
  const std::string words = "the quick brown fox jumps over the lazy dog ";
  std::string five_mb;
  five_mb.reserve(5'000'000 + words.size());
  while (five_mb.size() < 5'000'000) five_mb += words;
  std::string reply;
  reply.reserve(5'200'000);
  for (std::size_t i = 0; reply.size() < 5'000'000; ++i) reply += "plain reply line " + std::to_string(i) + " with some words\n";
  struct LongCase {
    const char* what;
    const std::string* text;
    const char* style;
  } long_cases[] = {{"5 MB single-line entry", &five_mb, "default"}, {"5 MB one-paragraph reply", &reply, "markdown"}};
  for (const auto& c : long_cases) {
    app.clear_output();
    for (int i = 0; i < 100; ++i) app.print("short line " + std::to_string(i), "default");
    auto print_start = Clock::now();
    app.print(*c.text, c.style);
    for (int i = 0; i < 10; ++i) app.print("after " + std::to_string(i), "default");
    rt::run_until_complete(screen.settle());
    std::printf("  %s printed and drawn in %.1f ms\n", c.what,
                std::chrono::duration<double, std::milli>(Clock::now() - print_start).count());
    std::string label = std::string(c.what) + ", end:";
    typing_median(label.c_str(), 1);
    for (int i = 0; i < 400; ++i) rt::run_until_complete(screen.press("pageup"));
    label = std::string(c.what) + ", in it:";
    typing_median(label.c_str(), 1);
    for (int i = 0; i < 4000; ++i) rt::run_until_complete(screen.press("pageup"));
    label = std::string(c.what) + ", above it:";
    typing_median(label.c_str(), 1);
  }
  app.clear_output();
  rt::run_until_complete(screen.settle());

  // One long line in the input box: typing at its end and at its start, and moving through it,
  // must cost what it costs with a short line.
  for (std::size_t length : {std::size_t{80}, std::size_t{100'000}, std::size_t{1'000'000}}) {
    std::string line;
    line.reserve(length);
    const std::string words = "lorem ipsum dolor sit amet consectetur ";
    while (line.size() < length) line += words;
    line.resize(length);
    app.set_input_text(line);
    auto setup_start = Clock::now();
    rt::run_until_complete(screen.settle());
    double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - setup_start).count();
    auto measure = [&](const char* where, const std::vector<std::string>& keys) {
      std::vector<double> t;
      for (int round = 0; round < 4; ++round) {
        for (const auto& k : keys) {
          auto start = Clock::now();
          rt::run_until_complete(screen.press(k));
          t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      }
      std::sort(t.begin(), t.end());
      std::printf("  %-28s median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n", where, t[t.size() / 2],
                  t[t.size() * 99 / 100], t.back(), t.size());
    };
    std::printf("input line of %zu bytes (first layout and frame %.1f ms):\n", length, setup_ms);
    std::vector<std::string> typing;
    for (char c : std::string("abcdefghij")) typing.emplace_back(1, c);
    typing.push_back("backspace");
    measure("typing at the end", typing);
    rt::run_until_complete(screen.press("ctrl+a"));
    measure("typing at the start", typing);
    measure("moving right / left", {"right", "right", "left", "ctrl+right", "ctrl+left"});
    measure("moving down / up", {"down", "down", "up"});
    app.set_input_text("");
    rt::run_until_complete(screen.settle());
  }
  std::printf("one frame at 60 Hz is 16.7 ms\n");
  rt::run_until_complete(screen.stop());
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(base);
  std::fflush(nullptr);
  std::_Exit(0);
}
