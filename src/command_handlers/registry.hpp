#pragma once

// The slash-command handlers, one slot per handler name. Command dispatch (prompt_editor) calls
// them through this table, so the editor builds and runs before the subsystems that implement
// the commands. Each subsystem puts its handlers into the slots at start-up, for example
//
//   command_handlers::handlers().login_cmd = &login_cmd;
//
// A slot that nobody filled holds a stand-in that tells the user the command is not available yet.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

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

struct SlashHandlers {
  // Project and session commands.
  AsyncHandler init_cmd;                 // "/init"
  AsyncHandler reindex_cmd;              // "/reindex"
  PlainHandler quit_cmd;                 // "/quit", "/exit"
  PlainTextHandler help_cmd;             // "/help": the first parameter or nullopt
  AsyncParamsHandler mcp_cmd;            // "/mcp"
  AsyncHandler feedback_cmd;             // "/feedback"
  PlainHandler clear_cmd;                // "/clear"
  AsyncParamsHandler goal_cmd;           // "/goal"
  AsyncParamsHandler epic_cmd;           // "/epic"
  AsyncParamsHandler goal_import_cmd;    // "/load-goals"
  PlainParamsHandler autocommit_cmd;     // "/auto-commit"
  PlainParamsHandler lint_toggle_cmd;    // "/linting"
  PlainParamsHandler logging_cmd;        // "/logging"
  PlainParamsHandler test_toggle_cmd;    // "/testing"
  PlainParamsHandler build_toggle_cmd;   // "/building"
  // Sign-in.
  AsyncParamsHandler login_cmd;          // "/login": the submission's lines, nullopt for Enter
  PlainHandler logout_cmd;               // "/logout"
  // Billing, usage and updates.
  AsyncHandler usage_cmd;                // "/usage"
  AsyncHandler card_cmd;                 // "/payment-details"
  AsyncTextHandler topup_cmd;            // "/add-funds": the first parameter or nullopt
  PlainParamsHandler autotopup_cmd;      // "/auto-charge"
  PlainParamsHandler rate_cmd;           // "/dev-rate"
  AsyncHandler upgrade_cmd;              // "/upgrade"
  // Chat.
  AsyncParamsHandler chat_cmd;           // "/chat"
};

// The process-wide table. Its slots start as stand-ins (see below) and are never empty unless a
// caller assigns an empty function; dispatch treats an empty slot like a stand-in.
SlashHandlers& handlers();

// Puts the stand-ins back into every slot (for tests).
void reset_handlers();

// Fills the slots of /help, /feedback, /building, /testing, /linting, /logging, /auto-commit,
// /clear, /quit (also /exit), /init, /reindex, /goal and /chat with their handlers.
void register_session_commands();

// Fills the slots of /epic and /load-goals.
void register_goal_file_commands();

// The stand-in's message for a command word: "\nThe /usage command is not available yet."
std::string not_available_message(std::string_view command);

}  // namespace zembra::command_handlers
