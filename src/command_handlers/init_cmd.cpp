#include "command_handlers/init_cmd.hpp"

#include <exception>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/allocator.hpp"
#include "platform/rt.hpp"
#include "summary_refresh/project_setup.hpp"

namespace zembra::command_handlers {

asio::awaitable<void> init_cmd() {
  TaskState& tasks = get_state().tasks;
  auto log = logger::root();
  if (tasks.current_init_task && !tasks.current_init_task.done()) {
    log->warn("init_cmd called while a previous init task was active. Cancelling old task.");
    tasks.current_init_task.cancel();
  }
  tasks.current_init_task.reset();

  rt::Task own;
  std::exception_ptr outcome;
  try {
    own = background_task(project_setup::project_setup());
    // Indexing a large project leaves much freed memory behind; it goes back to the system once
    // the set-up ends, by a reset too.
    own.add_done_callback([](const rt::Task&) { ::platform::release_free_memory(); });
    tasks.current_init_task = own;
    co_await rt::join(tasks.current_init_task);
  } catch (...) {
    outcome = std::current_exception();
  }
  // Awaiting the task ties it to this handler: a handler cancelled while it waits stops it too.
  if (own && !own.done()) own.cancel();
  if (outcome) {
    if (rt::is_cancellation(outcome)) {
      log->debug("init_cmd was cancelled by user (Ctrl+R or programmatic abort).");
    } else {
      const std::string text = error_message(outcome);
      cout("\nAn error occurred during codebase initialization: " + text, "red");
      log->error("Error in init_cmd execution: {}\n{}", text, describe_error_chain(outcome));
    }
  }
  // A newer /init may already track its own task; only this handler's own is forgotten.
  if (tasks.current_init_task == own) tasks.current_init_task.reset();
  receive_command();
}

}  // namespace zembra::command_handlers
