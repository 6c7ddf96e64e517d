#include "command_handlers/registry.hpp"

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
#include "command_handlers/quit_cmd.hpp"
#include "command_handlers/reindex_cmd.hpp"
#include "command_handlers/test_toggle_cmd.hpp"
#include "utils.hpp"

namespace zembra::command_handlers {
namespace {

void say_not_available(std::string_view command) { cout(not_available_message(command), "yellow"); }

PlainHandler plain_stand_in(std::string command) {
  return [command] { say_not_available(command); };
}
PlainTextHandler plain_text_stand_in(std::string command) {
  return [command](OptText) { say_not_available(command); };
}
PlainParamsHandler plain_params_stand_in(std::string command) {
  return [command](Params) { say_not_available(command); };
}
// A coroutine keeps its own copy of the word: a capturing coroutine lambda would read the
// word from the table slot, which may be replaced before the task runs.
asio::awaitable<void> say_not_available_later(std::string command) {
  say_not_available(command);
  co_return;
}

AsyncHandler async_stand_in(std::string command) {
  return [command] { return say_not_available_later(command); };
}
AsyncTextHandler async_text_stand_in(std::string command) {
  return [command](OptText) { return say_not_available_later(command); };
}
AsyncParamsHandler async_params_stand_in(std::string command) {
  return [command](Params) { return say_not_available_later(command); };
}

SlashHandlers stand_ins() {
  SlashHandlers h;
  h.init_cmd = async_stand_in("/init");
  h.reindex_cmd = async_stand_in("/reindex");
  h.quit_cmd = plain_stand_in("/quit");
  h.help_cmd = plain_text_stand_in("/help");
  h.mcp_cmd = async_params_stand_in("/mcp");
  h.feedback_cmd = async_stand_in("/feedback");
  h.clear_cmd = plain_stand_in("/clear");
  h.goal_cmd = async_params_stand_in("/goal");
  h.epic_cmd = async_params_stand_in("/epic");
  h.goal_import_cmd = async_params_stand_in("/load-goals");
  h.autocommit_cmd = plain_params_stand_in("/auto-commit");
  h.lint_toggle_cmd = plain_params_stand_in("/linting");
  h.logging_cmd = plain_params_stand_in("/logging");
  h.test_toggle_cmd = plain_params_stand_in("/testing");
  h.build_toggle_cmd = plain_params_stand_in("/building");
  h.login_cmd = async_params_stand_in("/login");
  h.logout_cmd = plain_stand_in("/logout");
  h.usage_cmd = async_stand_in("/usage");
  h.card_cmd = async_stand_in("/payment-details");
  h.topup_cmd = async_text_stand_in("/add-funds");
  h.autotopup_cmd = plain_params_stand_in("/auto-charge");
  h.rate_cmd = plain_params_stand_in("/dev-rate");
  h.upgrade_cmd = async_stand_in("/upgrade");
  h.chat_cmd = async_params_stand_in("/chat");
  return h;
}

}  // namespace

SlashHandlers& handlers() {
  static SlashHandlers table = stand_ins();
  return table;
}

void reset_handlers() { handlers() = stand_ins(); }

void register_session_commands() {
  SlashHandlers& h = handlers();
  h.help_cmd = [](OptText target) { help_cmd(std::move(target)); };
  h.feedback_cmd = &feedback_cmd;
  h.build_toggle_cmd = &build_toggle_cmd;
  h.test_toggle_cmd = &test_toggle_cmd;
  h.lint_toggle_cmd = &lint_toggle_cmd;
  h.logging_cmd = &logging_cmd;
  h.autocommit_cmd = &autocommit_cmd;
  h.clear_cmd = &clear_cmd;
  h.quit_cmd = &quit_cmd;
  h.init_cmd = &init_cmd;
  h.reindex_cmd = &reindex_cmd;
  h.goal_cmd = [](Params params) { return goal_cmd(std::move(params)); };
  h.chat_cmd = &chat_cmd;
}

void register_goal_file_commands() {
  SlashHandlers& h = handlers();
  h.epic_cmd = &epic_cmd;
  epic_cmd_services().goal_cmd = [](Params params, bool epic) { return goal_cmd(std::move(params), epic); };
  h.goal_import_cmd = [](Params params) { return goal_import_cmd(std::move(params)); };
}

std::string not_available_message(std::string_view command) {
  return "\nThe " + std::string(command) + " command is not available yet.";
}

}  // namespace zembra::command_handlers
