#pragma once

// The Gemini-family caller: one plain-text request (with Google Search and page context when
// asked), or the tool loop with manual function calling. Requests go through the Gemini relay as
// {"model", "contents": [Content], "config": {...}}; a Content is {"role": "user"|"model",
// "parts": [Part]}, a Part {"text"} or {"function_call": {"name", "args"}} or
// {"function_response": {"name", "response": {"output"|"error": ...}}}. The loop rules
// (reminders, invalid replies, iteration limit, usage sums) are the shared ones of tool_loop.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/model_catalog.hpp"
#include "ai/tool_loop.hpp"
#include "ai/tool_names.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

// [reply text] from the plain-text request (no tools and no reply model), else what the tool loop
// returns. Product errors pass unchanged; any other error becomes CausedError "Problem using
// Gemini: <text>" with that error as its cause.
rt::awaitable<ProviderReply> call_gemini_llm(CallerContext& cc, LlmModel model, std::string prompt,
                                             const ModelParams& params,
                                             std::optional<double> proxy_timeout = std::nullopt,
                                             MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace gemini_detail {

inline constexpr int MAX_INVALID_RESPONSES = ai::MAX_INVALID_RESPONSES;
using ai::MAX_TOOL_NAME_LENGTH;

// (contents, system instruction or none): the canonical history with the prompt, system
// messages joined (blank line between) ahead of `system_instruction`.
std::pair<nlohmann::ordered_json, std::optional<std::string>> prepare_gemini_history(
    const nlohmann::ordered_json& messages, const std::optional<std::string>& system_instruction,
    std::string_view prompt);
// A new list: `history` (null: none) followed by {"role", "parts"}.
nlohmann::ordered_json extend_message_history(const nlohmann::ordered_json& history, std::string role,
                                              nlohmann::ordered_json parts);
// The catalog entry's "thinking_config" (level before budget), "service_tier", "temperature" (only
// when not zero).
nlohmann::ordered_json gen_model_config(LlmModel model);
// The model id to send: the boost model's while the goal's thinking boost is on.
std::string apply_thinking_boost(LlmModel model);
// Copies without the top-level "type" and "strict" and the "additionalProperties" directly under
// "parameters". Throws std::invalid_argument for an element that is not a map.
nlohmann::ordered_json sanitize_function_schemas(const nlohmann::ordered_json& schemas);
// final_reply (Gemini form) first when a reply model is named, the enabled catalog declarations in
// catalog order, then the MCP declarations adapted; all cleaned.
nlohmann::ordered_json gemini_tool_declarations(const std::vector<std::string>& enabled_tools,
                                                const nlohmann::ordered_json& mcp_schemas,
                                                const ReplyModel* response_format);

// The MCP declaration copied into the schema subset Gemini accepts. Throws std::invalid_argument
// (type errors) or std::domain_error (value errors) naming the tool, the feature and its path.
nlohmann::ordered_json adapt_mcp_function_schema(const nlohmann::ordered_json& schema);

// The text of a response: the first candidate's text parts joined, thought parts left out; null
// when it has none.
nlohmann::ordered_json response_text(const nlohmann::ordered_json& response);
// The first candidate's content parts (an empty list when there are none).
nlohmann::ordered_json model_parts(const nlohmann::ordered_json& response);

using ai::short_tool_name;
using ai::ToolNameMap;

// The function calls of a response as the shared loop's call list (id null, "args" as arguments).
std::vector<ToolCallSpec> function_calls(const nlohmann::ordered_json& response);

// Runs one response's calls: an accepted final_reply ends the walk; refusals and failures become
// {"error": text} responses, results {"output": text}. Only the repeat limit, the chat abort,
// final-reply errors, arguments that are not a map and cancellation escape.
rt::awaitable<ToolCallsResult> invoke_function_calls(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                                     const std::vector<std::string>& enabled_tools,
                                                     const ReplyModel* response_format,
                                                     MCPAccessPolicy mcp_access_policy,
                                                     const ToolNameMap* names = nullptr);

// {"function_response": {"name", "response": {"output"|"error": content}}} for each outcome.
nlohmann::ordered_json function_response_parts(const std::vector<ToolCallSpec>& calls,
                                               const ToolCallsResult& result);

}  // namespace gemini_detail

}  // namespace zembra::ai
