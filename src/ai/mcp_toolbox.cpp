/*
 * Gives each tool of the configured MCP servers a reversible alias and keeps a registry from alias
 * to server and tool name. Discovery pages through a server's tool list and writes registry
 * entries. Loading one tool looks it up there, fetches its live definition and puts a record into
 * the scope held by the call's context. Building provider schemas then joins that scope with the
 * registry, so a scope must be opened before a load and closed with its own token. Session access
 * goes through installed hooks first, then the running application or the client manager.
 */
#include "ai/mcp_toolbox.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "ai/mcp_bridge_seam.hpp"
#include "ai/tool_names.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/logger.hpp"
#include "foundation/session_store.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "mcp/discovery_bounds.hpp"
#include "mcp/mcp_app.hpp"
#include "mcp/mcp_link.hpp"
#include "mcp/prompt_text.hpp"
#include "platform/crypto/fernet.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai {

namespace {

using Json = McpJson;

auto bridge_log() { return logger::get("mcp_toolbox"); }

// The one shared set of hooks, constructed on first use. Installing replaces the whole set, so a
// member left empty in the new set is absent afterwards even if the old set had it.
McpApplicationHooks& hooks() {
  static McpApplicationHooks h;
  return h;
}

// --- small text helpers -------------------------------------------------------------------------

// Decodes UTF-8 leniently: a byte that starts no valid sequence reads as U+FFFD.
std::vector<char32_t> code_point_list(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2
    // >> 4 is 0xE, so three. A continuation byte such as 0x80 matches no case and yields 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is treated like a bad lead byte. This check must
    // come before the loop below, which reads s[i + k] without a bound of its own.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Just the lead byte is consumed, so the bytes after it are examined again. The bytes C3 41
    // become U+FFFD followed by 'A', and the letter is not swallowed.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// A JSON string in the alias's ASCII-only form: short escapes, lower-case \u escapes, U+007F
// escaped, characters above U+FFFF as surrogate pairs.
std::string ascii_json_string(std::string_view text) {
  std::string out = "\"";
  // Holds a backslash, 'u', four hex digits and the terminating zero, seven bytes in all. Values
  // passed to escape must therefore stay within 0xFFFF, which the split into surrogates below
  // ensures for larger characters.
  char buf[8];
  auto escape = [&](unsigned v) {
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  for (char32_t cp : code_point_list(text)) {
    // A short escape uses continue to move on to the next character. The default case breaks out
    // of the switch and reaches the range checks below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      escape(static_cast<unsigned>(cp));
    }
  }
  return out + "\"";
}


bool is_text(const Json& v) { return v.is_string(); }

// The value must already be known to be a string, since get_ref throws a type error otherwise. The
// reference points into `v`, so it must not outlive that value or be taken from a temporary that
// ends first.
const std::string& text_of(const Json& v) { return v.get_ref<const std::string&>(); }
// --- loaded-tool scope --------------------------------------------------------------------------

// The scope of one model call: the current map, replaced (never changed) by each load.
struct ScopeBox {
  // Starts as an empty map, not a null pointer, so that an open scope with nothing loaded can be
  // told from no scope at all.
  std::shared_ptr<const Json> tools = std::make_shared<const Json>(Json::object());
};

// Remembers both the scope that was replaced and the one opened, so closing can restore the first
// and check that the second is still current.
struct ScopeToken {
  std::shared_ptr<void> previous;
  std::shared_ptr<ScopeBox> box;
  bool used = false;
};

// The context stores the scope as an untyped pointer, so this cast relies on mcp_scope holding a
// ScopeBox or null, as begin_mcp_tool_scope_in leaves it. The returned pointer owns nothing and
// depends on the context keeping the box.
ScopeBox* scope_box(const ToolCallContext& ctx) { return static_cast<ScopeBox*>(ctx.mcp_scope.get()); }

// A session of the MCP client as the bridge sees it.
class LinkedSession : public McpServerSession {
 public:
  // Shares ownership of the client session, so it stays alive while the bridge still holds this
  // adapter. The operations dereference it unchecked; linked_mcp_session keeps null out by
  // creating no adapter for it.
  explicit LinkedSession(std::shared_ptr<McpSession> session) : session_(std::move(session)) {}
  rt::awaitable<Json> list_tools(std::optional<std::string> cursor) override {
    co_return co_await session_->list_tools(std::move(cursor));
  }
  rt::awaitable<Json> call_tool(std::string name, Json arguments) override {
    co_return co_await session_->call_tool(std::move(name), std::move(arguments));
  }
  rt::awaitable<Json> list_resources(std::optional<std::string> cursor) override {
    co_return co_await session_->list_resources(std::move(cursor));
  }
  rt::awaitable<Json> read_resource(std::string uri) override {
    co_return co_await session_->read_resource(std::move(uri));
  }

 private:
  std::shared_ptr<McpSession> session_;
};

McpSessionPtr linked(std::shared_ptr<McpSession> session) { return linked_mcp_session(std::move(session)); }

mcp::McpApp* application_mcp(SessionStore* state) {
  return state != nullptr && state->tui != nullptr ? state->tui->mcp_app() : nullptr;
}

// The application's session acquisition, for as long as the application lives.
SessionLoader application_loader() {
  // The application is looked up at each call and not captured, so a loader that was stored
  // earlier works with the current state and throws when no application is there.
  return [](std::string server_name) -> rt::awaitable<McpSessionPtr> {
    mcp::McpApp* app = application_mcp(try_get_state());
    if (app == nullptr) throw std::runtime_error("MCP server '" + server_name + "' is unavailable.");
    co_return linked(co_await app->acquire_mcp_session(std::move(server_name)));
  };
}

// Returns a reference in both cases, so callers can iterate or search without a null check. A
// missing session or a registry that is not a map reads as the shared empty object.
const Json& registry_of(const SessionStore* state) {
  static const Json empty = Json::object();
  return state != nullptr && state->mcp_tool_registry.is_object() ? state->mcp_tool_registry : empty;
}

}  // namespace

McpSessionPtr linked_mcp_session(std::shared_ptr<McpSession> session) {
  return session ? std::make_shared<LinkedSession>(std::move(session)) : nullptr;
}

// --- hooks ----------------------------------------------------------------------------------------

void set_mcp_application_hooks(McpApplicationHooks h) { hooks() = std::move(h); }
const McpApplicationHooks& mcp_application_hooks() { return hooks(); }

// --- aliases and registry -----------------------------------------------------------------------

std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name) {
  // This text must stay byte for byte the same for the same pair, because the alias is the
  // registry key and a load recomputes it for its lookup. The pair a and b gives ["a","b"], which
  // encodes to WyJhIiwiYiJd after the prefix. JSON quoting keeps the boundary between the names
  // unambiguous whatever characters they contain.
  const std::string json_text = "[" + ascii_json_string(server_name) + "," + ascii_json_string(tool_name) + "]";
  std::string encoded = crypto::fernet::urlsafe_b64encode(json_text);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return MCP_TOOL_PREFIX + encoded;
}

std::optional<std::pair<std::string, std::string>> decode_mcp_alias(std::string_view alias) {
  std::string body(alias);
  // The prefix is optional here: a bare encoded body decodes to the same pair.
  if (body.rfind(MCP_TOOL_PREFIX, 0) == 0) body = body.substr(std::string_view(MCP_TOOL_PREFIX).size());
  // Restores the padding that mcp_tool_alias strips. A body of 10 characters gets (4 - 2) % 4 = 2
  // signs, and one of 12 gets (4 - 0) % 4 = 0; without the outer remainder it would get four.
  body.append((4 - body.size() % 4) % 4, '=');
  Json parsed;
  try {
    parsed = pyjson::loads(crypto::fernet::urlsafe_b64decode(body));
  } catch (const std::exception&) {
    // Bad Base64 and bad JSON end the same way, as no pair, so callers can pass arbitrary names
    // without handling exceptions from the decoders.
    return std::nullopt;
  }
  if (!parsed.is_array() || parsed.size() != 2) return std::nullopt;
  if (!parsed[0].is_string() || !parsed[1].is_string()) return std::nullopt;
  // Empty names are refused here as well as on loading, so a decoded pair can be used as an
  // identity without checking for them again.
  if (text_of(parsed[0]).empty() || text_of(parsed[1]).empty()) return std::nullopt;
  return std::make_pair(text_of(parsed[0]), text_of(parsed[1]));
}

std::vector<std::string> registered_mcp_tool_aliases() {
  std::vector<std::string> out;
  auto [state, loader] = session_context();
  if (state == nullptr) return out;
  for (const auto& [alias, entry] : registry_of(state).items())
    if (!tools::is_builtin_tool(alias)) out.push_back(alias);
  return out;
}

void remove_server_tools(Json& registry, const std::string& server_name) {
  // Matching aliases are collected first because erasing while iterating would invalidate the
  // iterators of the ordered map.
  std::vector<std::string> doomed;
  for (const auto& [alias, entry] : registry.items()) {
    // Thrown before the first erase, so a malformed entry leaves the registry as it was.
    if (!entry.is_object()) throw std::invalid_argument("MCP tool registry entry is not a map.");
    auto it = entry.find("server_name");
    if (it != entry.end() && it->is_string() && text_of(*it) == server_name) doomed.push_back(alias);
  }
  for (const auto& alias : doomed) registry.erase(alias);
}

// Hands back a copy, so the result stays usable after the record is moved or changed. A field
// explicitly set to null cannot be told from an absent one.
Json mcp_field(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? Json(nullptr) : *it;
}

// Points into the live registry and copies nothing. A refresh can invalidate the pointer, so it
// must be looked up again after a suspension, as load_selected_mcp_tool does.
const Json* mcp_registry_entry(const SessionStore* state, const std::string& alias) {
  const Json& registry = registry_of(state);
  auto it = registry.find(alias);
  return it == registry.end() ? nullptr : &*it;
}

// The order of the checks decides the loader: without a UI there is none, even when a hook is
// installed; with a UI the hook wins over the application. A state with an empty loader means the
// registry can be read but no server reached.
std::pair<SessionStore*, SessionLoader> session_context() {
  SessionStore* state = try_get_state();
  if (state == nullptr) return {nullptr, nullptr};
  if (state->tui == nullptr) return {state, nullptr};
  if (hooks().acquire_mcp_session) return {state, hooks().acquire_mcp_session};
  if (application_mcp(state) != nullptr) return {state, application_loader()};
  return {state, nullptr};
}

// Unlike session_context, this does not require a UI: without a hook it asks the session's client
// manager directly.
rt::awaitable<McpSessionPtr> configured_server_session(std::string server_name, Json definition) {
  if (hooks().get_session) co_return co_await hooks().get_session(std::move(server_name), std::move(definition));
  SessionStore& state = get_state();
  co_return linked(co_await state.mcp_link_manager->get_session(std::move(server_name), std::move(definition)));
}

void install_mcp_bridge() {
  mcp::McpRegistryServices services;
  services.refresh_mcp_tool_registry = [](Json& registry, const Json& servers,
                                          mcp::SessionLoader load_session) -> rt::awaitable<std::vector<std::string>> {
    // Keeps its own copy of the application's loader and wraps each session it yields, since
    // discovery here works on the bridge's interface and not on the client's class.
    SessionLoader loader = [load_session](std::string name) -> rt::awaitable<McpSessionPtr> {
      co_return linked(co_await load_session(std::move(name)));
    };
    co_return co_await refresh_mcp_tool_registry(registry, servers, std::move(loader));
  };
  services.refresh_mcp_server_tools = [](Json& registry, std::string server_name,
                                         std::shared_ptr<McpSession> session) -> rt::awaitable<bool> {
    // Wrapping leaves a null session null, which refresh_mcp_server_tools takes as the request to
    // drop the server's entries.
    co_return co_await refresh_mcp_server_tools(registry, std::move(server_name), linked(std::move(session)));
  };
  mcp::set_mcp_registry_services(std::move(services));
}

bool tool_counts_read_only(const SessionStore* state, const Json& entry) {
  if (!entry.is_object()) return false;
  const Json server = mcp_field(entry, "server_name");
  // The server's definition is consulted before the tool's own hint. A mark of true settles the
  // answer, while false or a value that is not a boolean does not veto: the hint below still
  // decides.
  if (state != nullptr && server.is_string() && state->mcp_servers.is_object()) {
    auto def = state->mcp_servers.find(text_of(server));
    if (def != state->mcp_servers.end() && def->is_object()) {
      auto mark = def->find("read_only");
      if (mark != def->end() && mark->is_boolean() && mark->get<bool>()) return true;
    }
  }
  // The hint is stored as the server sent it, so its type is checked here. The text "true" does
  // not count as read-only.
  const Json hint = mcp_field(entry, "read_only_hint");
  return hint.is_boolean() && hint.get<bool>();
}

// --- discovery ------------------------------------------------------------------------------------

rt::awaitable<std::vector<Json>> all_server_tools(McpServerSession& session, std::string server_name) {
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  // A server that never stops paging, or lists huge entries, is read only up to the bounds.
  mcp::DiscoveryBudget budget(server_name, "tools", mcp::discovery_bounds());
  for (;;) {
    // Reaching a bound is not an error: this and the two other budget checks return the tools
    // gathered so far, so a caller may receive a partial list.
    if (!budget.next_page()) co_return tools;
    auto listed = co_await budget.page(session.list_tools(cursor));
    if (!listed) co_return tools;
    Json page = std::move(*listed);
    Json list = mcp_field(page, "tools");
    if (!list.is_array()) throw std::invalid_argument("MCP tool response has no tool list.");
    for (auto& tool : list) {
      if (!budget.take(tool)) co_return tools;
      tools.push_back(std::move(tool));
    }
    // Both spellings of the cursor field are accepted, the camel-case one first. When neither
    // holds a truthy value, this was the last page.
    Json next = mcp_field(page, "nextCursor");
    if (!pyjson::py_truthy(next)) next = mcp_field(page, "next_cursor");
    if (!pyjson::py_truthy(next)) co_return tools;
    // A repeated cursor would make the loop fetch the same pages again. With next cursors p2, p3,
    // p2 the third page throws, and the tools collected until then are discarded with the
    // exception.
    if (!next.is_string() || seen.contains(text_of(next)))
      throw std::domain_error("MCP tool pagination cursor is invalid or repeated.");
    seen.insert(text_of(next));
    cursor = text_of(next);
  }
}

rt::awaitable<Json> discover_server_tools(std::string server_name, McpServerSession& session) {
  std::vector<Json> tools = co_await all_server_tools(session, server_name);
  Json discovered = Json::object();
  for (const auto& tool : tools) {
    Json name = mcp_field(tool, "name");
    // A missing or empty name fails the whole listing, whereas the unsuitable names handled below
    // cost just the one tool.
    if (!name.is_string() || text_of(name).empty())
      throw std::domain_error("MCP tool response contains an invalid name.");
    // A name with control characters could add lines of its own to a prompt, one with format
    // characters (bidi overrides, zero-width) could read as another name: never offered.
    if (mcp::has_control_characters(text_of(name))) {
      bridge_log()->warn(
          "MCP server '{}' lists a tool whose name holds control or format characters ('{}'); it is skipped.",
                         mcp::one_line(server_name), mcp::one_line(text_of(name)));
      continue;
    }
    const std::string alias = mcp_tool_alias(server_name, text_of(name));
    // A built-in tool keeps its name: an MCP tool whose alias equals one is left out of the
    // registry.
    if (tools::is_builtin_tool(alias)) continue;
    Json entry = Json::object();
    entry["server_name"] = server_name;
    entry["tool_name"] = name;
    Json description = mcp_field(tool, "description");
    entry["description"] = pyjson::py_truthy(description) ? description : Json("");
    Json hint = mcp_field(mcp_field(tool, "annotations"), "readOnlyHint");
    // Stored just when the server gave a hint, and without a type check; tool_counts_read_only
    // does that when it reads the entry.
    if (!hint.is_null()) entry["read_only_hint"] = hint;
    // A name listed twice yields the same alias, so the later entry replaces the earlier one here.
    // The duplicate comes to light on loading, where find_server_tool refuses it.
    discovered[alias] = std::move(entry);
  }
  co_return discovered;
}

rt::awaitable<std::pair<Json, std::vector<std::string>>> discover_mcp_toolbox(Json servers,
                                                                              SessionLoader load_session) {
  Json discovered = Json::object();
  std::vector<std::string> failures;
  if (!servers.is_object()) co_return std::make_pair(discovered, failures);
  for (const auto& [server_name, definition] : servers.items()) {
    // Servers are asked one after another, each in its own try block. Entries are merged after a
    // server's whole listing has succeeded, so a failing server adds its name to the failures and
    // none of its tools.
    try {
      McpSessionPtr session = co_await load_session(server_name);
      if (!session) throw std::runtime_error("MCP server '" + server_name + "' has no session.");
      Json entries = co_await discover_server_tools(server_name, *session);
      for (auto& [alias, entry] : entries.items()) discovered[alias] = std::move(entry);
    } catch (const std::exception&) {
      failures.push_back(server_name);
    }
  }
  co_return std::make_pair(std::move(discovered), std::move(failures));
}

rt::awaitable<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers,
                                                                  SessionLoader load_session) {
  auto [discovered, failures] = co_await discover_mcp_toolbox(std::move(servers), std::move(load_session));
  // The old registry stays in place while discovery runs. Clearing and refilling happen with no
  // co_await between them, so this coroutine does not suspend with a half-filled map. Entries of
  // servers that failed are gone afterwards.
  registry.clear();
  for (auto& [alias, entry] : discovered.items()) registry[alias] = std::move(entry);
  co_return failures;
}

rt::awaitable<bool> refresh_mcp_server_tools(Json& registry, std::string server_name, McpSessionPtr session) {
  // Old entries go before the listing is awaited, so stale tools are not offered meanwhile and
  // stay removed if the listing fails. This call is outside the try block: a malformed registry
  // entry throws to the caller here instead of giving false.
  remove_server_tools(registry, server_name);
  if (!session) co_return false;
  try {
    Json entries = co_await discover_server_tools(server_name, *session);
    // Entries of this server that a concurrent refresh added meanwhile are replaced, not doubled.
    remove_server_tools(registry, server_name);
    for (auto& [alias, entry] : entries.items()) registry[alias] = std::move(entry);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

rt::awaitable<void> ensure_mcp_toolbox_ready() {
  SessionStore* state = try_get_state();
  if (state == nullptr) co_return;
  // The first source of readiness that exists is the one waited for: the hook, then the
  // application, then the settings task. With none of them there is nothing to wait for and the
  // call returns at once.
  if (state->tui != nullptr && hooks().ensure_mcp_toolbox_ready) {
    co_await hooks().ensure_mcp_toolbox_ready();
    co_return;
  }
  if (mcp::McpApp* app = application_mcp(state)) {
    co_await app->ensure_mcp_toolbox_ready();
    co_return;
  }
  rt::Task task = state->tasks.current_mcp_settings_task;
  if (!task) co_return;
  try {
    // join never cancels the configuration task when this waiter is cancelled.
    co_await rt::join(task);
  } catch (const rt::Cancelled&) {
    // A start-up load that a reset cancelled is not this caller's cancellation: the servers it
    // left pending are discovered on their next use.
    if (!(task.done() && task.cancelled())) throw;
  }
  co_await rt::checkpoint();
}

// --- loaded-tool scope ----------------------------------------------------------------------------

std::shared_ptr<void> begin_mcp_tool_scope_in(ToolCallContext& ctx) {
  auto token = std::make_shared<ScopeToken>();
  token->previous = ctx.mcp_scope;
  token->box = std::make_shared<ScopeBox>();
  // The context and the token now share the same box, and closing compares the two pointers to
  // recognise its own scope.
  ctx.mcp_scope = token->box;
  return token;
}

void end_mcp_tool_scope_in(ToolCallContext& ctx, std::shared_ptr<void> token) {
  auto* t = static_cast<ScopeToken*>(token.get());
  // A null token is reported in the same way as a used one.
  if (t == nullptr || t->used) throw std::logic_error("MCP tool scope token was already used.");
  // Scopes must close in the reverse order of opening. If A is opened and then B, closing A first
  // throws, because the context still holds B's box.
  if (ctx.mcp_scope != t->box) throw std::logic_error("MCP tool scope token belongs to another scope.");
  // Set after both checks, so a close refused for being out of order leaves the token usable for a
  // later, correct one.
  t->used = true;
  ctx.mcp_scope = t->previous;
}

// The caller gets a snapshot it co-owns. A later load swaps the box's pointer and does not show up
// in a map obtained earlier.
std::shared_ptr<const Json> loaded_mcp_toolbox(const ToolCallContext& ctx) {
  ScopeBox* box = scope_box(ctx);
  return box == nullptr ? nullptr : box->tools;
}

// --- provider schemas and parsing -----------------------------------------------------------------

namespace {
// Built once and copied into each tool schema. Its length limit comes from the same constant that
// validate_mcp_rationale enforces, so what the model is told and what is accepted stay in step.
const Json& rationale_schema() {
  static const Json schema = [] {
    Json s = Json::object();
    s["type"] = "string";
    s["description"] = "Explain why this MCP tool call is needed in 1 to " + std::to_string(MCP_RATIONALE_MAX_LENGTH) +
                       " characters in imperative mood.";
    s["minLength"] = 1;
    s["maxLength"] = MCP_RATIONALE_MAX_LENGTH;
    // Asks for at least one character that is not whitespace, the schema's counterpart of the
    // blank check on the received rationale.
    s["pattern"] = "\\S";
    return s;
  }();
  return schema;
}
}  // namespace

rt::awaitable<std::pair<std::vector<std::string>, Json>> load_provider_mcp_toolbox_in(
    const ToolCallContext& ctx, std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  std::pair<std::vector<std::string>, Json> out{{}, Json::array()};
  // An absent list gives no names and no schemas, even when tools are loaded. An empty list still
  // lets the loaded tools through.
  if (!enabled_tools) co_return out;
  auto [state, loader] = session_context();
  const Json& registry = registry_of(state);
  auto scope = loaded_mcp_toolbox(ctx);
  // The search before each insertion keeps first-seen order and drops repeats, which a set would
  // not do in that order.
  auto add_name = [&](const std::string& name) {
    if (std::find(out.first.begin(), out.first.end(), name) == out.first.end()) out.first.push_back(name);
  };
  // A registered MCP alias is held back here and gets in through the scope below. With enabled
  // names x, A and B, where A and B are registered and just B is loaded, the result is x and B
  // with one schema.
  for (const auto& name : *enabled_tools)
    if (tools::is_builtin_tool(name) || !registry.contains(name)) add_name(name);
  if (scope) {
    for (const auto& [alias, record] : scope->items()) {
      // A tool that was loaded but has since left the registry is not offered, so the model is not
      // given a tool whose server entry is gone.
      if (!registry.contains(alias) || tools::is_builtin_tool(alias)) continue;
      out.second.push_back(provider_schema(alias, registry[alias], record, provider));
      add_name(alias);
    }
  }
  co_return out;
}

Json provider_schema(const std::string& alias, const Json& metadata, const Json& definition,
                     const std::string& provider) {
  Json function = Json::object();
  function["name"] = alias;
  // The description fetched on loading takes precedence; the one from discovery fills in when it
  // is null or empty.
  Json description = mcp_field(definition, "description");
  if (description.is_null() || (description.is_string() && text_of(description).empty()))
    description = mcp_field(metadata, "description");
  function["description"] = description.is_null() ? Json("") : description;
  function["parameters"] = provider_arguments_schema(mcp_field(definition, "parameters"));
  // The generic form nests the function under its own key, gemini gets the bare function, and
  // other providers get the type beside the function's fields. schemas_aliases must look for the
  // name in the matching place.
  if (provider == "generic") {
    Json out = Json::object();
    out["type"] = "function";
    out["function"] = std::move(function);
    return out;
  }
  if (provider == "gemini") return function;
  Json out = Json::object();
  out["type"] = "function";
  for (auto& [k, v] : function.items()) out[k] = std::move(v);
  return out;
}

Json provider_arguments_schema(const Json& input_schema) {
  Json properties = Json::object();
  properties["rationale"] = rationale_schema();
  // The tool's own schema sits one level down, beside the rationale, so a tool that itself has a
  // parameter called "rationale" does not clash with the bridge's field.
  properties["arguments"] = input_schema;
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = Json::array({"rationale", "arguments"});
  return out;
}

std::vector<std::string> schemas_aliases(const Json& schemas, const std::string& provider) {
  std::vector<std::string> out;
  if (!schemas.is_array()) return out;
  for (const auto& schema : schemas) {
    // Mirrors the layouts provider_schema produces: the name is nested for generic and at the top
    // level otherwise. Schemas without a text name are passed over.
    Json name = provider == "generic" ? mcp_field(mcp_field(schema, "function"), "name") : mcp_field(schema, "name");
    if (name.is_string()) out.push_back(text_of(name));
  }
  return out;
}

std::string validate_mcp_rationale(const Json& rationale) {
  if (!rationale.is_string()) throw std::invalid_argument("MCP tool call requires a string model rationale.");
  const std::string& text = text_of(rationale);
  // Starts as true, so an empty text counts as blank without a separate check. One character
  // outside the whitespace test clears it; the control characters U+001C to U+001F are counted as
  // blank too.
  bool blank = true;
  for (char32_t cp : code_point_list(text))
    if (!(pytext::py_isspace(cp) || (cp >= 0x1C && cp <= 0x1F))) blank = false;
  if (blank) throw std::domain_error("MCP tool call rationale must not be blank.");
  // The limit is in code points, not bytes, so accented or non-Latin text gets the same number of
  // characters as plain ASCII.
  if (pytext::code_point_count(text) > MCP_RATIONALE_MAX_LENGTH)
    throw std::domain_error("MCP tool call rationale must be at most " + std::to_string(MCP_RATIONALE_MAX_LENGTH) +
                            " characters.");
  return text;
}

// --- live definitions -----------------------------------------------------------------------------

Json definition_record(const Json& tool) {
  // This reading is lenient: a schema missing under both spellings becomes an empty object and
  // nothing is validated. Loading a tool runs complete_tool_definition first, which is strict
  // about the same field.
  Json schema = mcp_field(tool, "inputSchema");
  if (!pyjson::py_truthy(schema)) schema = mcp_field(tool, "input_schema");
  if (!pyjson::py_truthy(schema)) schema = Json::object();
  Json description = mcp_field(tool, "description");
  Json record = Json::object();
  record["description"] = pyjson::py_truthy(description) ? description : Json("");
  record["parameters"] = schema;
  return record;
}

void validate_input_schema(const Json& schema, const std::string& server_name, const std::string& tool_name) {
  // The later checks run just while `ok` holds, so they can rely on an object. Testing contains
  // first matters because indexing a const object with an absent key is undefined in nlohmann.
  bool ok = schema.is_object() && schema.contains("type") && schema["type"].is_string() &&
            text_of(schema["type"]) == "object";
  if (ok) {
    // A null "properties" passes as absent. "required" and "additionalProperties" are tested with
    // contains, so an explicit null there fails.
    Json properties = mcp_field(schema, "properties");
    if (!properties.is_null()) {
      ok = properties.is_object();
      if (ok)
        for (const auto& [k, v] : properties.items()) ok = ok && v.is_object();
    }
  }
  if (ok && schema.contains("required")) {
    const Json& required = schema["required"];
    ok = required.is_array();
    if (ok)
      for (const auto& item : required) ok = ok && item.is_string();
  }
  if (ok && schema.contains("additionalProperties")) {
    const Json& extra = schema["additionalProperties"];
    ok = extra.is_boolean() || extra.is_object();
  }
  if (ok) {
    // Every number finite: nlohmann would write NaN and infinities as null.
    std::function<bool(const Json&, int)> finite = [&](const Json& v, int depth) {
      // The schema itself is depth 0. Nesting beyond the limit counts as malformed, which also
      // bounds the recursion on data that came from a server.
      if (depth > pyjson::kMaxDepth) return false;
      if (v.is_number_float()) return std::isfinite(v.get<double>());
      if (v.is_structured())
        for (const auto& item : v) {
          if (!finite(item, depth + 1)) return false;
        }
      return true;
    };
    ok = finite(schema, 0);
  }
  if (!ok)
    throw std::domain_error("MCP tool '" + tool_name + "' on server '" + server_name +
                            "' has a malformed input schema; refresh the server definition before loading it.");
}

Json requested_tools(const Json& registry, const std::vector<std::string>& aliases) {
  // Keeps the order in which aliases were asked for. Unregistered and repeated ones fall away
  // silently, so the result can be smaller than the request.
  Json out = Json::object();
  for (const auto& alias : aliases)
    if (registry.contains(alias) && !out.contains(alias)) out[alias] = registry[alias];
  return out;
}

// Turns alias entries into one share per server, so each server is listed once. Aliases A1 and A2
// for tools t1 and t2 of server s become {s: {A1: t1, A2: t2}}.
Json group_requested_tools(const Json& requested) {
  Json out = Json::object();
  for (const auto& [alias, entry] : requested.items()) {
    Json server = mcp_field(entry, "server_name");
    // A server name that is not text is keyed by its JSON form, so a missing one groups under
    // "null" instead of throwing.
    const std::string key = server.is_string() ? text_of(server) : server.dump();
    if (!out.contains(key)) out[key] = Json::object();
    out[key][alias] = mcp_field(entry, "tool_name");
  }
  return out;
}

rt::awaitable<Json> load_server_definitions(Json requested, McpServerSession& session) {
  std::vector<Json> tools = co_await all_server_tools(session);
  // Holds pointers into `tools`, so that vector must not grow or be moved from while the index is
  // in use. When a name is listed twice, the later tool wins.
  std::map<std::string, const Json*> index;
  for (const auto& tool : tools) {
    Json name = mcp_field(tool, "name");
    if (name.is_string()) index[text_of(name)] = &tool;
  }
  Json out = Json::object();
  for (const auto& [alias, tool_name] : requested.items()) {
    if (!tool_name.is_string()) continue;
    auto it = index.find(text_of(tool_name));
    // A tool the server no longer lists is left out of the result, so callers must expect aliases
    // to be missing.
    if (it != index.end()) out[alias] = definition_record(*it->second);
  }
  co_return out;
}

rt::awaitable<Json> mcp_tool_fetch_definitions(Json registry, std::vector<std::string> aliases,
                                               SessionLoader load_session) {
  Json definitions = Json::object();
  Json grouped = group_requested_tools(requested_tools(registry, aliases));
  for (const auto& [server_name, share] : grouped.items()) {
    try {
      McpSessionPtr session = co_await load_session(server_name);
      // A null session is treated like a failure: the server's aliases are missing from the result
      // and the other servers are still asked.
      if (!session) continue;
      Json records = co_await load_server_definitions(share, *session);
      for (auto& [alias, record] : records.items()) definitions[alias] = std::move(record);
    } catch (const std::exception&) {
      // One server's failure drops only its aliases.
    }
  }
  co_return definitions;
}

// --- loading one tool -----------------------------------------------------------------------------

rt::awaitable<Json> find_server_tool(McpServerSession& session, std::string server_name, std::string tool_name) {
  std::vector<Json> tools = co_await all_server_tools(session, server_name);
  // Matches are gathered before deciding, so that no match and several matches can be reported as
  // different errors. Picking one of several could run a different tool from the one that was
  // chosen.
  std::vector<Json> matches;
  for (auto& tool : tools) {
    Json name = mcp_field(tool, "name");
    if (name.is_string() && text_of(name) == tool_name) matches.push_back(std::move(tool));
  }
  if (matches.size() == 1) co_return matches.front();
  if (matches.empty())
    throw std::domain_error("Tool '" + tool_name + "' is no longer listed by MCP server '" + server_name +
                            "'. Refresh discovery and choose an available tool.");
  throw std::domain_error("MCP server '" + server_name + "' lists '" + tool_name +
                          "' more than once; its identity is ambiguous.");
}

Json raw_tool_definition(const Json& tool) {
  if (tool.is_object()) return tool;
  return Json::object();
}

Json complete_tool_definition(const Json& tool, const std::string& server_name, const std::string& tool_name,
                              const std::string& alias) {
  // Starts from everything the server sent, so fields such as annotations survive. The assignments
  // below then overwrite the ones the bridge controls, including any "server_name" or "tool_name"
  // the server supplied itself.
  Json definition = raw_tool_definition(tool);
  Json schema = mcp_field(tool, "inputSchema");
  if (!pyjson::py_truthy(schema)) schema = mcp_field(tool, "input_schema");
  // No default is put in for an absent schema, so it arrives here as null and is rejected.
  validate_input_schema(schema, server_name, tool_name);
  Json description = mcp_field(tool, "description");
  if (!pyjson::py_truthy(description)) description = "";
  if (!description.is_string())
    throw std::invalid_argument("MCP tool '" + tool_name + "' on '" + server_name + "' has an invalid description.");
  // The alias takes the place of the server's own name for the tool, which remains available under
  // "tool_name".
  definition["name"] = alias;
  // The name the model is offered (long aliases are shortened), so it can call what it fetched.
  definition["callable_name"] = short_tool_name(alias);
  definition["server_name"] = server_name;
  definition["tool_name"] = tool_name;
  definition["description"] = description;
  definition["inputSchema"] = schema;
  return definition;
}

rt::awaitable<Json> load_selected_mcp_tool(const ToolCallContext& ctx, Json server_name_value,
                                           Json tool_name_value) {
  ScopeBox* box = scope_box(ctx);
  // Checked before the wait and before contacting a server, since without a scope there would be
  // nowhere to keep the loaded tool.
  if (box == nullptr) throw std::runtime_error("MCP tools can only be loaded during an active model_call request.");
  std::shared_ptr<const Json> base = box->tools;
  // Comes before the registry lookup, so that entries from a start-up load still in progress are
  // not mistaken for unknown tools.
  co_await ensure_mcp_toolbox_ready();
  if (!is_text(server_name_value) || !is_text(tool_name_value) || text_of(server_name_value).empty() ||
      text_of(tool_name_value).empty())
    throw std::domain_error("Provide the exact non-empty MCP server_name and tool_name from discovery.");
  const std::string server_name = text_of(server_name_value);
  const std::string tool_name = text_of(tool_name_value);
  auto [state, loader] = session_context();
  const std::string alias = mcp_tool_alias(server_name, tool_name);
  const Json* entry = mcp_registry_entry(state, alias);
  // Finding the alias is not enough: the entry must also carry exactly these two names, so a key
  // that disagrees with its contents is refused.
  if (entry == nullptr || !registry_matches_identity(*entry, server_name, tool_name))
    throw std::domain_error("Unknown MCP tool '" + tool_name + "' on server '" + server_name +
                            "'. Refresh MCP discovery and select a listed tool.");
  if (tools::is_builtin_tool(alias))
    throw std::domain_error("MCP tool identity '" + alias + "' conflicts with a built-in tool and cannot be loaded.");
  if (!loader)
    throw std::runtime_error("MCP server '" + server_name + "' is unavailable. Reconnect or reload its configuration.");
  McpSessionPtr session;
  try {
    session = co_await loader(server_name);
    if (!session) throw std::runtime_error("no session");
  } catch (const std::exception&) {
    // Failures to connect, including a null session, become one message about the server, with the
    // original exception attached as the cause.
    throw CausedError("Unable to connect to MCP server '" + server_name + "'. Reconnect or reload its configuration.",
                      std::current_exception());
  }
  Json tool = co_await find_server_tool(*session, server_name, tool_name);
  // Runs before the record is built because it validates the schema. A malformed definition throws
  // here and does not reach the scope.
  Json definition = complete_tool_definition(tool, server_name, tool_name, alias);
  Json record = definition_record(tool);
  record["server_name"] = server_name;
  record["tool_name"] = tool_name;
  // The registry may have been refreshed during the awaits above, which would leave `entry`
  // pointing at data that is gone. State and entry are therefore fetched again, and a tool that
  // vanished or changed identity stops the load.
  auto [fresh_state, fresh_loader] = session_context();
  const Json* fresh = mcp_registry_entry(fresh_state, alias);
  if (fresh == nullptr || !registry_matches_identity(*fresh, server_name, tool_name))
    throw std::runtime_error("MCP tool '" + tool_name + "' on server '" + server_name + "' changed while loading.");
  // The new map is built as a copy with this tool added, so code holding the earlier map keeps
  // seeing it unchanged. Loading the same alias again replaces its record.
  auto next = std::make_shared<Json>(*base);
  (*next)[alias] = std::move(record);
  // The last step that changes anything: an error earlier on leaves the scope with the tools it
  // had.
  box->tools = std::move(next);
  co_return definition;
}

// --- identity ---------------------------------------------------------------------------------------

bool registry_matches_identity(const Json& metadata, const Json& server_name, const Json& tool_name) {
  if (!metadata.is_object()) return false;
  // Null is refused explicitly because mcp_field reads an absent field as null; otherwise an entry
  // without names would match a null identity. The comparison is on JSON values, so the number 1
  // does not equal the text "1".
  if (mcp_field(metadata, "server_name") != server_name || server_name.is_null()) return false;
  return mcp_field(metadata, "tool_name") == tool_name && !tool_name.is_null();
}

// --- text helpers shared with the MCP tools ----------------------------------------------------

std::string display_json(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(value, options);
}

}  // namespace zembra::ai
