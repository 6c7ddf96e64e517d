// Memory of a huge paste: the resident size before, at its peak while a 50 MB paste arrives
// through the terminal decoder, after it, at the peak of submitting it, and once the input box is
// empty again. One run per shape: a single long line (kept in the box) and many lines (kept
// behind a placeholder).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/zembra_tui.hpp"
#include "foundation/session_store.hpp"
#include "foundation/state.hpp"
#include "platform/allocator.hpp"
#include "platform/rt.hpp"
#include "platform/term/headless.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> idle() { co_return; }

// VmRSS and VmHWM of this process, in MB.
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string(field).size(), nullptr) / 1024.0;
  }
  return -1;
}
double rss() { return status_mb("VmRSS:"); }
double peak() { return status_mb("VmHWM:"); }
// Starts a new peak measurement (the peak becomes the current size).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  // As the program itself sets it at start.
  platform::tune_allocator();
  fs::path base = fs::temp_directory_path() / ("zembra-paste-bench-" + std::to_string(getpid()));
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

  // The paste size in MB (default 50).
  const std::size_t kPaste = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50u) << 20;
  std::printf("paste of %zu MB through the terminal decoder\n", kPaste >> 20);
  for (const char* shape : {"one line", "many lines"}) {
    const bool many = std::string(shape) == "many lines";
    const double idle_rss = rss();
    // The bytes as the terminal sends them (held by the bench, so counted in "before").
    std::string bytes = "\x1b[200~";
    bytes.reserve(kPaste + 16);
    for (std::size_t i = 0; bytes.size() < kPaste + 6; ++i) bytes += (many && i % 80 == 79) ? '\n' : 'x';
    bytes += "\x1b[201~";
    double before = rss();
    reset_peak();
    auto start = Clock::now();
    rt::run_until_complete(screen.feed(bytes));
    rt::run_until_complete(screen.settle());
    double paste_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::fprintf(stderr, "%s pasted\n", shape);
    double paste_peak = peak();
    double after = rss();

    // Submitting (here: a text that is no command, which is refused after it was assembled).
    reset_peak();
    start = Clock::now();
    rt::run_until_complete(screen.press("ctrl+j"));
    double submit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double submit_peak = peak();

    bytes = std::string();
    app.set_input_text("");
    if (app.input) app.input->_reset_paste_state();
    app.clear_output();
    rt::run_until_complete(screen.settle());
    rt::run_until_complete(rt::sleep(std::chrono::milliseconds(50)));
    rt::run_until_complete(screen.settle());
    double cleared = rss();
    std::printf("%-10s: idle %.0f MB, with the input bytes %.0f MB, paste peak %.0f MB (%.0f ms), after paste %.0f MB, submit peak %.0f MB "
                "(%.0f ms), after clearing %.0f MB\n",
                shape, idle_rss, before, paste_peak, paste_ms, after, submit_peak, submit_ms, cleared);
  }
  rt::run_until_complete(screen.stop());
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(base);
  std::fflush(nullptr);
  std::_Exit(0);
}
