#pragma once

// The OpenAI-family caller: requests in the Responses shape through the OpenAI relay, with the
// same loop rules as the other callers and the flat strict final-reply declaration.
//
// Request: {"model", "input": [{"role", "content"}, ...], "reasoning": {"effort"}?,
// "service_tier"?, "temperature"?, "tools"?, "tool_choice"?}. Reply payload: {"output": [items],
// "zembra_billing"}; items of type "function_call" ({"call_id", "name", "arguments"}) are tool
// calls, the "output_text" parts of "message" items the text. The next request replays the
// reply's output items and answers each call with {"type": "function_call_output", "call_id",
// "output"}.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/model_catalog.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

rt::awaitable<ProviderReply> call_openai_llm(CallerContext& cc, LlmModel model, std::string prompt,
                                             const ModelParams& params,
                                             std::optional<double> proxy_timeout = std::nullopt,
                                             MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace openai_detail {
// The request parameters of a catalog entry, written over `params`.
nlohmann::ordered_json& set_model_params(LlmModel model, nlohmann::ordered_json& params);
// final_reply (flat strict) first, then the enabled catalog declarations in catalog order, then
// the MCP declarations, each in the Responses function-tool form {"type": "function", "name", ...}.
nlohmann::ordered_json openai_tool_schemas(const std::vector<std::string>& enabled_tools,
                                           const nlohmann::ordered_json& mcp_schemas,
                                           const ReplyModel* response_format);
// The joined "output_text" parts of the reply's message items ("" when none).
nlohmann::ordered_json output_text(const nlohmann::ordered_json& response);
}  // namespace openai_detail

}  // namespace zembra::ai
