#include "mcp/mcp_link.hpp"

#include "mcp/client_session.hpp"

namespace zembra::mcp {

McpServerError server_error(const std::string& server_name, const std::string& ending) {
  return McpServerError("MCP server '" + server_name + ending);
}

void StartupFuture::set_result(std::shared_ptr<McpSession> session) {
  if (done()) return;
  session_ = std::move(session);
  settled_.set();
}
void StartupFuture::set_error(std::exception_ptr error) {
  if (done()) return;
  error_ = std::move(error);
  settled_.set();
}
rt::awaitable<std::shared_ptr<McpSession>> StartupFuture::wait() {
  co_await settled_.wait();
  if (error_) std::rethrow_exception(error_);
  co_return session_;
}

McpLinkManager::~McpLinkManager() = default;
rt::awaitable<std::shared_ptr<McpSession>> McpLinkManager::get_session(std::string server_name, Json) {
  throw server_error(server_name, "' is not configured.");
  co_return nullptr;
}
std::string McpLinkManager::get_server_status(const std::string&) { return "not connected"; }
rt::awaitable<void> McpLinkManager::close_server(std::string, std::optional<double>) { co_return; }
rt::awaitable<void> McpLinkManager::aclose(std::optional<double>) {
  _closed = true;
  co_return;
}
std::vector<int> McpLinkManager::tracked_pids() const { return {}; }
void install_mcp_link_manager() {}

}  // namespace zembra::mcp

namespace zembra {
using mcp::Json;
McpSession::McpSession(std::string server_name, std::shared_ptr<mcp::ClientSession> session,
                       std::weak_ptr<mcp::McpLinkManager> manager)
    : _server_name(std::move(server_name)), _session(std::move(session)), _manager(std::move(manager)) {}
rt::awaitable<Json> McpSession::list_tools(std::optional<std::string>) { co_return Json::object(); }
rt::awaitable<Json> McpSession::call_tool(std::string, Json) { co_return Json::object(); }
rt::awaitable<Json> McpSession::list_resources(std::optional<std::string>) { co_return Json::object(); }
rt::awaitable<Json> McpSession::read_resource(std::string) { co_return Json::object(); }
rt::awaitable<Json> McpSession::send_ping() { co_return Json::object(); }
const Json& McpSession::server_capabilities() const { return _session->server_capabilities(); }
const Json& McpSession::server_info() const { return _session->server_info(); }
const std::string& McpSession::protocol_version() const { return _session->protocol_version(); }
}  // namespace zembra
