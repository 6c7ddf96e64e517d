#include "task_board.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "exceptions.hpp"
#include "logger.hpp"
#include "prompt_editor.hpp"
#include "state.hpp"
#include "ui.hpp"
#include "utils.hpp"

namespace zembra {

namespace {

// The longest the reset waits for one cancelled task to finish.
constexpr auto kCleanupBound = std::chrono::seconds(1);

std::shared_ptr<spdlog::logger> log() { return logger::get("task_board"); }

// Watches a cancelled task for at most the bound; never cancels it again.
asio::awaitable<void> await_task_cancellation(rt::Task task, const char* task_name) {
  bool finished = co_await rt::wait_done(task, kCleanupBound);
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

// True when the task was still running and has been cancelled and waited for.
asio::awaitable<bool> cancel_task_if_active(rt::Task task, const char* task_name) {
  if (!task || task.done()) co_return false;
  task.cancel();
  co_await await_task_cancellation(task, task_name);
  co_return true;
}

// Cancels the task of a field and empties the field if it still holds that very task (its owner
// may have put a new one there while the reset waited).
asio::awaitable<bool> cancel_and_forget(rt::Task& (*field)(), const char* task_name) {
  rt::Task task = field();
  if (!co_await cancel_task_if_active(task, task_name)) co_return false;
  if (field() == task) field().reset();
  co_return true;
}

rt::Task& goals_iteration_field() { return get_workflow_state().current_goals_iteration_task; }
rt::Task& goal_loader_field() { return get_workflow_state().current_goal_loader_task; }
rt::Task& mcp_settings_field() { return get_state().tasks.current_mcp_settings_task; }
rt::Task& login_field() { return get_state().tasks.current_login_task; }

asio::awaitable<bool> cancel_workflow_tasks() {
  bool aborted = co_await cancel_task_if_active(get_workflow_state().current_goal_task, "current_goal_task");
  if (co_await cancel_and_forget(&goals_iteration_field, "current_goals_iteration_task")) aborted = true;
  if (co_await cancel_and_forget(&goal_loader_field, "current_goal_loader_task")) aborted = true;
  co_return aborted;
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
  cout("\nZembra has been reset, enter a command to continue.", "yellow");
  get_issue()["yolo"] = false;
  if (get_workflow_state().input_mode == InputMode::CHAT) {
    co_await abort_chat_reset();
    co_return;
  }
  bool aborted = cancel_waiting_input();
  if (co_await cancel_workflow_tasks()) aborted = true;
  if (co_await cancel_application_tasks()) aborted = true;
  restore_command_mode(aborted);
}

}  // namespace zembra
