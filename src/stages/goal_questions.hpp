#pragma once

// The goal questions stage: a model with read-only tools (and read-only MCP research) says which
// clarifying questions the user should answer about the goal, or the epic.

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::goal_questions {

using Json = nlohmann::ordered_json;

// A list of {"question": text}: the model's questions in its order, then CATCH_ALL_QUESTION when
// it asked any; empty when no clarification is needed. Throws when the model call gives no reply.
rt::awaitable<Json> goal_questions(Json issue, bool epic = false);

namespace detail {
rt::awaitable<std::string> build_goal_prompt(Json issue);
rt::awaitable<std::string> build_epic_prompt(Json issue);
}  // namespace detail

}  // namespace zembra::goal_questions
