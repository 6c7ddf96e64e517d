#include "mcp/client_session.hpp"

namespace zembra::mcp {

const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct ClientSession::Pending {};

ClientSession::ClientSession(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
ClientSession::~ClientSession() = default;
void ClientSession::start() {}
rt::awaitable<Json> ClientSession::initialize() { co_return Json::object(); }
rt::awaitable<Json> ClientSession::list_tools(std::optional<std::string>) { co_return Json::object(); }
rt::awaitable<Json> ClientSession::call_tool(std::string, Json) { co_return Json::object(); }
rt::awaitable<Json> ClientSession::list_resources(std::optional<std::string>) { co_return Json::object(); }
rt::awaitable<Json> ClientSession::read_resource(std::string) { co_return Json::object(); }
rt::awaitable<Json> ClientSession::send_ping() { co_return Json::object(); }
rt::awaitable<Json> ClientSession::request(std::string, Json) { co_return Json::object(); }
rt::awaitable<void> ClientSession::notify(std::string, Json) { co_return; }
rt::awaitable<void> ClientSession::close() { co_return; }
rt::awaitable<void> ClientSession::wait_closed() { co_return; }

}  // namespace zembra::mcp
