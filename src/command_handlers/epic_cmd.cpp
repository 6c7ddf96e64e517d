/*
 * Runs the goal command in epic mode and, when that succeeded and left an epic record with goals
 * and a file, works through the goals in that file after a yes from the user or with full auto
 * set. The workflow state carries the results between the steps: goal status, epic record and
 * issue. A flag there marks this command as the one to hand the prompt back; it is raised before
 * the first step and settled in the closing lines, which cancellation and ordinary errors reach as
 * well.
 */
#include "command_handlers/epic_cmd.hpp"

#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "command_handlers/handler_support.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/goal_loader.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/rt.hpp"

namespace zembra::command_handlers {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return logger::get("epic_cmd"); }

asio::awaitable<void> run_goal_command(Params params, bool epic) {
  if (auto& slot = epic_cmd_services().goal_cmd) {
    co_await slot(std::move(params), epic);
  } else {
    cout(not_available_message("/epic"), "yellow");
  }
}

}  // namespace

EpicCommandServices& epic_cmd_services() {
  static EpicCommandServices services;
  return services;
}

asio::awaitable<void> epic_cmd(Params params) {
  if (params && !params->empty()) {
    cout("\nError: /epic does not accept parameters. Usage: /epic", "red");
    receive_command();
    co_return;
  }
  WorkflowState& workflow = get_workflow_state();
  workflow.epic_input_restoration_owned = true;
  rt::Task iteration_task;

  std::exception_ptr failure;
  try {
    // A record left by an earlier epic must not be taken for this one when no pipeline runs
    // (an empty or cancelled epic text): the pipeline sets a fresh record when it starts.
    workflow.epic = std::nullopt;
    Params empty_list = std::vector<std::string>();
    co_await run_goal_command(std::move(empty_list), true);
    WorkflowState& wf = get_workflow_state();
    const bool succeeded = wf.goal_status == "success";
    // A copy, so the record stays as it was while the choice, the load and the goal run are
    // awaited.
    const std::optional<Json> epic = wf.epic;
    if (succeeded && epic && epic->is_object() && epic->contains("goals") && epic->contains("file")) {
      bool full_auto = false;
      // Only a JSON boolean counts; a missing entry or the text "true" leaves the question in
      // place.
      if (auto it = wf.issue.find("full_auto"); it != wf.issue.end() && it->is_boolean()) full_auto = it->get<bool>();
      bool start = true;
      if (!full_auto) {
        cout("\nWould you like to start working on the newly created goals?", "default");
        cout("  (Y) Start working on these goals", "green");
        cout("  (N) Return to command input", "red");
        std::vector<std::string> keys{"y", "n"};
        std::string choice = co_await get_state().tui->get_choice(std::move(keys));
        start = choice == "y";
        if (start) get_state().tui->disable_input("Working on goals");
      }
      if (start) {
        const Json& file_value = (*epic)["file"];
        if (!file_value.is_string()) throw std::invalid_argument("the epic record's file is not a path");
        std::filesystem::path file = file_value.get<std::string>();
        // Captures the path by value, as the closure is handed on to run_blocking.
        std::function<Json()> work = [file] { return goal_loader::goal_loader(file); };
        Json loaded = co_await rt::run_blocking(std::move(work));
        co_await run_goal_iteration(std::make_shared<Json>(std::move(loaded)), file, iteration_task);
      }
    }
  } catch (const rt::Cancelled&) {
    // `failure` stays null, so a cancelled run prints no error and goes straight to the cleanup.
    log()->debug("Epic goal iteration was cancelled by the user.");
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    cout("\nAn error occurred during epic goal iteration.", "red");
    log()->error("Unexpected error during epic goal iteration: {}\nTraceback: {}", error_message(failure),
                 describe_error_chain(failure));
  }

  WorkflowState& wf = get_workflow_state();
  // Cleared only if the entry is still this command's own task; a different one stays.
  if (wf.current_goals_iteration_task == iteration_task) wf.current_goals_iteration_task = nullptr;
  // The flag is lowered before the call, and a flag already lowered elsewhere means no second
  // hand-back.
  if (wf.epic_input_restoration_owned) {
    wf.epic_input_restoration_owned = false;
    receive_command();
  }
}

}  // namespace zembra::command_handlers
