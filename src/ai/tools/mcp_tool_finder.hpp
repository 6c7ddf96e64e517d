#pragma once

// The model tool that finds registered MCP tools by a described capability, through a model call
// of its own, and returns the registry-verified matches with their read-only classification.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::ai::tools {

inline constexpr std::size_t MCP_TOOL_SEARCH_MAX_CANDIDATES = 10;
inline constexpr std::size_t MCP_TOOL_SEARCH_DESCRIPTION_LIMIT = 500;
inline constexpr const char* MCP_TOOL_SEARCH_NO_MATCHES = "No relevant MCP tools matched that capability.";
inline constexpr const char* MCP_TOOL_SEARCH_FAILURE =
    "MCP tool search is temporarily unavailable. Please try again later.";

// `query` as the model gave it (any JSON value; only a text can succeed).
rt::awaitable<std::string> mcp_tool_finder(nlohmann::ordered_json query);

namespace mcp_tool_finder_detail {
std::string build_search_prompt(const std::string& query, const nlohmann::ordered_json& registry);
// Verifies the candidates against the registry and stores each match's classification on its entry.
nlohmann::ordered_json verified_matches(const nlohmann::ordered_json& candidates, nlohmann::ordered_json& registry);
}  // namespace mcp_tool_finder_detail

}  // namespace zembra::ai::tools
