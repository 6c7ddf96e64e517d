/*
 * Gives the MCP resource tools a server session, a full listing and uniform access to reply
 * fields. A server name is checked against the configuration before a session is opened; the
 * listing then follows the server's cursors page by page under a discovery budget. Field reading
 * accepts two spellings of a member, and resource_metadata uses it to bring each resource into one
 * shape.
 */
#include "ai/tools/mcp_resource_kit.hpp"

#include <set>

#include "foundation/session_store.hpp"
#include "foundation/state.hpp"
#include "mcp/discovery_bounds.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai::tools {

using Json = nlohmann::ordered_json;

// Fails in two distinguishable ways: UnconfiguredMCPServerError for a name that is no text, empty
// or not configured, and runtime_error when no session comes back. mcp_resource_view words its
// reply by that difference.
rt::awaitable<McpSessionPtr> configured_mcp_session(Json server) {
  if (!server.is_string() || server.get_ref<const std::string&>().empty()) throw UnconfiguredMCPServerError();
  const std::string name = server.get<std::string>();
  SessionStore& state = get_state();
  if (!state.mcp_servers.is_object()) throw UnconfiguredMCPServerError();
  auto it = state.mcp_servers.find(name);
  if (it == state.mcp_servers.end() || !it->is_object()) throw UnconfiguredMCPServerError();
  // Copied before the wait, since the iterator may no longer be valid if the configuration changes
  // while the session is opened.
  const Json definition = *it;
  McpSessionPtr session = co_await configured_server_session(name, definition);
  if (!session) throw std::runtime_error("MCP server '" + name + "' could not be reached.");
  co_return session;
}

// The session must outlive the whole listing, as it is held by reference across the waits.
// Reaching a budget limit returns what was gathered so far, whereas a malformed page or cursor
// throws and discards it.
rt::awaitable<std::vector<Json>> all_server_resources(McpServerSession& session, std::string server_name) {
  std::vector<Json> out;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  mcp::DiscoveryBudget budget(server_name, "resources", mcp::discovery_bounds());
  for (;;) {
    if (!budget.next_page()) co_return out;
    auto listed = co_await budget.page(session.list_resources(cursor));
    if (!listed) co_return out;
    Json page = std::move(*listed);
    Json resources = response_field(page, {"resources"});
    if (!resources.is_array()) throw std::invalid_argument("MCP resource response is malformed.");
    for (auto& r : resources) {
      // The budget sees the resource before it is moved into the result; afterwards r would be
      // empty.
      if (!budget.take(r)) co_return out;
      out.push_back(std::move(r));
    }
    Json next = response_field(page, {"nextCursor", "next_cursor"});
    // A missing, null or empty cursor marks the last page.
    if (!pyjson::py_truthy(next)) co_return out;
    // A cursor seen before would make the loop go round: after "a" and "b", a second "a" throws
    // instead of fetching the same pages again.
    if (!next.is_string() || seen.contains(next.get<std::string>()))
      throw std::domain_error("MCP resource pagination is invalid.");
    seen.insert(next.get<std::string>());
    cursor = next.get<std::string>();
  }
}

// The order of the names is their priority, and null counts as absent: with mimeType null and
// mime_type "text/plain", the second is returned.
Json response_field(const Json& value, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    Json v = mcp_field(value, name);
    if (!v.is_null()) return v;
  }
  return nullptr;
}

// Both spellings of the MIME type end up under mimeType. Null members are left out, but types are
// not checked, so callers must test them before reading text.
Json resource_metadata(const Json& resource) {
  Json out = Json::object();
  auto put = [&](const char* member, std::initializer_list<std::string_view> fields) {
    Json v = response_field(resource, fields);
    if (!v.is_null()) out[member] = std::move(v);
  };
  put("name", {"name"});
  put("uri", {"uri"});
  put("title", {"title"});
  put("description", {"description"});
  put("mimeType", {"mimeType", "mime_type"});
  put("size", {"size"});
  return out;
}

}  // namespace zembra::ai::tools
