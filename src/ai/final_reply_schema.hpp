#pragma once

// The declaration of the "final_reply" tool through which a model delivers a stage's structured
// answer: the reply record's schema, made self-contained, in the form each model family expects.

#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "foundation/reply_models.hpp"

namespace zembra::ai {

inline constexpr const char* FINAL_REPLY_TOOL_NAME = "final_reply";
inline constexpr const char* FINAL_REPLY_DESCRIPTION =
    "Use this tool to construct the final response to the user. Its output should be returned to "
    "the user as the final answer.";

// OPENAI: {"name", "description", "parameters", "type": "function", "strict": true} with every
// object closed; GEMINI: {"name", "description", "parameters"} as inlined; any other family or
// none: {"type": "function", "function": {"name", "description", "parameters", "strict": true}}
// with every object closed. Each call builds new maps.
nlohmann::ordered_json final_reply_schema(const ReplyModel& response_format,
                                          std::optional<LlmFamily> llm_family = std::nullopt);

namespace detail {
// A copy of a JSON Schema document with every "$ref" (a JSON Pointer into the document) replaced
// by what it names, sibling keys dropped, and every "$defs" key removed at any depth. Throws
// std::invalid_argument for a reference that cannot be resolved or that refers to itself.
nlohmann::ordered_json remove_defs(const nlohmann::ordered_json& schema);
// Sets "additionalProperties": false in every map (at any depth) that holds "properties".
void inject_add_props(nlohmann::ordered_json& data);
}  // namespace detail

}  // namespace zembra::ai
