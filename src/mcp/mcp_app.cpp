#include "mcp/mcp_app.hpp"

#include "mcp/mcp_link.hpp"

namespace zembra::mcp {

namespace {
McpRegistryServices& services_slot() {
  static McpRegistryServices services;
  return services;
}
}  // namespace

void set_mcp_registry_services(McpRegistryServices services) { services_slot() = std::move(services); }
const McpRegistryServices& mcp_registry_services() { return services_slot(); }

McpApp::McpApp(SessionStore& session, std::function<rt::Task(rt::awaitable<void>)> start_task)
    : s_(session), start_task_(std::move(start_task)) {}
rt::awaitable<void> McpApp::_load_mcp_configuration() { co_return; }
rt::Task McpApp::start_load() { return {}; }
void McpApp::_record_initial_discovery_results(const Json&, const std::vector<std::string>&) {}
rt::awaitable<void> McpApp::ensure_mcp_toolbox_ready() { co_return; }
rt::awaitable<void> McpApp::_discover_pending_mcp_servers() { co_return; }
rt::awaitable<void> McpApp::_discover_pending_server(std::string) { co_return; }
void McpApp::_record_mcp_connection_failure(const std::string&, std::exception_ptr) {}
void McpApp::_record_mcp_discovery_result(const std::string&, bool) {}
rt::awaitable<std::shared_ptr<McpSession>> McpApp::_get_configured_mcp_session(std::string server_name) {
  co_return co_await s_.mcp_link_manager->get_session(server_name, nullptr);
}
rt::awaitable<std::shared_ptr<McpSession>> McpApp::_load_configured_mcp_session(std::string server_name) {
  co_return co_await _get_configured_mcp_session(server_name);
}
rt::awaitable<std::shared_ptr<McpSession>> McpApp::acquire_mcp_session(std::string server_name) {
  co_return co_await _get_configured_mcp_session(server_name);
}
rt::awaitable<std::vector<std::string>> McpApp::reload_mcp_configuration() { co_return std::vector<std::string>{}; }
bool McpApp::_has_fatal_mcp_diagnostic(const std::vector<std::string>&) { return false; }
McpApp::Changes McpApp::_mcp_server_changes(const Json&, const Json&) { return {}; }
std::vector<std::string> McpApp::_mcp_reload_report(const Changes&, const std::vector<std::string>&,
                                                    const std::vector<std::string>&) {
  return {};
}
bool McpApp::is_trusted(const std::string&) const { return false; }
rt::awaitable<void> McpApp::ask_trust() { co_return; }

}  // namespace zembra::mcp
