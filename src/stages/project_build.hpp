#pragma once

// The build stage: runs the configured build command and, when it fails, lets a model repair the
// build with file, shell and web tools; it reports the outcome and never fails the goal.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::project_build {

// The repair attempts the prompt allows the model.
inline constexpr int MAX_ATTEMPTS = 5;

// The tools the build model is offered, in this order.
inline constexpr const char* PROJECT_BUILD_TOOLS[] = {"file_view",  "file_patch", "pattern_replace",
                                                      "shell_open", "url_reader", "net_search"};

// Runs the configured build once and, when it fails, the model repair. Completes without a value
// on every path; errors of the folder tree and of the model call reach the caller (a call that used
// up its tool calls is std::out_of_range).
rt::awaitable<void> project_build();

namespace detail {
// The repair prompt for the stripped build command and the run record of the failed build.
rt::awaitable<std::string> build_prompt(std::string build_cmd, nlohmann::ordered_json result);
}  // namespace detail

}  // namespace zembra::project_build
