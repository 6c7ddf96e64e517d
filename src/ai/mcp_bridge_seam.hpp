#pragma once

// What the model calls need of the MCP tool bridge: the loaded-tool scope of one model call, the
// declarations of the loaded tools in a provider's form, the unwrapping of an MCP tool call and
// its execution, all served by the bridge (mcp_toolbox); tests may install their own with
// set_mcp_bridge().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

inline constexpr std::size_t MCP_RATIONALE_MAX_LENGTH = 160;
inline constexpr const char* MCP_TOOL_PREFIX = "mcp__";
inline constexpr const char* MCP_TOOL_FETCH = "mcp_tool_fetch";
inline constexpr const char* INVOKE_MCP_TOOL = "invoke_mcp_tool";

struct McpBridge {
  // Opens a new, empty loaded-tool table in `ctx` and returns what restores the previous one.
  std::function<std::shared_ptr<void>(ToolCallContext& ctx)> begin_scope;
  std::function<void(ToolCallContext& ctx, std::shared_ptr<void> token)> end_scope;
  // (enabled names, declarations) for "generic" / "openai" (chat-completions wrapper form) or
  // "gemini" (bare declarations). Null tools: two empty lists.
  std::function<rt::awaitable<std::pair<std::vector<std::string>, nlohmann::ordered_json>>(
      const ToolCallContext& ctx, std::optional<std::vector<std::string>> enabled_tools, std::string provider)>
      load_toolbox;
  // Runs one loaded MCP tool; args {"alias", "arguments", "rationale", "mcp_access_policy"}.
  tools::AsyncTool invoke;
};

// Installs the bridge (an empty member keeps the inert behaviour).
void set_mcp_bridge(McpBridge bridge);

std::shared_ptr<void> begin_mcp_tool_scope(ToolCallContext& ctx);
void end_mcp_tool_scope(ToolCallContext& ctx, std::shared_ptr<void> token);
rt::awaitable<std::pair<std::vector<std::string>, nlohmann::ordered_json>> load_provider_mcp_toolbox(
    const ToolCallContext& ctx, std::optional<std::vector<std::string>> enabled_tools, std::string provider);

// (the server tool's argument map, the rationale). Throws std::invalid_argument (type errors) or
// std::domain_error (value errors) with the bridge's texts.
std::pair<nlohmann::ordered_json, std::string> parse_mcp_tool_call(const nlohmann::ordered_json& payload);

// The gate's tool function for MCP calls, named "invoke_mcp_tool".
const tools::ToolFunction& invoke_mcp_tool_function();

}  // namespace zembra::ai
