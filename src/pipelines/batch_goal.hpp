#pragma once

// The command-line goal run: `zembra --goal FILE [--exit]` works the goal text in FILE at
// start-up, after the automatic sign-in, and with --exit reports on standard error and closes.

#include <optional>

#include "platform/rt.hpp"

namespace zembra::batch_goal {

// Process exit statuses of a command-line goal run with --exit.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitGoalFailed = 1;  // failed, did not complete, cancelled or an error
inline constexpr int kExitUnreadableFile = 3;
inline constexpr int kExitNotSignedIn = 4;

// Started by the application at the end of its mount steps when cli_options holds a goal.
rt::awaitable<void> batch_goal();

// The status the run asks the process to end with, once it has one (nullopt while it runs or
// when no run took place). The launcher uses it when --exit was given.
std::optional<int> exit_status();
void reset_for_tests();

}  // namespace zembra::batch_goal
