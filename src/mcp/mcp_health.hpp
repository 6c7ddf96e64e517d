#pragma once

// A read-only snapshot of the configured MCP servers for the /mcp listing: per server its
// transport type, discovery state, connection state and last error, plus the configuration
// diagnostics. Starts no load, connection or discovery and shows no configured value.

#include <nlohmann/json.hpp>

#include "foundation/session_store.hpp"
#include "platform/rt.hpp"

namespace zembra::mcp {

// {"servers": [{"name", "type", "discovery", "connection", ["error"]}...], "diagnostics": [...]}.
// Waits (shielded) for a configuration load that is already running.
rt::awaitable<nlohmann::ordered_json> get_mcp_health_report(SessionStore& state);

// One server's entry.
nlohmann::ordered_json _server_status(SessionStore& state, const std::string& name,
                                      const nlohmann::ordered_json& definition);

}  // namespace zembra::mcp
