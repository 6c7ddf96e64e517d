#include "platform/desktop/browser.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"

namespace browser {
namespace {

Opener& test_opener() {
  static Opener opener;
  return opener;
}

bool has_unsafe_chars(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    if (after.empty() || after.front() == '/') return true;
    if (after.front() != ':') continue;
    after.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) continue;
    after.remove_prefix(digits);
    if (after.empty() || after.front() == '/') return true;
  }
  return false;
}

// How long the opener may run before it counts as having launched the browser.
constexpr auto LAUNCH_WAIT = std::chrono::seconds(5);

rt::awaitable<bool> run_system_opener(std::string url) {
  const auto program = program_lookup::locate(opener_program());
  if (!program) co_return false;  // no opener outside the project on this machine
  proc::Options options;
  options.argv = {program->string(), std::move(url)};
  // The opener (often a shell script) starts the browser and its helpers by name.
  options.env_overrides["PATH"] = program_lookup::clean_path();
  options.stdin_mode = proc::Stdio::Null;
  options.stdout_mode = proc::Stdio::Null;
  options.stderr_mode = proc::Stdio::Null;
  std::optional<proc::Process> started;
  try {
    started.emplace(proc::Process::start(options));
  } catch (const proc::SpawnError&) {
    co_return false;  // no opener on this machine
  }
  proc::Process& child = *started;
  auto code = co_await child.wait_for(LAUNCH_WAIT);
  if (!code) {
    // Some openers stay in the foreground with the browser: it was launched.
    child.detach();
    co_return true;
  }
  co_return *code == 0;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty() || has_unsafe_chars(url)) return false;
  if (url.starts_with("https://") && url.size() > 8) return true;
  return is_loopback_http(url);
}

std::string_view opener_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

rt::awaitable<bool> open_url(std::string url) {
  if (!is_openable_url(url)) co_return false;
  if (test_opener()) {
    Opener opener = test_opener();
    co_return co_await opener(std::move(url));
  }
  co_return co_await run_system_opener(std::move(url));
}

void set_opener_for_tests(Opener opener) { test_opener() = std::move(opener); }

}  // namespace browser
