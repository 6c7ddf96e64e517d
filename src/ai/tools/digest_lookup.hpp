#pragma once

// The model tool "digest_lookup": the stored summary records of named project files, so a model
// can study a file without opening it.

#include <string>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

inline constexpr const char* NO_SUMMARY_FOUND = "No summary found for this file.";
inline constexpr const char* DIGEST_LOOKUP_ERROR = "Error getting file summaries.";

// One JSON object on one line: each requested path (first occurrence, request order) with its
// stored record or NO_SUMMARY_FOUND. DIGEST_LOOKUP_ERROR (logged) when `filepaths` is not a list of
// paths or the session is missing. Raises nothing but cancellation.
rt::awaitable<std::string> digest_lookup(nlohmann::ordered_json filepaths);

// The registered tool: argument "filepaths".
rt::awaitable<std::string> digest_lookup_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

}  // namespace zembra::ai::tools
