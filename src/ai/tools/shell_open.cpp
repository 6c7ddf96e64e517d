#include "ai/tools/shell_open.hpp"

#include <cstdio>
#include <vector>

#include "ai/tools/approval_prompt.hpp"
#include "ai/tools/shell_allowlists.hpp"
#include "ai/tools/shell_command_policy.hpp"
#include "ai/tools/shell_words.hpp"
#include "ai/tools/tool_support.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/rt.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/confined_run.hpp"
#include "sandbox/sandbox_guard.hpp"

namespace zembra::ai::tools {

namespace {

auto log() { return logger::get("shell_open"); }

bool issue_flag(std::string_view key) {
  const Json& issue = get_workflow_state().issue;
  if (!issue.is_object()) return false;
  auto it = issue.find(key);
  return it != issue.end() && pyjson::py_truthy(*it);
}

// What the user approved (or YOLO mode) runs unconfined; what the policy let through alone runs
// sandboxed, below.
asio::awaitable<std::string> run(const std::string& command) {
  const Json record = co_await run_goal_command(command, SHELL_TIMEOUT);
  co_return process_shell_output(record);
}

}  // namespace

void note_user_approval() { sandbox_guard_user_approved(); }

asio::awaitable<std::string> shell_open(std::string command, std::string reason) {
  std::string shown = command;
  try {
    Ui* tui = get_state().tui;
    log()->info("[TOOL] shell_open({})", command);

    const std::string trimmed = pytext::py_strip(command);
    shown = trimmed;
    if (trimmed.empty()) co_return shell_error(trimmed, "Empty command received.");
    split_command_words(trimmed);  // a text that cannot be split fails the call

    const bool full_auto = issue_flag("full_auto");
    const bool yolo = issue_flag("yolo");
    if (yolo) co_return co_await run(trimmed);

    const std::string canonical = canonicalize_command(trimmed);
    if (get_workflow_state().approved_shell_commands.contains(canonical)) co_return co_await run(trimmed);

    auto& project = get_project_state();
    const Json config = project.project_config && project.project_config->is_object() ? *project.project_config
                                                                                       : Json::object();
    const PolicyVerdict verdict = is_command_blocked(trimmed, config, project.project_root);
    // What the policy passes runs unasked only where the guard can vouch for the project and what a
    // later start trusts lies out of the command's reach (the run looks first, and starts nothing
    // where not); else it needs the user's approval like any other command, and the model is told
    // which of the two held.
    std::string policy_message = verdict.message.value_or("");
    if (!verdict.blocked) {
      const Json record = co_await run_goal_command(trimmed, SHELL_TIMEOUT, /*sandboxed=*/true);
      if (!refused_by_guard(record)) co_return process_shell_output(record);
      policy_message = sandbox_refusal(record);
    }

    if (full_auto) {
      // Refused for what Zembra keeps or a secret's link, not by the policy: said, so that the user
      // learns why a command the policy passes did not run.
      if (const std::string_view why = sandbox_ask_reason(policy_message); !why.empty())
        cout("\nSkipped the shell command `" + visible_text(trimmed, false) + "`: " + std::string(why) +
                 ", so it needs your permission, which a full-auto goal does not ask for.",
             "yellow");
      co_return shell_error(trimmed, policy_message);
    }
    const Json& cli = get_state().cli_options;
    if (cli.is_object() && cli.contains("goal") && pyjson::py_truthy(cli["goal"]))
      co_return shell_error(trimmed, !sandbox_ask_reason(policy_message).empty()
                                         ? policy_message
                                         : std::string(UNATTENDED_CLI_REFUSAL));
    // Nobody to ask: the command stays refused.
    if (!tui) co_return shell_error(trimmed, policy_message);

    std::vector<std::string> keys = {"y", "g", "d", "r"};
    for (const auto& line : shell_approval_prompt(trimmed, reason, keys)) cout(line.text, line.style);
    const std::string answer = co_await tui->get_choice(std::move(keys));
    tui->disable_input("Continuing");

    if (answer == "y" || answer == "g") note_user_approval();
    if (answer == "y") {
      get_workflow_state().issue["yolo"] = true;
      cout("\nYOLO mode enabled for this session. All commands will be allowed.", "yellow");
      co_return co_await run(trimmed);
    }
    if (answer == "g") {
      get_workflow_state().approved_shell_commands.insert(canonical);
      co_return co_await run(trimmed);
    }
    if (answer == "r") {
      cout("\nPlease provide a reason for the denial:", "default");
      get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
      tui->enable_input("Enter your reason here (Ctrl+S/Ctrl+Enter to submit)");
      const std::string typed = co_await tui->wait_for_input();
      tui->disable_input("Continuing");
      const std::string why = pytext::py_strip(typed);
      if (!why.empty()) {
        cout("\nDenial reason: " + visible_text(why, true), "blue");
        co_return shell_error(trimmed, std::string(DENIAL_WITH_REASON) + why);
      }
    }
    co_return shell_error(trimmed, policy_message);
  } catch (const std::exception& e) {
    log()->error("Error executing shell command '{}': {}", shown, e.what());
  }
  co_return shell_error(shown, "Error running the command");
}

}  // namespace zembra::ai::tools
