#pragma once

// The model tool "file_patch": replaces an exact piece of text in an existing project file, only
// when it occurs as often as the model expects (once, unless `expected_replacements` says
// otherwise). The file is saved in the current checkpoint before it is looked at and the change is
// booked after the write. A file whose line breaks are all CR LF keeps them.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

// The result text: "Successfully performed N replacements in '<filepath>'.", an "Error: ..."
// refusal, or "An error occurred during file_patch in '<filepath>': ...". `expected_replacements`
// is the model's value (null when not given); it matches the count only when it is a number equal
// to it. Never throws for a refused path, a file-system, decoding or checkpoint failure.
rt::awaitable<std::string> file_patch(const ToolCallContext& ctx, std::string filepath, std::string old_string,
                                      std::string new_string,
                                      nlohmann::ordered_json expected_replacements = nullptr);

// The registered tool: "filepath", "old_string", "new_string" (texts), "expected_replacements".
rt::awaitable<std::string> file_patch_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

namespace detail {
// Non-overlapping occurrences scanning from the start; an empty needle occurs between every two
// characters (code points) and at both ends.
std::size_t count_occurrences(std::string_view text, std::string_view needle);
// Every such occurrence replaced.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement);
}  // namespace detail

}  // namespace zembra::ai::tools
