/*
 * Small helpers the pipeline steps share for logging, output and guarded awaits; those that need
 * the terminal interface look it up in the global state on each call.
 */
#include "pipelines/goal_step_support.hpp"

#include <cctype>
#include <exception>
#include <stdexcept>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::goal_pipeline {

std::shared_ptr<spdlog::logger> log() { return logger::get("goal_pipeline"); }

bool truthy(const Json& v) { return pyjson::py_truthy(v); }

std::string ascii_lower(std::string s) {
  // The cast avoids undefined behaviour for negative chars.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Ui& tui() {
  Ui* ui = get_state().tui;
  if (ui == nullptr) throw std::runtime_error("The terminal application is not running.");
  return *ui;
}

void print_styled(const std::vector<StyledSegment>& segments) {
  // Without an interface the text still prints, only without its styles.
  if (Ui* ui = get_state().tui) {
    ui->print_styled(segments);
  } else {
    std::string all;
    for (const auto& s : segments) all += s.text;
    cout(all);
  }
}

void echo_markdown(const std::string& text) { cout("---\n\n" + pytext::py_strip(text) + "\n\n---", "markdown"); }

// Turns a failure into a log line and false, but rethrows cancellation so a cancelled run stops.
// The body is taken by value, which keeps its captures alive until it finishes.
rt::awaitable<bool> logged(std::function<rt::awaitable<void>()> body, const char* what) {
  try {
    co_await body();
    co_return true;
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("{}: {}", what, describe_error_chain(std::current_exception()));
  }
  co_return false;
}

}  // namespace zembra::goal_pipeline
