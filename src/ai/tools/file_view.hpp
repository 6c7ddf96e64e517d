#pragma once

// The model tool "file_view": a range of lines of one project file, streamed so that only the
// range is held, with a note when the file goes on past the range. The whole file must be UTF-8.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"

namespace zembra::ai::tools {

// The kept lines (line ends as LF), plus the truncation note; or "File not found: <filepath>",
// "ERROR: end_line (...) is less than start_line (...).", or "Error getting file contents: ...".
// `start_line` and `end_line` are the model's values (numbers, booleans count as 1 and 0; anything
// else gives the general error text).
std::string file_view(const std::filesystem::path& project_root, std::string_view filepath,
                      const nlohmann::ordered_json& start_line = 1, const nlohmann::ordered_json& end_line = 2000);

// The registered tool: "filepath" (required text), "start_line", "end_line".
ToolResult file_view_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

}  // namespace zembra::ai::tools
