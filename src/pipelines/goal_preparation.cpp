/*
 * Opens a goal run: prep_system clears old approvals, builds a new issue record, merges in
 * command-line directives, then refreshes the project's file list and index. The order matters
 * because the merge writes into the record that the builder has just stored. A set of task ids
 * tells runs started at the prompt from the command-line goal, so a task has to be marked before
 * prep_system looks it up.
 */
#include "pipelines/goal_preparation.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/goal_record.hpp"
#include "pipelines/goal_stages.hpp"
#include "pipelines/goal_step_support.hpp"

namespace zembra::goal_pipeline {

namespace {

// Pipeline tasks that a user started at the goal prompt: the command-line directives belong to
// the command-line goal only, so they are not merged into these.
std::set<const void*>& prompt_goal_tasks() {
  static std::set<const void*> tasks;
  return tasks;
}

// Text is shown bare, booleans as True or False, and other values as JSON, so the number 5 prints
// as 5.
std::string display_value(const std::string& issue_key, const Json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Enumeration values travel as their member names ("MORE"); they are shown in lower case.
    if (issue_key == "thinking" && enum_from_name<ThinkingLevel>(text)) return ascii_lower(text);
    if (issue_key == "llm_family" && enum_from_name<LlmFamily>(text)) return ascii_lower(text);
    return text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

}  // namespace

void mark_prompt_goal_task(const rt::Task& task) {
  if (!task) return;
  prompt_goal_tasks().insert(task.id());
  // The callback keeps only the id, not the task, and erases it at the end so that a later task
  // reusing the id is not taken for a prompt goal.
  const void* id = task.id();
  task.add_done_callback([id] { prompt_goal_tasks().erase(id); });
}

// ---- Goal-run hooks -----------------------------------------------------------------------------

void reset_goal_authorizations() {
  WorkflowState& wf = get_workflow_state();
  if (!wf.issue.is_object()) wf.issue = Json::object();
  wf.issue["yolo"] = false;
  // Approvals live in the workflow, outside the issue record, so a new record alone would leave
  // the last run's approvals in force.
  wf.approved_mcp_invocations.clear();
  wf.approved_shell_commands.clear();
}

void restore_goal_pipeline_input() {
  // While an epic owns the restoration, the end of a single goal must not open the prompt early.
  if (get_workflow_state().epic_input_restoration_owned) return;
  receive_command();
}

void merge_cli_directives_into_issue() {
  try {
    const Json& cli = get_state().cli_options;
    if (!cli.is_object() || cli.empty() || !cli.contains("goal") || !truthy(cli["goal"])) return;
    // Lower-cased so that "#Name" in the goal still matches. A non-text entry throws before any
    // directive is applied.
    std::vector<std::string> goal_directives;
    for (const auto& d : goal_record_value("directives")) {
      if (!d.is_string()) throw std::invalid_argument("A goal directive is not a text.");
      goal_directives.push_back(ascii_lower(d.get<std::string>()));
    }
    std::vector<std::string> applied;
    for (const auto& spec : env::CLI_DIRECTIVES) {
      const std::string name(spec.word);
      std::string key(spec.issue_key);
      if (key.empty()) {
        key = name;
        std::replace(key.begin(), key.end(), '-', '_');
      }
      if (!cli.contains(key)) continue;
      const std::string prefix = "#" + name;
      // A prefix test, so a directive carrying a value matches too. What the goal says wins over
      // the command line.
      const bool in_goal = std::any_of(goal_directives.begin(), goal_directives.end(),
                                       [&](const std::string& d) { return d.rfind(prefix, 0) == 0; });
      if (in_goal) continue;
      const Json& value = cli[key];
      if (value.is_null()) continue;
      Json& issue = get_issue();
      // Repeatable values extend the record's list: ["a"] with "b" on the command line becomes
      // ["a", "b"]. Single values overwrite, and switches are stored as booleans, including an
      // explicit false.
      if (spec.accept_value && spec.repeatable) {
        Json new_values = value.is_array() ? value : Json::array({value});
        if (new_values.empty()) continue;
        Json merged = issue.contains(key) && issue[key].is_array() ? issue[key] : Json::array();
        std::string joined;
        for (const auto& v : new_values) {
          merged.push_back(v);
          if (!joined.empty()) joined += ", ";
          joined += record_text(v);
        }
        issue[key] = std::move(merged);
        applied.push_back(key + " appended: " + joined);
      } else if (spec.accept_value) {
        issue[key] = value;
        applied.push_back(key + "=" + display_value(key, value));
      } else {
        const bool on = truthy(value);
        issue[key] = on;
        applied.push_back(on ? "--" + name : "--" + name + "=false");
      }
    }
    if (!applied.empty()) {
      std::string joined;
      for (const auto& a : applied) joined += (joined.empty() ? "" : ", ") + a;
      cout("\nApplied CLI directives: " + joined, "yellow");
    }
  } catch (const std::exception&) {
    // Entries merged before the failure stay in the record, and the run continues.
    log()->error("Error merging CLI directives: {}", describe_error_chain(std::current_exception()));
  }
}

// ---- Goal preparation -----------------------------------------------------------------------------

rt::awaitable<void> prep_system(std::string user_input, bool continue_previous) {
  log()->info("==PREP_SYSTEM==");
  reset_goal_authorizations();
  get_workflow_state().issue = stages().issue_builder(user_input);

  // A call with no current task counts as not from the prompt; the merge then still returns at
  // once unless the options hold a goal.
  const rt::Task me = co_await rt::current_task();
  const bool from_prompt = me && prompt_goal_tasks().count(me.id()) > 0;
  if (!from_prompt) {
    try {
      merge_cli_directives_into_issue();
    } catch (const std::exception&) {
      log()->error("Error applying CLI directives during prep_system: {}",
                   describe_error_chain(std::current_exception()));
    }
  }

  if (!stages().is_initialised()) {
    cout("\nZembra has not been initialised for this codebase.");
    cout("Initialisation will now begin which might take some time, please be patient, this only needs to be done once.");
    co_await stages().project_setup();
  }

  if (continue_previous) {
    tui().disable_input("Summarising previous goal context");
    auto context = co_await stages().prior_goal_context(get_issue());
    get_issue()["prev_goal_context"] = context ? Json(*context) : Json(nullptr);
  }

  const std::string mode = get_workflow_state().workflow_mode;
  cout("\nWorking on the following " + mode + ":\n", "green");
  echo_markdown(user_input);

  tui().disable_input("Updating codebase index");
  co_await stages().set_project_files();

  const Json& cli = get_state().cli_options;
  // The flag skips only the digests; the file list above is refreshed either way.
  if (cli.is_object() && cli.contains("no_index") && truthy(cli["no_index"])) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    co_await stages().project_digests();
  }
}

}  // namespace zembra::goal_pipeline
