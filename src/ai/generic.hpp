#pragma once

// The caller for models addressed in the chat-completions shape (every family but OpenAI and
// Gemini, and any model when generic calling is forced): one plain request, or the tool loop.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/model_catalog.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

rt::awaitable<ProviderReply> call_generic_llm(CallerContext& cc, LlmModel model, std::string prompt,
                                              const ModelParams& params,
                                              std::optional<double> proxy_timeout = std::nullopt,
                                              MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace generic_detail {
// The request parameters of a catalog entry, written into `params` (a new map when null).
nlohmann::ordered_json& set_model_params(LlmModel model, nlohmann::ordered_json& params);
// (model to use, the same map): the boost model's parameters written over the map while the
// goal's thinking boost is on.
LlmModel apply_thinking_boost(LlmModel model, nlohmann::ordered_json& params);
// final_reply (wrapped strict) first, then the enabled catalog declarations in catalog order,
// then the MCP declarations.
nlohmann::ordered_json generic_tool_schemas(const std::vector<std::string>& enabled_tools,
                                            const nlohmann::ordered_json& mcp_schemas,
                                            const ReplyModel* response_format);
// The message without its null-valued entries.
nlohmann::ordered_json clean_message(const nlohmann::ordered_json& message);
// The first choice's message content ("" when absent, null when null).
nlohmann::ordered_json output_text(const nlohmann::ordered_json& completion);
}  // namespace generic_detail

}  // namespace zembra::ai
