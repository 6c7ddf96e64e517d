#pragma once

// The goal rephrase stage: a model rewrites the goal (or epic) and every clarification answer so
// far into one self-contained goal text.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::goal_rephrase {

using Json = nlohmann::ordered_json;

// The rewritten goal; the issue's goal when the reply lacks one. A "#yolo" the model wrote is
// dropped. Throws when the model call gives no reply.
rt::awaitable<std::string> goal_rephrase(Json issue);

namespace detail {
std::string build_prompt(const Json& issue);
}  // namespace detail

}  // namespace zembra::goal_rephrase
