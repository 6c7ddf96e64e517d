#pragma once

// The goal pipeline: drives one goal from its text to its end (files, questions, proposal, code,
// tests, lint, build, commit).

#include <optional>
#include <string>

#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

// Runs one goal. When it ends, the goal's issue record is in the workflow's `issue` and the
// workflow's `goal_status` says how it ended ("success", "failure", "cancelled"); a cancellation
// reaches the awaiting caller.
rt::awaitable<void> goal_pipeline(std::string user_input, bool continue_previous = false,
                                  bool epic = false,
                                  std::optional<std::string> epic_text = std::nullopt);

}  // namespace zembra::goal_pipeline
