#include "config/mcp_settings.hpp"

namespace zembra::config {

McpSettings load_mcp_settings(const std::filesystem::path&) { return {}; }
McpSettings parse_mcp_settings(std::string_view) { return {}; }
bool is_http_url(std::string_view) { return false; }
std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace zembra::config
