#pragma once

// The model tool "dev_time_update": the model's running estimate of the developer hours a change
// needs. An estimate above DEV_TIME_THINKING_TRANSITION for a goal at the default thinking level
// switches the goal's thinking boost on for the rest of the model call; nothing else is stored.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"

namespace zembra::ai::tools {

inline constexpr std::string_view DEV_TIME_USAGE_ERROR =
    "ERROR: dev_time must be a number (e.g., 3 or 3.5). Call as: dev_time_update(dev_time=<hours>)";
inline constexpr std::string_view DEV_TIME_RECEIVED = "Received updated developer time estimate";

// The registered tool (one argument "dev_time", missing counts as none). It answers on the worker
// and leaves the boost decision, which reads and writes the goal record, to the loop.
ToolResult dev_time_update_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

namespace detail {
// The estimate as a float the way Python's float() reads it (numbers, booleans, decimal text with
// blanks around it, underscores between digits, inf/infinity/nan), or none.
std::optional<double> parse_dev_time(const nlohmann::ordered_json& value);
// Above the threshold and the goal's thinking level is the default. Reads the goal record.
bool should_enable_boost(double estimate);
}  // namespace detail

}  // namespace zembra::ai::tools
