#pragma once

// The slash-command handlers, one slot per row of the command table (command_table.hpp). Command
// dispatch (prompt_editor) calls them through these slots, so the editor builds and runs before
// the subsystems that implement the commands. Each subsystem puts its handlers into the slots at
// start-up, typed as the row declares them, for example
//
//   command_handlers::handler<AsyncParamsHandler>("/login") = &login_cmd;
//
// A slot that nobody filled holds a stand-in that tells the user the command is not available yet.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "command_handlers/command_table.hpp"

namespace zembra::command_handlers {

using Params = std::optional<std::vector<std::string>>;  // nullopt: no parameter list given
using OptText = std::optional<std::string>;

// Plain handlers run to their end inside the key handler; asynchronous ones are coroutines that
// dispatch starts as background tasks and never awaits.
using PlainHandler = std::function<void()>;
using PlainTextHandler = std::function<void(OptText)>;
using PlainParamsHandler = std::function<void(Params)>;
using AsyncHandler = std::function<asio::awaitable<void>()>;
using AsyncTextHandler = std::function<asio::awaitable<void>(OptText)>;
using AsyncParamsHandler = std::function<asio::awaitable<void>(Params)>;

// A slot holds the one kind that its row's `passes` and `runs_as` call for: Nothing, FirstParam
// and Params (or Lines) take the Plain* kinds for a direct call and the Async* kinds for a
// background task.
using Handler = std::variant<PlainHandler, PlainTextHandler, PlainParamsHandler, AsyncHandler, AsyncTextHandler,
                             AsyncParamsHandler>;

// The slot of a row of the table. Its handler is never empty unless a caller assigns an empty
// function; dispatch treats an empty slot like a stand-in.
Handler& slot(const SlashCommand& command);

// The slot of a command word (or alias). Throws std::logic_error for a word the table does not
// hold, or when the row calls for another kind of handler than H.
Handler& slot(std::string_view word);
template <class H>
H& handler(std::string_view word);

// False while the slot holds its stand-in (or an empty function).
bool has_handler(std::string_view word);

// Puts the stand-ins back into every slot (for tests).
void reset_handlers();

// Fills the slots of /help, /feedback, /building, /testing, /linting, /logging, /auto-commit,
// /clear, /quit (also /exit), /init, /reindex, /goal and /chat with their handlers.
void register_session_commands();

// Fills the slots of /epic and /load-goals.
void register_goal_file_commands();

// Every registration above and those of the handler files: what the program does at start-up.
void register_slash_commands();

// The stand-in's message for a command word: "\nThe /usage command is not available yet."
std::string not_available_message(std::string_view command);

// --- implementation ---

[[noreturn]] void throw_wrong_handler_kind(std::string_view word);

template <class H>
H& handler(std::string_view word) {
  H* typed = std::get_if<H>(&slot(word));
  if (typed == nullptr) throw_wrong_handler_kind(word);
  return *typed;
}

}  // namespace zembra::command_handlers
