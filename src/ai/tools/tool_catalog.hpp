#pragma once

// The catalogue of built-in model tools: their schemas as the models see them, the spinner text
// shown while each runs, and the shell tools' time-out. Built once, read-only afterwards.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::ai::tools {

inline constexpr int SHELL_TIMEOUT = 300;  // seconds

// The operating system and shell named in the shell tools' descriptions (found once, at first use).
const std::string& env_os();
const std::string& env_shell();

// The seventeen tool schemas, keys in the order the models expect ("strict" only where set).
const nlohmann::ordered_json& tool_schemas();
// The same schemas for the generic provider: {"type": "function", "function": <copy>} each.
const nlohmann::ordered_json& generic_tool_schemas();

// Tool name -> spinner text with "{placeholder}" fields, in catalogue order. The placeholders are
// filled from the call's arguments by ai/tool_dispatch's process_action_placeholders, which lists
// the ones it knows.
const std::vector<std::pair<std::string, std::string>>& tool_action_map();
// The spinner text of a tool, or null when it has none.
const std::string* tool_action(std::string_view tool_name);

// Builds the schema list for a given environment (tool_schemas() uses the detected one).
nlohmann::ordered_json make_tool_schemas(std::string_view os, std::string_view shell);
// The detected (operating system, shell) pair.
std::pair<std::string, std::string> detect_environment();

}  // namespace zembra::ai::tools
