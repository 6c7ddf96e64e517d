/*
 * Merges two sources into one entry per configured server: the status strings stored in the
 * session and the link manager's live view of the connection. The report waits for a running load
 * first, then reads everything without suspending again, so servers and diagnostics belong
 * together.
 */
#include "mcp/mcp_health.hpp"

namespace zembra::mcp {

namespace {

using Json = nlohmann::ordered_json;

// Waits for a configuration load that is already running, never for itself and never starting one.
rt::awaitable<void> _wait_for_existing_load(SessionStore& state) {
  rt::Task task = state.tasks.current_mcp_settings_task;
  // The load task itself may ask for the report; joining its own task would never finish.
  if (!task || task == co_await rt::current_task()) co_return;
  co_await rt::join(task);  // the waiter's cancellation leaves the load running
}

}  // namespace

Json _server_status(SessionStore& state, const std::string& name, const Json& definition) {
  std::map<std::string, std::string> status;
  if (auto it = state.mcp_server_status.find(name); it != state.mcp_server_status.end()) status = it->second;
  std::string connection = state.mcp_link_manager->get_server_status(name);
  // A stored "pending" shows only while the manager has no entry; a live "connecting" or
  // "disconnected" wins.
  if (connection == "not connected" && status.count("connection") && status["connection"] == "pending")
    connection = "pending";
  std::string type = "unknown";
  if (definition.is_object() && definition.contains("type")) {
    const auto& t = definition["type"];
    // A type that is not a string appears as its JSON text, so 5 gives "5" instead of throwing.
    type = t.is_string() ? t.get<std::string>() : t.dump();
  }
  Json entry = {{"name", name},
                {"type", type},
                {"discovery", status.count("discovery") ? status["discovery"] : "not started"},
                {"connection", connection}};
  if (status.count("error") && !status["error"].empty()) entry["error"] = status["error"];
  return entry;
}

rt::awaitable<Json> get_mcp_health_report(SessionStore& state) {
  co_await _wait_for_existing_load(state);
  Json servers = Json::array();
  for (const auto& [name, definition] : state.mcp_servers.items()) servers.push_back(_server_status(state, name, definition));
  Json diagnostics = Json::array();
  for (const auto& d : state.mcp_diagnostics) diagnostics.push_back(d);
  co_return Json{{"servers", std::move(servers)}, {"diagnostics", std::move(diagnostics)}};
}

}  // namespace zembra::mcp
