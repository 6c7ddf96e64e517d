/*
 * Starts the goal cycle as a background task, publishes its handle to the workflow state and the
 * caller, and joins it so that cancelling the waiter also cancels the child.
 */
#include "command_handlers/handler_support.hpp"

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "pipelines/goal_cycle.hpp"

namespace zembra::command_handlers {
namespace {

asio::awaitable<void> run_cycle(std::shared_ptr<nlohmann::ordered_json> goals, std::filesystem::path file) {
  co_await goal_cycle::goal_cycle(std::move(goals), std::move(file));
}

}  // namespace

asio::awaitable<void> run_goal_iteration(std::shared_ptr<nlohmann::ordered_json> goals, std::filesystem::path file,
                                         rt::Task& task) {
  task = background_task(run_cycle(std::move(goals), std::move(file)));
  get_workflow_state().current_goals_iteration_task = task;
  co_await join_owned(task);
}

asio::awaitable<void> join_owned(rt::Task task) {
  try {
    co_await rt::join(task);
  } catch (const rt::Cancelled&) {
    // Requested before the rethrow, because nothing after it would run; other exceptions pass
    // through without a cancel.
    task.cancel();
    throw;
  }
}

}  // namespace zembra::command_handlers
