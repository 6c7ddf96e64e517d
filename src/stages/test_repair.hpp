#pragma once

// The test stage: finds the failing test files with the failing-test scan, then lets a model
// repair each one (a checkpoint, a pass at the goal's thinking level, a check run of the command
// the model returns, and a second pass at MORE when needed) and prints one result line per file.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::test_repair {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view TEST_REPAIR_MARKER = "==ZEM==TEST_REPAIR_INSTRUCTIONS==BRA==";

// The tools a repair pass offers, in this order (the model-call entry adds the MCP tools).
inline constexpr const char* TEST_REPAIR_TOOLS[] = {"dir_listing", "digest_lookup", "file_view",  "file_patch",
                                                    "file_write",  "file_remove",   "pattern_replace", "shell_open",
                                                    "url_reader",  "net_search"};

// Runs the test stage with the project's test command. Completes without a value in every
// outcome; errors of the scan reach the caller, failures of single repairs are logged and shown.
rt::awaitable<void> test_repair(std::string base_testing_cmd);

// One repair pass on one failing-test entry ({"filepath", "why_failed"}); returns the model's
// reply (a test command, or DELETED). Without `thinking` the goal's own level applies. An empty
// model-call result is an error (std::out_of_range).
rt::awaitable<std::string> fix_test_file(Json test_file, std::string testing_cmd,
                                         std::optional<ThinkingLevel> thinking = std::nullopt);

// Runs the command a repair pass returned and tells whether it exits with status 0. The command
// is a model's text, so it first passes the same consent gate as the permission-checked shell
// tool; a command that is refused or skipped does not run and counts as not passing.
rt::awaitable<bool> check_test_file(std::string test_file_cmd);

// The result line of one test file: "  <path>: " and the outcome word in its colour.
void print_deleted(const Json& test_file);
void print_passed(const Json& test_file);
void print_failed(const Json& test_file);

namespace detail {
// The repair prompt for one test file and the test command.
std::string build_prompt(std::string_view failing_test_file, std::string_view testing_cmd);
}  // namespace detail

}  // namespace zembra::test_repair
