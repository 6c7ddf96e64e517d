#pragma once

// The model tool that loads one MCP tool into the running model call and returns its complete
// definition as JSON; calling the tool is a later, separate tool call.

#include <string>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

rt::awaitable<std::string> mcp_tool_fetch(const ToolCallContext& ctx, nlohmann::ordered_json server_name,
                                          nlohmann::ordered_json tool_name);

}  // namespace zembra::ai::tools
