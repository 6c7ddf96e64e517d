/*
 * Forwards the MCP operations of a model call to one bridge held for the whole process. Where the
 * installed bridge has a function, that function takes over; where the member is empty, the
 * toolbox or invocation code does the work, so one operation can be replaced without the rest.
 * Unwrapping a payload does not go through the bridge. The token returned when a scope begins must
 * be handed back when it ends, since it restores the earlier tool table.
 */
#include "ai/mcp_bridge_seam.hpp"

#include <stdexcept>

#include "ai/mcp_invocation.hpp"
#include "ai/mcp_toolbox.hpp"

namespace zembra::ai {

namespace {

using Json = nlohmann::ordered_json;

McpBridge& bridge() {
  static McpBridge b;
  return b;
}

}  // namespace

void set_mcp_bridge(McpBridge b) { bridge() = std::move(b); }

std::shared_ptr<void> begin_mcp_tool_scope(ToolCallContext& ctx) {
  if (bridge().begin_scope) return bridge().begin_scope(ctx);
  return begin_mcp_tool_scope_in(ctx);
}

void end_mcp_tool_scope(ToolCallContext& ctx, std::shared_ptr<void> token) {
  if (bridge().end_scope) return bridge().end_scope(ctx, std::move(token));
  end_mcp_tool_scope_in(ctx, std::move(token));
}

rt::awaitable<std::pair<std::vector<std::string>, Json>> load_provider_mcp_toolbox(
    const ToolCallContext& ctx, std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  if (bridge().load_toolbox) co_return co_await bridge().load_toolbox(ctx, std::move(enabled_tools), std::move(provider));
  co_return co_await load_provider_mcp_toolbox_in(ctx, std::move(enabled_tools), std::move(provider));
}

std::pair<Json, std::string> parse_mcp_tool_call(const Json& payload) {
  if (!payload.is_object())
    throw std::invalid_argument("MCP tool arguments must be an object containing rationale and arguments.");
  auto rationale = payload.find("rationale");
  // A missing rationale is passed on as null, so validate_mcp_rationale judges both cases, and a
  // bad rationale is reported before a bad arguments map.
  std::string text = validate_mcp_rationale(rationale == payload.end() ? Json(nullptr) : *rationale);
  auto arguments = payload.find("arguments");
  if (arguments == payload.end() || !arguments->is_object())
    throw std::invalid_argument("MCP tool arguments must contain an arguments object.");
  return {*arguments, std::move(text)};
}

const tools::ToolFunction& invoke_mcp_tool_function() {
  static const tools::ToolFunction f{
      INVOKE_MCP_TOOL, {}, [](const ToolCallContext& ctx, const Json& args) -> rt::awaitable<std::string> {
        if (bridge().invoke) co_return co_await bridge().invoke(ctx, args);
        // Read-only is the fallback: a missing, non-string or unknown policy value does not widen
        // access.
        MCPAccessPolicy policy = MCPAccessPolicy::READ_ONLY;
        auto p = args.find("mcp_access_policy");
        if (p != args.end() && p->is_string() &&
            p->get_ref<const std::string&>() == enum_value(MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION))
          policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
        // Absent arguments become null, which invoke_mcp_tool rejects as not being an object.
        co_return co_await invoke_mcp_tool(ctx, args.value("alias", std::string()),
                                           args.contains("arguments") ? args["arguments"] : Json(nullptr),
                                           args.contains("rationale") ? args["rationale"] : Json(nullptr), policy);
      }};
  return f;
}

}  // namespace zembra::ai
