#pragma once

// The first step of a goal run, and the hooks every run passes through at its start and end.

#include <string>

#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

// Marks a pipeline task as started by the user at the goal prompt: the command-line directives,
// which belong to the command-line goal, are not merged into its goal.
void mark_prompt_goal_task(const rt::Task& task);

// Goal preparation: a fresh issue record, the command-line directives, first-run set-up, the
// previous goal's context, the echo, the file list and the index refresh.
rt::awaitable<void> prep_system(std::string user_input, bool continue_previous = false);

// Goal-run hooks.
void merge_cli_directives_into_issue();
void reset_goal_authorizations();
void restore_goal_pipeline_input();

}  // namespace zembra::goal_pipeline
