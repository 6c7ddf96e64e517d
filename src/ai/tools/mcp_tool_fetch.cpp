/*
 * Has an MCP tool loaded for the running model call and returns its definition as JSON text.
 */
#include "ai/tools/mcp_tool_fetch.hpp"

#include "ai/mcp_toolbox.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai::tools {

namespace {
std::string text_form(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

rt::awaitable<std::string> mcp_tool_fetch(const ToolCallContext& ctx, nlohmann::ordered_json server_name,
                                          nlohmann::ordered_json tool_name) {
  logger::root()->info("[TOOL] mcp_tool_fetch('{}', '{}')", text_form(server_name), text_form(tool_name));
  // No exception is caught here: a failed load reaches the caller, unlike in the finder tools,
  // which answer with a fixed text.
  nlohmann::ordered_json definition = co_await load_selected_mcp_tool(ctx, server_name, tool_name);
  pyjson::DumpOptions options;
  // Leaves non-ASCII characters in descriptions unescaped.
  options.ensure_ascii = false;
  co_return pyjson::dumps(definition, options);
}

}  // namespace zembra::ai::tools
