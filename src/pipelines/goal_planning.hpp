#pragma once

// The planning steps of a goal run: the relevant files, the questions to the user and the goal's
// rewrite, the proposal with its menu, and the split of a long proposal into subtasks.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

// File selection with one silent retry; the result in the "files".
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

}  // namespace zembra::goal_pipeline
