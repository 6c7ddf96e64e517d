/*
 * Checks the words after the command, prepares the codebase when it is not initialised, then runs
 * the chat pipeline with a flag for continuing. An ordinary failure during preparation is logged
 * and shown, and the chat starts anyway. Cancellation is different: the handlers rethrow it, so a
 * cancelled setup does not slide into a chat.
 */
#include "command_handlers/chat_cmd.hpp"

#include <cctype>
#include <exception>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "pipelines/chat_pipeline.hpp"
#include "platform/rt.hpp"
#include "summary_refresh/project_setup.hpp"

namespace zembra::command_handlers {

namespace {

auto log() { return logger::get("chat_cmd"); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Works only inside a catch block: elsewhere std::current_exception() is null.
bool is_task_cancellation() { return rt::is_cancellation(std::current_exception()); }

}  // namespace

asio::awaitable<void> chat_cmd(Params command_parts) {
  bool should_continue = false;
  // No parameters, whether absent or an empty list, leave the flag false; a single word must be
  // "continue" in any letter case, so "Continue" works; two or more words are refused.
  if (command_parts && command_parts->size() == 1) {
    if (lower(command_parts->front()) != "continue") {
      cout("\nError: Unsupported subcommand. Usage: /chat [continue]", "red");
      co_return;
    }
    should_continue = true;
  } else if (command_parts && command_parts->size() >= 2) {
    cout("\nError: Invalid command format. Usage: /chat [continue]", "red");
    co_return;
  }

  try {
    if (!is_initialised()) {
      cout("\nZembra has not been initialised for this codebase.");
      cout("Initialisation will now begin which might take some time, please be patient, this only needs to be done "
           "once.");
      // The inner try handles a failed setup; the outer one also covers errors from
      // is_initialised() itself.
      try {
        co_await project_setup::project_setup();
      } catch (const std::exception& e) {
        if (is_task_cancellation()) throw;
        log()->error("Error during codebase initialisation triggered by /chat: {}\n{}", e.what(),
                     describe_error_chain(std::current_exception()));
        cout("\nError preparing codebase for chat. Continuing to chat without codebase index.", "red");
      }
    }
  } catch (const std::exception& e) {
    if (is_task_cancellation()) throw;
    log()->error("Unexpected error while preparing codebase for chat: {}\n{}", e.what(),
                 describe_error_chain(std::current_exception()));
    cout("\nError indexing codebase for chat. Continuing to chat without index.", "yellow");
  }

  try {
    co_await chat_pipeline::chat_pipeline(should_continue);
  } catch (const std::exception& e) {
    if (is_task_cancellation()) throw;
    // chat_pipeline has handed the prompt back; the user still learns why the chat ended.
    log()->error("Error in chat session: {}\n{}", e.what(), describe_error_chain(std::current_exception()));
    cout("\nAn error occurred during the chat session.", "red");
  }
}

}  // namespace zembra::command_handlers
