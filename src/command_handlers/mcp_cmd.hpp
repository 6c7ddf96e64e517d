#pragma once

// The /mcp command: "list" prints one status line per configured MCP server and the configuration
// messages; "reload" rereads ".zembra/mcp.json" and prints the application's report.

#include <asio/awaitable.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

inline constexpr const char* MCP_SETTINGS_GUIDANCE = "Edit <project-root>/.zembra/mcp.json to configure MCP servers.";
inline constexpr const char* MCP_USAGE =
    "Usage: /mcp <list|reload>. Edit <project-root>/.zembra/mcp.json to configure servers.";

asio::awaitable<void> mcp_cmd(Params params = std::nullopt);

// Fills the /mcp slot.
void register_mcp_cmd();

}  // namespace zembra::command_handlers
