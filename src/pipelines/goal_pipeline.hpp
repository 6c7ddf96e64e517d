#pragma once

// The goal pipeline: drives one goal from its text to its end (files, questions, proposal, code,
// tests, lint, build, commit), or breaks an epic down into goals.
//
// This is the driver; its steps live in their own modules, each exercisable alone:
// `goal_preparation` (the first step and the hooks of every run), `goal_planning` (files,
// questions, proposal, subtasks), `goal_code_phase`, `goal_context_file`, `goal_checks` (tests,
// lint, build) and `auto_commit` (the commit of the goal's changes). The stages they call are
// reached through the table in `goal_stages`; what the steps share is in `goal_step_support` and
// `goal_record`.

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

// "PS: You saved ..." pieces: the rate as shown ("50", "42.50") and the savings ("1,500").
std::string rate_text(double rate);
std::string whole_dollars(double amount);

}  // namespace zembra::goal_pipeline
