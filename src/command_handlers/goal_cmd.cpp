/*
 * Takes one goal or epic from prompt to finish: the parameters are checked, an older goal task is
 * cancelled and waited for, the input box opens, and the submitted text goes to the pipeline as a
 * background task that this coroutine joins. The goal task field in the workflow state is the
 * shared handle through which a later run finds and cancels this one. A run counter decides which
 * of several overlapping runs may clear that field and reopen the prompt.
 */
#include "command_handlers/goal_cmd.hpp"

#include "command_handlers/handler_support.hpp"

#include <cctype>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "pipelines/goal_pipeline.hpp"
#include "pipelines/goal_preparation.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {

namespace {

auto log() { return logger::get("goal_cmd"); }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, so a char above 0x7f has to pass through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each run of the command takes a number; only the newest may clear the goal task field and hand
// the prompt back, so a command that a newer one took over leaves the newer prompt alone.
std::uint64_t& newest_run() {
  static std::uint64_t n = 0;
  return n;
}

}  // namespace

std::optional<bool> get_continue_flag(const Params& params, const std::string& label) {
  if (!params || params->empty()) return false;
  if (params->size() == 1) {
    if (lower((*params)[0]) == "continue") return true;
    cout("\nError: Unsupported subcommand. Usage: /" + label + " [continue]", "red");
    return std::nullopt;
  }
  cout("\nError: Invalid command format. Usage: /" + label + " [continue]", "red");
  return std::nullopt;
}

void prepare_goal_input(const std::string& label, bool epic) {
  cout("\nPlease enter your " + label + ".", "green");
  cout("\nUp-Arrow for the last goal/epic", "white");
  cout("\nCtrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "white");
  if (!epic) cout("\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.", "white");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  // Without a terminal application only the lines above are printed; goal_cmd makes its own check
  // and reports the error.
  if (Ui* ui = get_state().tui) ui->enable_input("Enter your " + label + " here (Ctrl+S/Ctrl+Enter to submit)");
}

asio::awaitable<void> goal_cmd(Params params, bool epic) {
  const std::string label = epic ? "epic" : "goal";
  const std::optional<bool> continue_previous = get_continue_flag(params, label);
  // A usage error leaves before the counter moves, so a goal already running is not disturbed.
  if (!continue_previous) co_return;

  // The number is taken before the wait below. If the older run holds 1, the counter is 2 by the
  // time that run ends, so its final_step returns without touching the field or the prompt.
  const std::uint64_t run = ++newest_run();
  WorkflowState& wf = get_workflow_state();
  if (wf.current_goal_task && !wf.current_goal_task.done()) {
    log()->warn("Cancelling the previous goal task before starting another.");
    rt::Task older = wf.current_goal_task;
    older.cancel();
    // Let the older goal close (its own hand-back included) before this prompt opens.
    co_await rt::wait_done(older, std::chrono::seconds(1));
  }
  get_workflow_state().current_goal_task.reset();
  prepare_goal_input(label, epic);

  // The run number is captured by value, so it can be compared with the counter after every
  // suspension. While epic_input_restoration_owned is set, the field is still cleared but the
  // prompt is not reopened here.
  auto final_step = [run] {
    if (run != newest_run()) return;
    get_workflow_state().current_goal_task.reset();
    if (!get_workflow_state().epic_input_restoration_owned) receive_command();
  };

  try {
    Ui* ui = get_state().tui;
    if (ui == nullptr) throw std::runtime_error("The terminal application is not running.");
    // Stripping first makes a text of nothing but white space count as empty.
    const std::string goal_text = pytext::py_strip(co_await ui->wait_for_input());
    if (goal_text.empty()) {
      std::string capital = label;
      capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
      cout("\n" + capital + " input cancelled or empty.", "yellow");
    } else {
      get_workflow_state().last_goal = goal_text;
      rt::Task task = background_task(goal_pipeline::goal_pipeline(goal_text, *continue_previous, epic));
      goal_pipeline::mark_prompt_goal_task(task);
      // The handle is stored before the join suspends, so a later run can find this task and
      // cancel it.
      get_workflow_state().current_goal_task = task;
      co_await join_owned(task);
    }
  } catch (const rt::Cancelled&) {
    log()->debug("Goal command was cancelled by the user.");
  } catch (const std::exception&) {
    // A cancellation can also arrive as a std::exception; this test keeps it from being shown as
    // an error.
    if (rt::is_cancellation(std::current_exception())) {
      log()->debug("Goal command was cancelled by the user.");
    } else {
      cout("\nAn error occurred during " + label + " processing.", "red");
      log()->error("Error in goal command execution: {}", describe_error_chain(std::current_exception()));
    }
  } catch (...) {
    final_step();
    throw;
  }
  final_step();
}

}  // namespace zembra::command_handlers
