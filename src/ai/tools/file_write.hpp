#pragma once

// The model tool "file_write": writes a whole text file inside the project, creating it and any
// missing parent folders, or replacing the content of a file that is there. The file's present
// state is saved in the current checkpoint first and the change is booked after the write.

#include <string>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

// "Successfully wrote to file: <filepath>" or an error text beginning "Error". Never throws for a
// refused path, a file-system, decoding or checkpoint failure.
rt::awaitable<std::string> file_write(const ToolCallContext& ctx, std::string filepath, std::string contents);

// The registered tool: arguments "filepath" and "contents" (both required texts).
rt::awaitable<std::string> file_write_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

}  // namespace zembra::ai::tools
