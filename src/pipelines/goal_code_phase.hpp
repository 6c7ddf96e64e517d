#pragma once

// The code phase of a goal run: one coding run for the whole goal, or one per subtask with a
// whole-goal retry, each after a checkpoint; then the changes it made, explained.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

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

}  // namespace zembra::goal_pipeline
