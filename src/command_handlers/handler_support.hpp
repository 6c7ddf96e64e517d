#pragma once

// Shared by the slash-command handlers that take the input away while they work, and by those
// that run a set of goals.

#include <exception>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::command_handlers {

// Runs `body` and returns its failure (a std::exception) for the handler to report, or null.
// Anything else — the task's cancellation — calls `give_input_back` and goes on unchanged, so
// the prompt is never left disabled.
inline asio::awaitable<std::exception_ptr> capture_failure(asio::awaitable<void> body, void (*give_input_back)()) {
  try {
    co_await std::move(body);
  } catch (const std::exception&) {
    co_return std::current_exception();
  } catch (...) {
    give_input_back();
    throw;
  }
  co_return nullptr;
}

// Waits for a task the handler started and owns: the handler's own cancellation ends the task too.
asio::awaitable<void> join_owned(rt::Task task);

// Runs the goal cycle over `goals` (read from `file`) as the session's goal-iteration task and
// waits for it; `task` holds that task from its start, for the handler's clean-up. The handler's
// own cancellation ends the goal run it waits for.
asio::awaitable<void> run_goal_iteration(std::shared_ptr<nlohmann::ordered_json> goals, std::filesystem::path file,
                                         rt::Task& task);

}  // namespace zembra::command_handlers
