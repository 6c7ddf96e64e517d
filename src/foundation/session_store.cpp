/*
 * Supplies the inert link manager, the hook that replaces it, and the readers of command-line
 * options. A new SessionStore calls make_mcp_link_manager() while it is being built, so a factory
 * must be installed before the session is created; a later one does not change an existing
 * session.
 */
#include "foundation/session_store.hpp"

namespace zembra {

namespace {

// A function-local static is built on first use, so the setter works even during the static
// initialisation of another source.
std::function<std::shared_ptr<McpLinkManager>()>& factory_slot() {
  static std::function<std::shared_ptr<McpLinkManager>()> factory;
  return factory;
}

}  // namespace

asio::awaitable<std::shared_ptr<McpSession>> McpLinkManager::get_session(std::string, Json) { co_return nullptr; }

std::string McpLinkManager::get_server_status(const std::string&) { return "not connected"; }

asio::awaitable<void> McpLinkManager::close_server(std::string, std::optional<double>) { co_return; }

asio::awaitable<void> McpLinkManager::aclose(std::optional<double>) { co_return; }

void set_mcp_link_manager_factory(std::function<std::shared_ptr<McpLinkManager>()> factory) {
  factory_slot() = std::move(factory);
}

std::shared_ptr<McpLinkManager> make_mcp_link_manager() {
  // The factory's result is handed on unchanged; the inert manager is used only when no factory is
  // set.
  if (auto& factory = factory_slot()) return factory();
  return std::make_shared<McpLinkManager>();
}

std::optional<std::string> cli_option_text(const SessionStore& s, std::string_view key) {
  auto it = s.cli_options.find(key);
  if (it == s.cli_options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reduces a value of unknown kind to a yes or no: absent, null, false, "", [], {} and 0 are false.
// The text "false" is true, because only emptiness counts.
bool cli_option_flag(const SessionStore& s, std::string_view key) {
  auto it = s.cli_options.find(key);
  if (it == s.cli_options.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  if (it->is_number()) return it->get<double>() != 0.0;
  return true;
}

}  // namespace zembra
