#include "ai/mcp_bridge_seam.hpp"

#include <stdexcept>

#include "platform/pytext.hpp"

namespace zembra::ai {

namespace {

using Json = nlohmann::ordered_json;

McpBridge& bridge() {
  static McpBridge b;
  return b;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void set_mcp_bridge(McpBridge b) { bridge() = std::move(b); }

std::shared_ptr<void> begin_mcp_tool_scope(ToolCallContext& ctx) {
  if (bridge().begin_scope) return bridge().begin_scope(ctx);
  auto previous = ctx.mcp_scope;
  ctx.mcp_scope = nullptr;
  return previous;
}

void end_mcp_tool_scope(ToolCallContext& ctx, std::shared_ptr<void> token) {
  if (bridge().end_scope) return bridge().end_scope(ctx, std::move(token));
  ctx.mcp_scope = std::move(token);
}

rt::awaitable<std::pair<std::vector<std::string>, Json>> load_provider_mcp_toolbox(
    const ToolCallContext& ctx, std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  if (bridge().load_toolbox) co_return co_await bridge().load_toolbox(ctx, std::move(enabled_tools), std::move(provider));
  std::pair<std::vector<std::string>, Json> out{{}, Json::array()};
  if (!enabled_tools) co_return out;
  // No MCP registry yet: the given names, repeats removed keeping the first.
  for (auto& name : *enabled_tools) {
    bool seen = false;
    for (const auto& kept : out.first) seen = seen || kept == name;
    if (!seen) out.first.push_back(name);
  }
  co_return out;
}

std::pair<Json, std::string> parse_mcp_tool_call(const Json& payload) {
  if (!payload.is_object())
    throw std::invalid_argument("MCP tool arguments must be an object containing rationale and arguments.");
  auto rationale = payload.find("rationale");
  if (rationale == payload.end() || !rationale->is_string())
    throw std::invalid_argument("MCP tool call requires a string model rationale.");
  const auto& text = rationale->get_ref<const std::string&>();
  if (pytext::py_strip(text).empty()) throw std::domain_error("MCP tool call rationale must not be blank.");
  if (code_points(text) > MCP_RATIONALE_MAX_LENGTH)
    throw std::domain_error("MCP tool call rationale must be at most " + std::to_string(MCP_RATIONALE_MAX_LENGTH) +
                            " characters.");
  auto arguments = payload.find("arguments");
  if (arguments == payload.end() || !arguments->is_object())
    throw std::invalid_argument("MCP tool arguments must contain an arguments object.");
  return {*arguments, text};
}

const tools::ToolFunction& invoke_mcp_tool_function() {
  static const tools::ToolFunction f{
      INVOKE_MCP_TOOL, {}, [](const ToolCallContext& ctx, const Json& args) -> rt::awaitable<std::string> {
        if (bridge().invoke) co_return co_await bridge().invoke(ctx, args);
        const std::string alias = args.value("alias", std::string());
        throw std::runtime_error("MCP tool '" + alias + "' is not available: MCP servers are not supported yet.");
      }};
  return f;
}

}  // namespace zembra::ai
