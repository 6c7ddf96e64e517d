#include "app/task_board.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "app/prompt_editor.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "pipelines/auto_commit.hpp"

namespace zembra {

namespace {

// The longest the reset waits for one cancelled task to finish.
constexpr auto kCleanupBound = std::chrono::seconds(1);

std::shared_ptr<spdlog::logger> log() { return logger::get("task_board"); }

// Watches a cancelled task for at most the bound; never cancels it again.
asio::awaitable<void> await_task_cancellation(rt::Task task, const char* task_name,
                                              rt::Duration bound = kCleanupBound) {
  bool finished = co_await rt::wait_done(task, bound);
  if (!finished) {
    log()->warn("Cancelled {} did not stop within the cleanup bound.", task_name);
    co_return;
  }
  if (task.cancelled()) co_return;
  if (auto error = task.error(); error && !rt::is_cancellation(error)) {
    log()->error("Exception while awaiting cancelled {}: {}\nTraceback: {}", task_name, error_message(error),
                 describe_error_chain(error));
  }
}

// True when the task was still running and has been cancelled and waited for. `stopped` was
// cancelled and waited for already (stop_committing_goal): it counts, but is not cancelled again.
asio::awaitable<bool> cancel_task_if_active(rt::Task task, const char* task_name, rt::Task stopped = {}) {
  if (task && task == stopped) co_return true;
  if (!task || task.done()) co_return false;
  task.cancel();
  co_await await_task_cancellation(task, task_name);
  co_return true;
}

// Cancels the task of a field and empties the field if it still holds that very task (its owner
// may have put a new one there while the reset waited).
asio::awaitable<bool> cancel_and_forget(rt::Task& (*field)(), const char* task_name, rt::Task stopped = {}) {
  rt::Task task = field();
  if (!co_await cancel_task_if_active(task, task_name, stopped)) co_return false;
  if (field() == task) field().reset();
  co_return true;
}

rt::Task& goal_field() { return get_workflow_state().current_goal_task; }
rt::Task& goals_iteration_field() { return get_workflow_state().current_goals_iteration_task; }
rt::Task& goal_loader_field() { return get_workflow_state().current_goal_loader_task; }
rt::Task& mcp_settings_field() { return get_state().tasks.current_mcp_settings_task; }
rt::Task& login_field() { return get_state().tasks.current_login_task; }

asio::awaitable<bool> cancel_workflow_tasks(rt::Task stopped) {
  bool aborted = co_await cancel_task_if_active(goal_field(), "current_goal_task", stopped);
  if (co_await cancel_and_forget(&goals_iteration_field, "current_goals_iteration_task", stopped)) aborted = true;
  if (co_await cancel_and_forget(&goal_loader_field, "current_goal_loader_task", stopped)) aborted = true;
  co_return aborted;
}

// A goal whose auto-commit is using git is cancelled before the reset says anything, and given the
// time its commit needs to end or be stopped: what became of the commit is shown before the reset
// notice, and no git of the goal outlives the reset. Only a goal task that the reset cancels anyway
// (one of the workflow's three fields); the task when there was one.
asio::awaitable<rt::Task> stop_committing_goal() {
  const rt::Task task = goal_pipeline::auto_commit_task();
  if (!task) co_return rt::Task();
  const char* task_name = nullptr;
  if (task == goal_field()) task_name = "current_goal_task";
  else if (task == goals_iteration_field()) task_name = "current_goals_iteration_task";
  else if (task == goal_loader_field()) task_name = "current_goal_loader_task";
  if (task_name == nullptr) co_return rt::Task();
  task.cancel();
  co_await await_task_cancellation(task, task_name, goal_pipeline::auto_commit_stop_bound());
  co_return task;
}

asio::awaitable<bool> cancel_application_tasks() {
  bool aborted = co_await cancel_task_if_active(get_state().tasks.current_init_task, "current_init_task");
  if (co_await cancel_task_if_active(get_state().tasks.current_reindex_task, "current_reindex_task")) aborted = true;
  if (co_await cancel_and_forget(&mcp_settings_field, "current_mcp_settings_task")) aborted = true;
  if (co_await cancel_and_forget(&login_field, "current_login_task")) aborted = true;
  co_return aborted;
}

asio::awaitable<void> cancel_current_chat_task() {
  rt::Task task = get_state().chat.current_chat_task;
  if (!task) co_return;
  if (task.done()) {
    get_state().chat.current_chat_task.reset();
    co_return;
  }
  task.cancel();
  co_await await_task_cancellation(task, "chat task");
  get_state().chat.current_chat_task.reset();
}

// Leaving chat: cancels the pending prompt whatever it was and empties the box; errors ignored.
void cancel_input_future() {
  Ui* ui = get_state().tui;
  if (ui == nullptr) return;
  try {
    if (auto* host = dynamic_cast<PromptHost*>(ui); host && host->input_future && !host->input_future->done())
      host->input_future->cancel();
  } catch (const std::exception&) {
  }
  try {
    ui->set_input_text("");
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> abort_chat_reset() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  co_await cancel_current_chat_task();
  get_state().chat.thinking_level = ThinkingLevel::DEFAULT;
  receive_command();
  cancel_input_future();
}

// Cancels a prompt that is waiting for text or a key; true when it did.
bool cancel_waiting_input() {
  InputMode mode = get_workflow_state().input_mode;
  Ui* ui = get_state().tui;
  auto* host = dynamic_cast<PromptHost*>(ui);  // an application without prompt fields has no future
  rt::InputFuturePtr future = host ? host->input_future : nullptr;
  bool waiting_mode =
      mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT || mode == InputMode::PICKER;
  if (waiting_mode && future && !future->done()) {
    future->cancel();
    return true;
  }
  return false;
}

void restore_command_mode(bool aborted_something) {
  Ui* ui = get_state().tui;
  if (aborted_something || get_workflow_state().input_mode != InputMode::COMMAND ||
      (ui != nullptr && ui->is_input_disabled())) {
    receive_command();
  }
}

}  // namespace

asio::awaitable<void> abort_process() {
  rt::Task stopped;
  if (get_workflow_state().input_mode != InputMode::CHAT) stopped = co_await stop_committing_goal();
  cout("\nZembra has been reset, enter a command to continue.", "yellow");
  get_issue()["yolo"] = false;
  if (get_workflow_state().input_mode == InputMode::CHAT) {
    co_await abort_chat_reset();
    co_return;
  }
  bool aborted = cancel_waiting_input();
  if (co_await cancel_workflow_tasks(stopped)) aborted = true;
  if (co_await cancel_application_tasks()) aborted = true;
  restore_command_mode(aborted);
}

}  // namespace zembra
