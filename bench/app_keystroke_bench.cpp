// Keystroke echo with a long output log: 100,000 lines printed, then the time from a key press to
// the drawn frame that shows it, on the headless screen; then the same with one log entry of
// 10,000 and of 100,000 lines (a pasted log echoed back), at the end of the log and scrolled into
// its middle, which must cost what short entries cost.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/rt.hpp"
#include "platform/term/headless.hpp"
#include "session_store.hpp"
#include "state.hpp"
#include "zembra_tui.hpp"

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
    std::printf("  one entry of %zu lines, %-22s median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n", lines, what,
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
