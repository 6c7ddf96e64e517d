#pragma once

// The gate every model tool call passes: it refuses identical consecutive calls (and fails the
// attempt at the fourth), shows the tool's spinner text, runs plain tools on a worker thread and
// applies their session effects on the loop, and replaces over-long results.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/env.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

inline constexpr std::size_t TOOL_OUTPUT_CHAR_LIMIT = env::TOOL_OUTPUT_CHAR_LIMIT;
inline constexpr int TOOL_REPEAT_LIMIT = 4;
inline constexpr std::size_t SPINNER_ARG_WIDTH = 30;

// A fresh repeat record for the attempt that owns `ctx`.
void start_tool_call_session(ToolCallContext& ctx);

// Runs `tool` with `args` (the model's argument map) and returns its text, the refusal text of a
// repeated call, or the output-limit text. Throws ZembraToolCallRepeatError at the fourth identical
// call in a row; an error of the tool passes unchanged. When the awaiting task is cancelled while
// a plain tool runs, the gate still waits for the worker and applies its effects before the
// cancellation goes on, so the session never misses a change that reached the disk.
rt::awaitable<std::string> tool_dispatch(ToolCallContext& ctx, const tools::ToolFunction& tool,
                                         const nlohmann::ordered_json& args);

namespace detail {
// The argument text: keys sorted at every level, compact, ASCII escapes.
std::string serialize_tool_params(const nlohmann::ordered_json& params);
// The spinner text with its placeholders filled from the call's arguments; unchanged when it names
// an unknown placeholder. Throws std::invalid_argument for unbalanced braces or a non-text value.
std::string process_action_placeholders(std::string_view action, const nlohmann::ordered_json& args);
std::string sanitize_arg(std::string_view arg);
}  // namespace detail

}  // namespace zembra::ai
