#include "ai/tools/shell_guarded.hpp"

#include "ai/tools/shell_allowlists.hpp"
#include "ai/tools/shell_command_policy.hpp"
#include "ai/tools/shell_open.hpp"
#include "ai/tools/shell_words.hpp"
#include "ai/tools/tool_support.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai::tools {

namespace {
auto log() { return logger::get("shell_guarded"); }
}  // namespace

asio::awaitable<std::string> shell_guarded(std::string command) {
  auto& project = get_project_state();
  const Json config = project.project_config && project.project_config->is_object() ? *project.project_config
                                                                                     : Json::object();
  const auto root = project.project_root;
  log()->info("[TOOL] shell_guarded('{}')", command);

  std::string shown = command;
  try {
    const std::string trimmed = pytext::py_strip(command);
    shown = trimmed;
    if (trimmed.empty() || split_command_words(trimmed).empty()) co_return shell_error(trimmed, "Empty command received.");
    const PolicyVerdict verdict = is_command_blocked(trimmed, config, root);
    if (verdict.blocked) co_return shell_error(trimmed, verdict.message.value_or(""));
    const Json record = co_await run_goal_command(trimmed, SHELL_TIMEOUT, /*sandboxed=*/true);
    // This tool never asks: where the guard cannot vouch for the project, or what a later start
    // trusts lies in the command's reach (the run logged why), an allow-listed command is refused as
    // one outside the list is.
    if (refused_by_guard(record)) co_return shell_error(trimmed, sandbox_refusal(record));
    co_return process_shell_output(record);
  } catch (const std::exception& e) {
    log()->error("Error executing shell command '{}': {}", shown, e.what());
  }
  co_return shell_error(shown, "Error running the command");
}

}  // namespace zembra::ai::tools
