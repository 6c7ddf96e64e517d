#pragma once

// The goal pipeline: drives one goal from its text to its end (files, questions, proposal, code,
// tests, lint, build, commit), or breaks an epic down into goals.
//
// The driver and its steps live here, except the last step, the commit of the goal's changes
// (`run_auto_commit`, in auto_commit.hpp). The planning and code-change stages they call live in
// their own modules and are reached through the table `stages()`, so each step can be exercised
// alone and a stage that is not built yet fails its goal with a clear error instead of breaking
// the build.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "enums.hpp"
#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

// Runs one goal. When it ends, the goal's issue record is in the workflow's `issue` and the
// workflow's `goal_status` says how it ended ("success", "failure", "cancelled"); a cancellation
// reaches the awaiting caller.
rt::awaitable<void> goal_pipeline(std::string user_input, bool continue_previous = false,
                                  bool epic = false,
                                  std::optional<std::string> epic_text = std::nullopt);

// ---- The stages the pipeline calls ------------------------------------------------------------

struct Stages {
  // Planning.
  std::function<Json(const std::string& user_input)> issue_builder;
  std::function<rt::awaitable<std::optional<std::string>>(Json issue)> prior_goal_context;
  std::function<rt::awaitable<std::vector<std::string>>(Json issue)> file_picker;
  // A list of {"question": text}.
  std::function<rt::awaitable<Json>(Json issue, bool epic)> goal_questions;
  std::function<rt::awaitable<std::string>(Json issue)> goal_rephrase;
  std::function<rt::awaitable<Json>(std::optional<std::string> previous_proposal,
                                    std::optional<std::string> feedback, std::optional<double> dev_time)>
      solution_plan;
  // The list of subtask records.
  std::function<rt::awaitable<Json>()> subtask_plan;
  std::function<rt::awaitable<std::string>()> goal_headline;
  // Epic runs.
  std::function<void(std::optional<std::string> epic_text)> attach_epic_context;
  std::function<rt::awaitable<void>(bool auto_accept)> run_goal_breakdown;
  // Code change: the deltas list of the coding stage's reply.
  std::function<rt::awaitable<Json>(std::optional<Json> subtask, std::optional<ThinkingLevel> thinking_override)>
      code_writer;
  std::function<rt::awaitable<std::optional<std::string>>()> test_command_probe;
  std::function<rt::awaitable<void>(std::string testing_cmd)> test_repair;
  std::function<rt::awaitable<void>()> lint_pass;
  std::function<rt::awaitable<void>()> project_build;
  // Project and account services.
  std::function<rt::awaitable<void>()> project_setup;
  std::function<rt::awaitable<void>()> project_digests;
  std::function<rt::awaitable<void>()> set_project_files;
  std::function<rt::awaitable<bool>()> ensure_balance;
  std::function<rt::awaitable<void>()> check_and_warn_low_balance;
  std::function<bool()> is_initialised;
};

// The process-wide table, filled with the real stages.
Stages& stages();
// Puts the real stages back (for tests).
void reset_stages();

// Marks a pipeline task as started by the user at the goal prompt: the command-line directives,
// which belong to the command-line goal, are not merged into its goal.
void mark_prompt_goal_task(const rt::Task& task);

// ---- Steps of a run (called by the driver; public so each can be exercised alone) --------------

// Goal preparation: a fresh issue record, the command-line directives, first-run set-up, the
// previous goal's context, the echo, the file list and the index refresh.
rt::awaitable<void> prep_system(std::string user_input, bool continue_previous = false);

// File selection with one silent retry; the result in the issue's "files".
rt::awaitable<void> run_file_picker();
// Up to MAX_CLARIFICATION_ROUNDS rounds of questions, each followed by a rewrite of the goal.
rt::awaitable<void> run_goal_questions(bool epic = false);
// One answer from the user; the default answer when it is blank.
rt::awaitable<std::string> get_clarification_answer(std::string question);
rt::awaitable<void> run_goal_rephrase();

// The proposal, shown and saved, then accepted at once (auto_accept) or through the Y/G/P menu.
rt::awaitable<void> run_solution_plan(bool auto_accept = false);
// Stores an accepted proposal in the issue: "proposal", "dev_time", and its files merged in.
void accept_proposal(const Json& proposal);
// A proposal estimated above SUBTASKS_TRANSITION_TIME hours is split into subtasks.
rt::awaitable<void> run_subtask_plan();

// The code phase: one run for the whole goal, or one per subtask with a whole-goal retry.
rt::awaitable<void> run_code_writer();
// The subtask list printed; returns how many subtasks have a description.
int list_tasks(const Json& task_sequence);
// The proposal's "modify_files" then "file_removes".
std::vector<std::string> get_goal_checkpoint_files(const Json& issue);
// One delta per lexically normalised path, explanations joined, "deleted" when any says so.
Json collate_deltas(const Json& accumulated_deltas);
// Python's posixpath.normpath.
std::string posix_normpath(const std::string& path);
void print_explanations();

// The goal-context file.
void save_context(const Json& issue);
std::string compose_goal_context(const Json& issue);

// Test, lint and build phases.
rt::awaitable<void> run_test_repair();
rt::awaitable<void> run_lint_pass();
rt::awaitable<void> run_project_build();

// Goal-run hooks.
void merge_cli_directives_into_issue();
void reset_goal_authorizations();
void restore_goal_pipeline_input();

// "PS: You saved ..." pieces: the rate as shown ("50", "42.50") and the savings ("1,500").
std::string rate_text(double rate);
std::string whole_dollars(double amount);

}  // namespace zembra::goal_pipeline
