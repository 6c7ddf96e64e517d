#pragma once

// The failing-test scan: runs the project's test command once and, only when it fails, asks a
// model which test files hold failing tests (narrowed to those that matter for the goal).

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::failing_test_scan {

using Json = nlohmann::ordered_json;

// None when there is no command or it could not run (failed to start, timed out); an empty list
// when it passed or the model found no relevant failing file; else the FailedTestFile maps
// ({"filepath", "why_failed"}) in the model's order. A failure of the model part is raised as a
// ZembraError "LLM call failed while extracting failing tests: <cause>" with the cause attached.
// TestCommandDeclined is raised when the command was not run because the user did not let it run
// when asked (stage_commands::run_stage_command): testing is then skipped as if no command had
// been found. Where it gives none because the command did not run, `why_not_run` (when given) is
// set to why (stage_commands::why_not_run).
rt::awaitable<std::optional<Json>> failing_test_scan(std::string testing_cmd, bool filter = true,
                                                     std::string* why_not_run = nullptr);

// The user declined the test command when asked at its run.
class TestCommandDeclined : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
// The prompt: the command, the whole run record as indented JSON, the filtering instructions.
std::string build_prompt(const std::string& testing_cmd, const Json& result, bool filter);
// The filtering instructions; with `filter` they carry the goal and its changed files.
std::string build_filter_section(bool filter);
}  // namespace detail

}  // namespace zembra::failing_test_scan
