/*
 * Runs one update of the codebase index: it disables input, sets the project files, then starts
 * the summary refresh as a background task and waits for it. The task is published as
 * current_reindex_task, which a later call checks before starting. Success, failure and
 * cancellation all meet at the end, where that entry is reset and receive_command() is called; a
 * refused second run returns before touching either.
 */
#include "command_handlers/reindex_cmd.hpp"

#include <exception>
#include <memory>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "index/codebase.hpp"
#include "platform/allocator.hpp"
#include "platform/rt.hpp"
#include "summary_refresh/project_digests.hpp"

namespace zembra::command_handlers {

namespace {
// The coroutine shares ownership of the result, so it can still write there if reindex_cmd has
// ended first; a reference into that frame could dangle.
rt::awaitable<void> refresh_into(std::shared_ptr<project_digests::RefreshOutcome> outcome) {
  *outcome = co_await project_digests::project_digests();
}
}  // namespace

asio::awaitable<void> reindex_cmd() {
  TaskState& tasks = get_state().tasks;
  const rt::Task active_task = tasks.current_reindex_task;
  if (active_task && !active_task.done()) {
    cout("\nCodebase index update already in progress.", "yellow");
    co_return;
  }
  tasks.current_reindex_task.reset();
  if (Ui* ui = get_state().tui) ui->disable_input("Updating codebase index");

  auto log = logger::root();
  std::exception_ptr outcome;
  rt::Task refresh;
  try {
    co_await codebase::set_project_files();
    auto result = std::make_shared<project_digests::RefreshOutcome>();
    refresh = background_task(refresh_into(result));
    refresh.add_done_callback([](const rt::Task&) { ::platform::release_free_memory(); });
    tasks.current_reindex_task = refresh;
    co_await rt::join(tasks.current_reindex_task);
    // A refresh that stopped has said so in red already.
    if (auto shortfall = project_digests::shortfall_line(*result)) {
      if (!result->stopped) cout(shortfall->text, shortfall->style);
    } else {
      cout("\nCodebase index is up-to-date.", "green");
    }
  } catch (...) {
    // The exception is kept, not rethrown, so that the clean-up below runs for every outcome. A
    // cancellation is then only logged at debug level, while other errors are also shown in red.
    outcome = std::current_exception();
  }
  // Awaiting the task ties it to this handler: a handler cancelled while it waits stops it too.
  if (refresh && !refresh.done()) refresh.cancel();
  if (outcome) {
    if (rt::is_cancellation(outcome)) {
      log->debug("reindex_cmd was cancelled.");
    } else {
      cout("\nAn error occurred while updating the codebase index.", "red");
      log->error("Error during /reindex command\n{}", describe_error_chain(outcome));
    }
  }
  tasks.current_reindex_task.reset();
  receive_command();
}

}  // namespace zembra::command_handlers
