#pragma once

// The model tool that finds resources of the configured MCP servers by a described need, through
// a model call of its own, over per-server catalogs listed once and cached in the session.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::ai::tools {

inline constexpr std::size_t MCP_RESOURCE_SEARCH_MAX_CANDIDATES = 10;
inline constexpr std::size_t MCP_RESOURCE_PROMPT_FIELD_LIMIT = 500;
inline constexpr std::size_t MCP_RESOURCE_MAX_URI_LENGTH = 2000;
inline constexpr const char* MCP_RESOURCE_SEARCH_NO_MATCHES = "No relevant MCP resources matched that request.";
inline constexpr const char* MCP_RESOURCE_SEARCH_FAILURE =
    "MCP resource search is temporarily unavailable. Please try again later.";

rt::awaitable<std::string> mcp_resource_finder(nlohmann::ordered_json query);

namespace mcp_resource_finder_detail {
std::vector<nlohmann::ordered_json> resource_records(const std::string& server_name,
                                                     const std::vector<nlohmann::ordered_json>& resources);
std::string build_search_prompt(const std::string& query, const nlohmann::ordered_json& metadata);
// catalogs: server -> list of records, in configuration order.
nlohmann::ordered_json verified_matches(const nlohmann::ordered_json& candidates, const nlohmann::ordered_json& catalogs);
}  // namespace mcp_resource_finder_detail

}  // namespace zembra::ai::tools
