#pragma once

// The pseudo-tool "final_reply": a model ends its tool loop by calling it with its answer. The tool
// loops check and take those arguments themselves; this function only logs them and gives them
// back as indented JSON.

#include <string>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"

namespace zembra::ai::tools {

// The arguments as JSON indented by two blanks, members in the order given, non-ASCII escaped.
// Throws std::invalid_argument when the arguments are not a map (a positional call).
std::string final_reply(const nlohmann::ordered_json& arguments);

ToolResult final_reply_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

}  // namespace zembra::ai::tools
