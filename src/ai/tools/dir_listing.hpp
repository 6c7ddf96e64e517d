#pragma once

// The model tool "dir_listing": one project folder's immediate entries (ignored ones hidden),
// folders first, paged by 1-based inclusive positions, each with its stored summary when there is
// one. Paths outside the project are refused.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"

namespace zembra::ai::tools {

// The listing text or an "Error: ..." text. Throws when a configured ignore file or the folder
// exists but cannot be read.
std::string dir_listing(const std::filesystem::path& project_root, const std::vector<std::string>& ignore_files,
                        std::string_view folder_path, long long start = 1, long long end = 500);

// The registered tool: arguments "folder_path" (required), "start" and "end" (integers). A missing
// folder_path, an unknown argument or a value of the wrong type throws std::invalid_argument.
ToolResult dir_listing_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

}  // namespace zembra::ai::tools
