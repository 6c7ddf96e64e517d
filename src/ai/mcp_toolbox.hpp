#pragma once

// The MCP tool bridge: the registry of the tools the configured MCP servers offer (each under a
// model-facing alias), discovery and refresh, the loaded-tool scope of one model call, the
// provider schemas of loaded tools and the loading of one tool. The invocation of a model's MCP
// tool call is in mcp_invocation.hpp, the redaction of what it shows in mcp_redaction.hpp.
//
// MCP records (listings, tools, call results) are JSON maps read by the protocol's field names.
// Error kinds: std::invalid_argument for a value of the wrong kind, std::domain_error for a value
// that breaks a rule or names something unregistered, std::runtime_error (CausedError where a
// cause is attached) for a missing or changed state. rt::Cancelled always passes through.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "foundation/enums.hpp"
#include "foundation/exceptions.hpp"
#include "platform/rt.hpp"

namespace zembra {
struct SessionStore;
class McpSession;
using McpInvocationSignature = std::tuple<std::string, std::string, std::string>;
}

namespace zembra::ai {

using McpJson = nlohmann::ordered_json;

// What the bridge needs of a live MCP server session. Each operation is one protocol request,
// never retried; failures are the client's safe errors.
class McpServerSession {
 public:
  virtual ~McpServerSession() = default;
  // tools/list; no cursor for the first page. The result record ({"tools", "nextCursor"}).
  virtual rt::awaitable<McpJson> list_tools(std::optional<std::string> cursor) = 0;
  // tools/call with the server's own tool name. The result record ({"content", "isError"}).
  virtual rt::awaitable<McpJson> call_tool(std::string name, McpJson arguments) = 0;
  // resources/list ({"resources", "nextCursor"}).
  virtual rt::awaitable<McpJson> list_resources(std::optional<std::string> cursor) = 0;
  // resources/read ({"contents"}).
  virtual rt::awaitable<McpJson> read_resource(std::string uri) = 0;
};
using McpSessionPtr = std::shared_ptr<McpServerSession>;
// From a server name to that server's live session, or an error when none can be had.
using SessionLoader = std::function<rt::awaitable<McpSessionPtr>(std::string server_name)>;

// What the terminal application and the MCP client offer the bridge. An empty member is absent.
struct McpApplicationHooks {
  // The application's session acquisition (connects when needed, refreshes the server's entries
  // on a new connection).
  SessionLoader acquire_mcp_session;
  // The application's wait for the start-up configuration load and pending discoveries.
  std::function<rt::awaitable<void>()> ensure_mcp_toolbox_ready;
  // The client manager's session of one configured server (resource tools).
  std::function<rt::awaitable<McpSessionPtr>(std::string server_name, McpJson definition)> get_session;
};
// Tests install their own; empty members fall back to the application's MCP side (Ui::mcp_app())
// and the session's MCP client manager.
void set_mcp_application_hooks(McpApplicationHooks hooks);
const McpApplicationHooks& mcp_application_hooks();

// Hands the application's discovery the bridge's registry refreshes. Called once at start-up.
void install_mcp_bridge();

// A session of the MCP client seen through the bridge's interface (null stays null).
McpSessionPtr linked_mcp_session(std::shared_ptr<McpSession> session);

// The live session of one configured server from the MCP client manager.
rt::awaitable<McpSessionPtr> configured_server_session(std::string server_name, McpJson definition);

inline constexpr std::size_t MCP_INVOCATION_DISPLAY_LIMIT = 4000;

// An MCP request that ran past its time limit (and was cancelled).
class McpTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Awaits `op` for at most `limit`. A late operation is cancelled and McpTimeoutError thrown; the
// caller's cancellation cancels the operation too. The operation runs as a task of its own, so
// it must not rely on the caller's context.
template <class T>
rt::awaitable<T> run_with_deadline(std::function<rt::awaitable<T>()> op, rt::Duration limit) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  rt::Task task = rt::spawn(
      [op = std::move(op), outcome]() -> rt::awaitable<void> {
        try {
          outcome->value = co_await op();
        } catch (const std::exception&) {
          outcome->error = std::current_exception();
        }
      },
      "mcp request");
  bool finished = false;
  try {
    finished = co_await rt::wait_done(task, limit);
  } catch (const rt::Cancelled&) {
    task.cancel();
    throw;
  }
  if (!finished) {
    task.cancel();
    co_await rt::wait_done(task, std::chrono::seconds(5));
    throw McpTimeoutError("MCP request timed out.");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throw rt::Cancelled{};
  co_return std::move(*outcome->value);
}

// --- aliases and registry -------------------------------------------------------------------

// "mcp__" + unpadded URL-safe Base64 of the ASCII-only compact JSON array [server, tool].
std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name);
// The (server, tool) pair an alias encodes, or none.
std::optional<std::pair<std::string, std::string>> decode_mcp_alias(std::string_view alias);
// The registry's aliases that cannot shadow a built-in tool, in registry order.
std::vector<std::string> registered_mcp_tool_aliases();
void remove_server_tools(McpJson& registry, const std::string& server_name);
// The field of an MCP record; null when absent or when the record is not a map.
McpJson mcp_field(const McpJson& value, std::string_view name);
// The session object (null before it is installed) and the application's session loader.
std::pair<SessionStore*, SessionLoader> session_context();
// The registry entry of `alias` in the session's registry; null when there is none.
const McpJson* mcp_registry_entry(const SessionStore* state, const std::string& alias);
// Whether a registry entry still names this server and tool.
bool registry_matches_identity(const McpJson& metadata, const McpJson& server_name, const McpJson& tool_name);

// Whether a tool counts as read-only: the user marked its server read-only ("read_only": true in
// the server's definition), or the server, which the user trusted to run, declares the tool
// read-only. A model's guess never counts.
bool tool_counts_read_only(const SessionStore* state, const McpJson& entry);

// --- discovery ------------------------------------------------------------------------------

// Every page of the server's tools, within the discovery bounds (what was read is kept when one is
// reached; `server_name` names the server in that warning).
rt::awaitable<std::vector<McpJson>> all_server_tools(McpServerSession& session, std::string server_name = {});
rt::awaitable<McpJson> discover_server_tools(std::string server_name, McpServerSession& session);
// (alias -> entry of every server that answered, names of the servers that failed)
rt::awaitable<std::pair<McpJson, std::vector<std::string>>> discover_mcp_toolbox(McpJson servers,
                                                                                   SessionLoader load_session);
rt::awaitable<std::vector<std::string>> refresh_mcp_tool_registry(McpJson& registry, McpJson servers,
                                                                  SessionLoader load_session);
// A null session drops the server's entries and answers false.
rt::awaitable<bool> refresh_mcp_server_tools(McpJson& registry, std::string server_name, McpSessionPtr session);
rt::awaitable<void> ensure_mcp_toolbox_ready();

// --- loaded-tool scope ----------------------------------------------------------------------

// Opens an empty scope in `ctx`; the token restores what was there. A token is used once.
std::shared_ptr<void> begin_mcp_tool_scope_in(ToolCallContext& ctx);
void end_mcp_tool_scope_in(ToolCallContext& ctx, std::shared_ptr<void> token);
// The scope's map alias -> record, or null outside every scope. Never changed in place.
std::shared_ptr<const McpJson> loaded_mcp_toolbox(const ToolCallContext& ctx);

// --- provider schemas and parsing -----------------------------------------------------------

rt::awaitable<std::pair<std::vector<std::string>, McpJson>> load_provider_mcp_toolbox_in(
    const ToolCallContext& ctx, std::optional<std::vector<std::string>> enabled_tools, std::string provider);
McpJson provider_schema(const std::string& alias, const McpJson& metadata, const McpJson& definition,
                        const std::string& provider);
McpJson provider_arguments_schema(const McpJson& input_schema);
std::vector<std::string> schemas_aliases(const McpJson& schemas, const std::string& provider);
// Returns the rationale unchanged or throws the rationale errors.
std::string validate_mcp_rationale(const McpJson& rationale);

// --- live definitions and loading -----------------------------------------------------------

McpJson definition_record(const McpJson& tool);
void validate_input_schema(const McpJson& schema, const std::string& server_name, const std::string& tool_name);
McpJson requested_tools(const McpJson& registry, const std::vector<std::string>& aliases);
McpJson group_requested_tools(const McpJson& requested);
rt::awaitable<McpJson> load_server_definitions(McpJson requested, McpServerSession& session);
rt::awaitable<McpJson> mcp_tool_fetch_definitions(McpJson registry, std::vector<std::string> aliases,
                                                  SessionLoader load_session);
rt::awaitable<McpJson> find_server_tool(McpServerSession& session, std::string server_name, std::string tool_name);
McpJson raw_tool_definition(const McpJson& tool);
McpJson complete_tool_definition(const McpJson& tool, const std::string& server_name, const std::string& tool_name,
                                 const std::string& alias);
// Loads one tool into the scope of `ctx` and returns its complete definition.
rt::awaitable<McpJson> load_selected_mcp_tool(const ToolCallContext& ctx, McpJson server_name, McpJson tool_name);

// One-line JSON for models and people (", " and ": ", non-ASCII as itself).
std::string display_json(const nlohmann::ordered_json& value);

}  // namespace zembra::ai
