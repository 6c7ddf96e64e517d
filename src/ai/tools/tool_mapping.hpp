#pragma once

// The registry of built-in model tools: name -> tool function. Plain tools do blocking file work
// and run on a worker thread; they must not touch session state and hand back what the loop must
// apply. Async tools run on the loop (they may prompt the user, call relays, start processes).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

struct ToolResult {
  std::string text;
  // Session changes made by the tool, applied on the loop by the gate after the worker returns.
  std::vector<std::function<void()>> apply_on_loop;
};

using PlainTool = std::function<ToolResult(const ToolCallContext&, const nlohmann::ordered_json& args)>;
using AsyncTool =
    std::function<rt::awaitable<std::string>(const ToolCallContext&, const nlohmann::ordered_json& args)>;

struct ToolFunction {
  std::string name;
  PlainTool plain;  // exactly one of plain / async is set
  AsyncTool async;
};

// TOOL_MAPPING.get: the tool registered under `name`, or null.
const ToolFunction* find_tool(std::string_view name);
// Whether `name` is a built-in tool name.
bool is_builtin_tool(std::string_view name);
// Adds or replaces a tool (tests register their own; built-ins are listed in tool_mapping.cpp).
void register_tool(ToolFunction tool);
// Removes a tool registered by register_tool (tests).
void unregister_tool(std::string_view name);

}  // namespace zembra::ai::tools
