#pragma once

// The /goal command: asks for a goal (or, for the epic command, an epic), runs the goal pipeline
// on it as the workflow's goal task, waits for it, and hands the prompt back.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

asio::awaitable<void> goal_cmd(Params params, bool epic = false);

// True for "continue" in any letter case; false for no parameters; nullopt after printing a usage
// error (one other word, or more than one word).
std::optional<bool> get_continue_flag(const Params& params, const std::string& label);

// The prompt lines, the goal input mode and the empty input box with its placeholder.
void prepare_goal_input(const std::string& label, bool epic);

}  // namespace zembra::command_handlers
