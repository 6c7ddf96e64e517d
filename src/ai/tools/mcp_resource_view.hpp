#pragma once

// The model tool that reads one resource of one configured MCP server.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::ai::tools {

rt::awaitable<std::string> mcp_resource_view(nlohmann::ordered_json server, nlohmann::ordered_json uri);

namespace mcp_resource_view_detail {
nlohmann::ordered_json serialize_content(const nlohmann::ordered_json& content);
}

}  // namespace zembra::ai::tools
