#include "mcp/mcp_health.hpp"

namespace zembra::mcp {

rt::awaitable<nlohmann::ordered_json> get_mcp_health_report(SessionStore&) {
  co_return nlohmann::ordered_json{{"servers", nlohmann::ordered_json::array()},
                                   {"diagnostics", nlohmann::ordered_json::array()}};
}
nlohmann::ordered_json _server_status(SessionStore&, const std::string& name, const nlohmann::ordered_json&) {
  return {{"name", name}};
}

}  // namespace zembra::mcp
