#pragma once

// The prior goal context stage: when a goal continues the previous one, a model summarises the
// previous goal's context file (PREV_GOAL_CONTEXT_FILE) for the new goal's prompts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::prior_goal_context {

using Json = nlohmann::ordered_json;

// The model's summary as written, or none when there is no readable context file or the model
// gave no text. Model-call errors pass on.
rt::awaitable<std::optional<std::string>> prior_goal_context(Json issue);

namespace detail {
// The whole file as UTF-8 text, or none (logged) when it cannot be read.
std::optional<std::string> load_prev_goal_context(const std::filesystem::path& file_path);
std::string build_prompt(std::string_view context);
}  // namespace detail

}  // namespace zembra::prior_goal_context
