#include "command_handlers/registry.hpp"

#include <stdexcept>
#include <string>

#include "command_handlers/autocommit_cmd.hpp"
#include "command_handlers/build_toggle_cmd.hpp"
#include "command_handlers/chat_cmd.hpp"
#include "command_handlers/clear_cmd.hpp"
#include "command_handlers/epic_cmd.hpp"
#include "command_handlers/feedback_cmd.hpp"
#include "command_handlers/goal_cmd.hpp"
#include "command_handlers/goal_import_cmd.hpp"
#include "command_handlers/help_cmd.hpp"
#include "command_handlers/init_cmd.hpp"
#include "command_handlers/lint_toggle_cmd.hpp"
#include "command_handlers/logging_cmd.hpp"
#include "command_handlers/login_cmd.hpp"
#include "command_handlers/logout_cmd.hpp"
#include "command_handlers/mcp_cmd.hpp"
#include "command_handlers/quit_cmd.hpp"
#include "command_handlers/reindex_cmd.hpp"
#include "command_handlers/test_toggle_cmd.hpp"
#include "command_handlers/usage_cmd.hpp"
#include "common/utils.hpp"

namespace zembra::command_handlers {
namespace {

void say_not_available(std::string_view command) { cout(not_available_message(command), "yellow"); }

// A coroutine keeps its own copy of the word: a capturing coroutine lambda would read the
// word from the table slot, which may be replaced before the task runs.
asio::awaitable<void> say_not_available_later(std::string command) {
  say_not_available(command);
  co_return;
}

// The stand-ins are named types, so has_handler can tell them from a registered handler.
struct PlainStandIn {
  std::string command;
  // The three overloads let this one type fill each Plain kind; arguments are accepted and
  // ignored.
  void operator()() const { say_not_available(command); }
  void operator()(OptText) const { say_not_available(command); }
  void operator()(Params) const { say_not_available(command); }
};
struct AsyncStandIn {
  std::string command;
  asio::awaitable<void> operator()() const { return say_not_available_later(command); }
  asio::awaitable<void> operator()(OptText) const { return say_not_available_later(command); }
  asio::awaitable<void> operator()(Params) const { return say_not_available_later(command); }
};

// The alternative chosen here is the one handler<H>() later accepts. A row that passes Params and
// is no direct call gets an AsyncParamsHandler, so asking for handler<PlainParamsHandler>() on it
// throws.
Handler stand_in(const SlashCommand& c) {
  std::string word(c.word);
  const bool direct = c.runs_as == RunsAs::DirectCall;
  switch (c.passes) {
    case Passes::Nothing:
      return direct ? Handler(PlainHandler(PlainStandIn{word})) : Handler(AsyncHandler(AsyncStandIn{word}));
    case Passes::FirstParam:
      return direct ? Handler(PlainTextHandler(PlainStandIn{word})) : Handler(AsyncTextHandler(AsyncStandIn{word}));
    case Passes::Params:
    // Both list forms share the return below the switch, which also gives the function a result on
    // every path.
    case Passes::Lines:
      break;
  }
  return direct ? Handler(PlainParamsHandler(PlainStandIn{word})) : Handler(AsyncParamsHandler(AsyncStandIn{word}));
}

// One slot per row, in table order; built once, so a slot never moves.
std::vector<Handler>& slots() {
  // Built on the first call, so a registration needs no set-up step before it.
  static std::vector<Handler> all = [] {
    std::vector<Handler> built;
    for (const SlashCommand& c : slash_commands()) built.push_back(stand_in(c));
    return built;
  }();
  return all;
}

// Turns an unknown word into an exception, so callers can use the row without a null check.
const SlashCommand& row_of(std::string_view word) {
  const SlashCommand* row = find_slash_command(word);
  if (row == nullptr) throw std::logic_error("no slash command " + std::string(word));
  return *row;
}

}  // namespace

Handler& slot(const SlashCommand& command) {
  // The row's distance from the start of the table is the slot index: the fourth row gives 3.
  // `command` must therefore refer to an element of slash_commands() itself; the address of a
  // copied row would give a meaningless index.
  return slots().at(static_cast<std::size_t>(&command - slash_commands().data()));
}

Handler& slot(std::string_view word) { return slot(row_of(word)); }

void throw_wrong_handler_kind(std::string_view word) {
  throw std::logic_error("the handler of " + std::string(word) + " is of another kind than its row declares");
}

bool has_handler(std::string_view word) {
  return std::visit(
      [](const auto& h) {
        return static_cast<bool>(h) && h.template target<PlainStandIn>() == nullptr &&
               h.template target<AsyncStandIn>() == nullptr;
      },
      slot(word));
}

void reset_handlers() {
  const auto& rows = slash_commands();
  // Slots are overwritten in place, so references obtained from slot() stay valid, but every
  // earlier registration is lost and must be made again.
  for (std::size_t i = 0; i < rows.size(); ++i) slots()[i] = stand_in(rows[i]);
}

void register_session_commands() {
  handler<PlainTextHandler>("/help") = [](OptText target) { help_cmd(std::move(target)); };
  handler<AsyncHandler>("/feedback") = &feedback_cmd;
  handler<PlainParamsHandler>("/building") = &build_toggle_cmd;
  handler<PlainParamsHandler>("/testing") = &test_toggle_cmd;
  handler<PlainParamsHandler>("/linting") = &lint_toggle_cmd;
  handler<PlainParamsHandler>("/logging") = &logging_cmd;
  handler<PlainParamsHandler>("/auto-commit") = &autocommit_cmd;
  handler<PlainHandler>("/clear") = &clear_cmd;
  handler<PlainHandler>("/quit") = &quit_cmd;
  handler<AsyncHandler>("/init") = &init_cmd;
  handler<AsyncHandler>("/reindex") = &reindex_cmd;
  // goal_cmd can also take a second argument, as the /epic service below shows; this lambda passes
  // the parameters alone.
  handler<AsyncParamsHandler>("/goal") = [](Params params) { return goal_cmd(std::move(params)); };
  handler<AsyncParamsHandler>("/chat") = &chat_cmd;
}

void register_goal_file_commands() {
  handler<AsyncParamsHandler>("/epic") = &epic_cmd;
  // /epic gets its way to call goal_cmd with the `epic` flag here, so its slot and this service
  // are filled together.
  epic_cmd_services().goal_cmd = [](Params params, bool epic) { return goal_cmd(std::move(params), epic); };
  handler<AsyncParamsHandler>("/load-goals") = [](Params params) { return goal_import_cmd(std::move(params)); };
}

// A word the table lacks, or a handler kind that disagrees with its row, throws std::logic_error
// during this call and not later when a user types the command.
void register_slash_commands() {
  register_login_cmd();
  register_logout_cmd();
  register_billing_commands();
  register_session_commands();
  register_goal_file_commands();
  register_mcp_cmd();
}

std::string not_available_message(std::string_view command) {
  return "\nThe " + std::string(command) + " command is not available yet.";
}

}  // namespace zembra::command_handlers
