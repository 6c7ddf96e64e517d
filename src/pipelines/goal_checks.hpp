#pragma once

// The checks of a goal run after its code phase: the project's tests (with repairs), lint and
// build, each as the project's settings and the goal's directives decide.

#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

// A check (tests, lint, build) that ended by an error has no outcome: the user sees the cause in
// red, and the goal's closing line does not pass over it. Its name is listed in the issue under
// this key.
inline constexpr const char* UNJUDGED_CHECKS_KEY = "unjudged_checks";

rt::awaitable<void> run_test_repair();
rt::awaitable<void> run_lint_pass();
rt::awaitable<void> run_project_build();

}  // namespace zembra::goal_pipeline
