#pragma once

// What the two MCP resource tools share: the session of exactly one configured server, the
// complete paged resource listing, tolerant field reading and a resource's public metadata.

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mcp_toolbox.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

// A resource request named a server outside the active MCP configuration.
class UnconfiguredMCPServerError : public std::domain_error {
 public:
  UnconfiguredMCPServerError() : std::domain_error("") {}
};

rt::awaitable<McpSessionPtr> configured_mcp_session(nlohmann::ordered_json server);
// Every page of the server's resources, within the discovery bounds (what was read is kept).
rt::awaitable<std::vector<nlohmann::ordered_json>> all_server_resources(McpServerSession& session,
                                                                        std::string server_name = {});
// The first of the named fields that is not null, or null.
nlohmann::ordered_json response_field(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> names);
nlohmann::ordered_json resource_metadata(const nlohmann::ordered_json& resource);

}  // namespace zembra::ai::tools
