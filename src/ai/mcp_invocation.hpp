#pragma once

// The invocation of a model's MCP tool call by the MCP tool bridge: the policy, the checks that
// the loaded tool is still the registered one with the same schema, the user's approval, the
// call itself with its log line, and the result as text for the model.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ai/mcp_toolbox.hpp"

namespace zembra::ai {

// --- identity and invocation ----------------------------------------------------------------

// The runtime error "MCP tool '<tool>' on server '<server>': <detail>." with all three redacted.
CausedError invocation_error(const McpJson& server_name, const McpJson& tool_name, const std::string& detail,
                             std::exception_ptr cause = nullptr);
// (server, tool) for diagnostics: the loaded record's, else the registry entry's, else decoded.
std::pair<McpJson, McpJson> tool_identity(const std::string& alias, const McpJson* loaded, const McpJson* metadata);

// Runs one model call of a loaded MCP tool; returns the text for the model (a denial, or the
// result). Every other failure is an error naming tool and server.
rt::awaitable<std::string> invoke_mcp_tool(const ToolCallContext& ctx, std::string alias, McpJson arguments,
                                           McpJson rationale,
                                           MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

rt::awaitable<McpSessionPtr> load_invocation_session(SessionLoader loader, McpJson server_name, McpJson tool_name);
rt::awaitable<void> verify_loaded_schema(McpServerSession& session, const McpJson& loaded, McpJson server_name,
                                         McpJson tool_name);
// The one tools/call, bounded by `timeout` (MCP_TIMEOUT_SECONDS by default).
rt::awaitable<McpJson> call_mcp_server(McpSessionPtr session, McpJson tool_name, McpJson arguments,
                                       McpJson server_name, std::optional<rt::Duration> timeout = std::nullopt);
// "[TOOL] server.tool(key=literal, ...)" with secrets redacted.
std::string mcp_tool_call_log_line(const McpJson& server_name, const McpJson& tool_name, const McpJson& arguments);
// A JSON value in Python literal form: 'text', 5, 1.0, True, None, [..], {'k': v}.
std::string python_literal(const McpJson& value);

// --- result text ----------------------------------------------------------------------------

std::string tool_result_text(const McpJson& result, const McpJson& server_name, const McpJson& tool_name);
std::string format_result_message(const std::string& text, const McpJson& server_name, const McpJson& tool_name,
                                  bool is_error);

// --- approval -------------------------------------------------------------------------------

// None when the call may run; otherwise the denial text for the model. Throws when no approval
// can be had (an unattended run, no application).
rt::awaitable<std::optional<std::string>> authorize_mcp_invocation(SessionStore& state, const McpJson& metadata,
                                                                   const McpJson& arguments,
                                                                   const std::string& rationale);
McpInvocationSignature mcp_invocation_signature(const McpJson& server_name, const McpJson& tool_name,
                                                const McpJson& arguments);
std::string format_mcp_invocation(const McpJson& server_name, const McpJson& tool_name, const McpJson& arguments,
                                  const std::string& rationale = "");
std::string bounded_rationale_display(const std::string& rationale);

}  // namespace zembra::ai
