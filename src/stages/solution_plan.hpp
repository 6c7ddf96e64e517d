#pragma once

// The solution plan stage: a model proposes how to reach the current goal (plan text, files to
// change, files for reference, files to delete, developer hours), or revises its proposal from the
// user's feedback. Reads the workflow's current issue; sets its "thinking_boost" back to false
// once the model has answered.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::solution_plan {

using Json = nlohmann::ordered_json;

// {"text", "dev_time", "modify_files", "context_files", "file_removes"}. `dev_time` (the previous
// proposal's estimate) above DEV_TIME_THINKING_TRANSITION raises a DEFAULT goal to MORE. Throws
// when the model call gives no reply.
rt::awaitable<Json> solution_plan(std::optional<std::string> previous_proposal = std::nullopt,
                                  std::optional<std::string> feedback = std::nullopt,
                                  std::optional<double> dev_time = std::nullopt);

namespace detail {
rt::awaitable<std::string> build_prompt(std::optional<std::string> previous_proposal = std::nullopt,
                                        std::optional<std::string> feedback = std::nullopt);
ThinkingLevel set_thinking_level(std::optional<double> dev_time);
}  // namespace detail

}  // namespace zembra::solution_plan
