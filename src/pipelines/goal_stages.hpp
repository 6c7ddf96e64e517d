#pragma once

// The stages the goal pipeline calls, in one table. The planning and code-change stages live in
// their own modules and are reached through `stages()`, so each step can be exercised alone and a
// stage that is not built yet fails its goal with a clear error instead of breaking the build.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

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

}  // namespace zembra::goal_pipeline
