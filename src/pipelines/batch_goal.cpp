/*
 * Runs one goal, read from a file named on the command line, through the goal pipeline and turns
 * its outcome into a process exit status. The coroutine reads and cleans the text, waits for a
 * pending sign-in, checks the credentials, then starts the pipeline as a background task and joins
 * it. The pipeline's result comes back through the shared workflow state's `goal_status`, not as a
 * return value. The exit status is kept in a file-level variable that outlives the coroutine.
 */
#include "pipelines/batch_goal.hpp"

#include <exception>
#include <limits>
#include <string>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "pipelines/goal_cycle.hpp"
#include "platform/term/terminal.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::batch_goal {
namespace {

std::optional<int> g_exit_status;

// The largest goal text file read: a goal is prose, not a data set.
constexpr std::size_t kGoalTextLimit = std::size_t{4} << 20;

void write_stderr_line(const std::string& text) { term::write_stderr(text + "\n"); }

// The status is stored before the UI is told to exit, so it is already in place when the UI ends.
// With no UI, only the status is recorded.
void close_application(int status) {
  g_exit_status = status;
  if (Ui* ui = get_state().tui) ui->exit();
}

// Bytes that are not UTF-8 are dropped; CR LF and CR become LF.
std::string decode_goal_text(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    char32_t cp = pytext::next_code_point(bytes, i);
    // A bad byte and a genuine U+FFFD both decode to 0xFFFD, so the source bytes decide: exactly
    // EF BF BD is kept, anything else is skipped. "a\xFF" followed by "b" gives "ab".
    if (cp == 0xFFFD && !(i - start == 3 && bytes.compare(start, 3, "\xEF\xBF\xBD") == 0)) continue;
    text.append(bytes, start, i - start);
  }
  // Newlines are converted after the bad bytes are gone, so a CR and LF that had one between them
  // count as a single break.
  return pytext::universal_newlines(text);
}

bool signed_in(const AuthState& auth) {
  if (!auth.firebase_id_token || auth.firebase_id_token->empty()) return false;
  return auth.user_id && !auth.user_id->empty();
}

}  // namespace

std::optional<int> exit_status() { return g_exit_status; }
void reset_for_tests() { g_exit_status.reset(); }

rt::awaitable<void> batch_goal() {
  SessionStore& state = get_state();
  // A --yolo given on the command line belongs to the command-line goal only: whatever becomes of
  // that goal (never read, never signed in, run, cancelled), no later goal inherits it.
  struct ClearYolo {
    ~ClearYolo() {
      // Erasing by key throws on JSON that is not an object, and a throw from a destructor would
      // end the program, hence the type check.
      if (SessionStore* s = try_get_state(); s != nullptr && s->cli_options.is_object())
        s->cli_options.erase("yolo");
    }
  } clear_yolo;
  auto goal_path = cli_option_text(state, "goal");
  if (!goal_path || goal_path->empty()) co_return;
  const bool exit_when_done = cli_option_flag(state, "exit");

  std::string goal_text;
  try {
    goal_text = decode_goal_text(pytext::read_file(*goal_path, kGoalTextLimit));
  } catch (const std::exception& e) {
    auto error = std::current_exception();
    cout("\nFailed to read goal file: " + *goal_path, "red");
    logger::root()->error("Error reading CLI goal file {}: {}\nTraceback: {}", *goal_path, e.what(),
                          describe_error_chain(error));
    write_stderr_line("Error: failed to read goal file " + *goal_path + ": " + e.what());
    if (exit_when_done) close_application(kExitUnreadableFile);
    co_return;
  }

  if (rt::Task login = state.tasks.auto_login_task) {
    // Waits without taking over the sign-in's own outcome; only this task's cancellation ends the wait.
    co_await rt::wait_done(login, std::chrono::hours(24 * 365 * 10));
    // A sign-in error is only logged here; the credentials check below decides whether the goal
    // runs.
    if (std::exception_ptr error = login.error(); error && !rt::is_cancellation(error))
      logger::root()->debug("auto_login_task raised an exception\nTraceback: {}", describe_error_chain(error));
  }

  if (!signed_in(get_state().auth)) {
    std::string message = "\nAutomatic login failed; aborting CLI goal: " + *goal_path;
    cout(message, "red");
    write_stderr_line(message);
    if (exit_when_done) close_application(kExitNotSignedIn);
    co_return;
  }

  WorkflowState& workflow = get_workflow_state();
  // Cleared so that a status left by an earlier goal cannot be read as this run's result.
  workflow.goal_status = std::nullopt;
  if (Ui* ui = get_state().tui) ui->disable_input("Running goal from CLI");

  bool cancelled = false;
  try {
    try {
      workflow.current_goal_task = background_task(goal_cycle::run_goal_pipeline(goal_text, std::nullopt));
      co_await rt::join(workflow.current_goal_task);
    } catch (const rt::Cancelled&) {
      cancelled = true;
    } catch (const std::exception&) {
      auto error = std::current_exception();
      // Execution goes on to the status checks below. If the pipeline threw before setting a
      // status, it is still nullopt, which equals none of the strings, so the run counts as
      // failed.
      logger::root()->error("Error while awaiting the CLI goal workflow: {}\nTraceback: {}", error_message(error),
                            describe_error_chain(error));
    }
    if (cancelled) {
      cout("\nCLI goal cancelled by user.", "yellow");
      write_stderr_line("CLI goal cancelled by user.");
      // A cancelled run records status 1 but leaves the UI open, even with --exit.
      g_exit_status = kExitGoalFailed;
      co_return;
    }

    const std::optional<std::string> status = get_workflow_state().goal_status;
    if (!exit_when_done) {
      g_exit_status = status == "success" ? kExitSuccess : kExitGoalFailed;
      co_return;
    }
    if (status == "success") {
      write_stderr_line("CLI goal completed successfully.");
      close_application(kExitSuccess);
    } else if (status == "failure") {
      write_stderr_line("CLI goal failed.");
      close_application(kExitGoalFailed);
    } else if (status == "cancelled") {
      g_exit_status = kExitGoalFailed;
    } else {
      write_stderr_line("CLI goal did not complete successfully.");
      close_application(kExitGoalFailed);
    }
  } catch (const std::exception&) {
    write_stderr_line("Error running the CLI goal.");
    close_application(kExitGoalFailed);
  }
}

}  // namespace zembra::batch_goal
