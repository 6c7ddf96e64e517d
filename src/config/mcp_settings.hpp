#pragma once

// The reader of the project's MCP settings file ".zembra/mcp.json": strict per-server validation,
// transport inference, URL rules, and the ${VAR} substitution in "env" and "headers" values that
// is applied only to a definition the user has trusted. It never
// writes the file, keeps no state, and its diagnostics never quote a configured value.
// Blocking; callers run it on a worker thread.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::config {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MCP_CONFIG_LOCATION = ".zembra/mcp.json";
// Larger files are refused as unreadable.
inline constexpr std::size_t MCP_CONFIG_MAX_BYTES = 1 << 20;

struct McpSettings {
  // name -> normalised record, in file order:
  //   {"type": "stdio", "command", "args", "env"} or {"type": "http", "url", "headers"}, plus
  //   "read_only": true when the user marked every tool of the server as only reading.
  //   "env" and "headers" values are as written: "${VAR}" references are not expanded here.
  Json servers = Json::object();
  std::vector<std::string> diagnostics;
  // name -> fingerprint of the definition as written (before substitution); what the user's trust
  // in a server is tied to.
  std::map<std::string, std::string> fingerprints;
};

McpSettings load_mcp_settings(const std::filesystem::path& project_root);

// The record with each ${NAME} in its "env" and "headers" values replaced by the variable's value,
// in one pass (a substituted value is never rescanned). Only for a definition the user trusts.
// Throws std::invalid_argument ("environment variable 'NAME' is not set.").
Json expand_mcp_definition(const Json& record);
// The names of the entries of record[field] ("env" or "headers") whose values use ${NAME}.
std::vector<std::string> variable_entries(const Json& record, std::string_view field);

// The pieces, for tests.
McpSettings parse_mcp_settings(std::string_view config_text);
bool is_http_url(std::string_view url);
// The name as a quoted literal ('name', or "it's" when it holds a single quote), as log lines and
// diagnostics show it.
std::string quoted_name(std::string_view name);

}  // namespace zembra::config
