#pragma once

// The lint stage: runs the configured lint check (and fix, then the check again) and, when the
// files the goal changed still fail, lets a model fix them with three file tools and the shell.

#include <string>
#include <string_view>
#include <vector>

#include "platform/rt.hpp"

namespace zembra::lint_pass {

inline constexpr std::string_view LINTING_PASS_MSG = "\nLinting checks have passed!";

// The tools the lint model is offered, in this order.
inline constexpr const char* LINT_PASS_TOOLS[] = {"file_view", "file_patch", "pattern_replace", "shell_open"};

// Runs the stage for the current goal. Completes without a value on every path; errors of the
// model call reach the caller (a call that used up its tool calls is std::out_of_range).
rt::awaitable<void> lint_pass();

namespace detail {
// The repair prompt: the commands (the fix line only when there is a fix command) and the target
// files.
std::string build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                         const std::vector<std::string>& modified_files);
}  // namespace detail

}  // namespace zembra::lint_pass
