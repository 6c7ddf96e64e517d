#pragma once

// The goal headline stage: one short line for the head of the commit message, written by a model
// from the current goal. It never fails for an ordinary reason: without a usable line it returns
// a goal text from the issue instead (and logs why). Cancellation passes through.

#include <string>
#include <string_view>

#include "platform/rt.hpp"

namespace zembra::goal_headline {

rt::awaitable<std::string> goal_headline();

// The prompt for the goal text (directives already removed).
std::string build_one_line_goal_prompt(std::string_view processed_goal);

}  // namespace zembra::goal_headline
