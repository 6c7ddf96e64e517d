/*
 * Answers /mcp by checking its single argument and then either printing a health report or
 * reloading the configuration. Both branches work on the session from get_state() and write
 * through cout, with server names, types, errors, diagnostics and reload lines passed through
 * mcp::one_line first. A std::exception from either branch ends as a red line for the user and
 * does not leave the command.
 */
#include "command_handlers/mcp_cmd.hpp"

#include <algorithm>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "mcp/mcp_app.hpp"
#include "mcp/mcp_health.hpp"
#include "mcp/prompt_text.hpp"

namespace zembra::command_handlers {

namespace {

using Json = nlohmann::ordered_json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string mcp_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Display sanitized configuration diagnostics supplied by the loader.
void _print_configuration_diagnostics(const Json& diagnostics) {
  for (const auto& d : diagnostics) cout("  Configuration: " + mcp::one_line(d.get<std::string>()), "yellow");
}

// Print a shared MCP status report using the command's existing layout.
void _print_server_status(const Json& report) {
  // at() throws when a key is missing, so a report of another shape ends in the catch of mcp_cmd;
  // lines already printed stay on the screen.
  const Json& servers = report.at("servers");
  if (!servers.empty()) {
    cout("\nConfigured MCP servers:", "bold");
    for (const auto& entry : servers) {
      // Names and errors come from the settings file and the servers: one line each, controls escaped.
      cout("\n" + mcp::one_line(entry.at("name").get<std::string>()) + " (" + mcp::one_line(entry.at("type").get<std::string>()) +
           "): Discovery: " + entry.at("discovery").get<std::string>() +
           "; Connection: " + entry.at("connection").get<std::string>());
      if (entry.contains("error") && !entry["error"].get<std::string>().empty())
        cout("  Status: " + mcp::one_line(entry["error"].get<std::string>()), "yellow");
    }
  } else {
    cout(std::string("\nNo MCP servers are configured. ") + MCP_SETTINGS_GUIDANCE, "yellow");
  }
  _print_configuration_diagnostics(report.at("diagnostics"));
}

// Apply a reload and display only safe diff and diagnostic information.
asio::awaitable<void> _reload_configuration(SessionStore& state) {
  // The reload belongs to the running application, so without a Ui or its McpApp there is nothing
  // to call and the user gets the guidance line.
  mcp::McpApp* app = state.tui ? state.tui->mcp_app() : nullptr;
  if (!app) {
    cout(std::string("\nUnable to reload MCP configuration. ") + MCP_SETTINGS_GUIDANCE, "red");
    co_return;
  }
  std::vector<std::string> report;
  bool failed = false;
  try {
    report = co_await app->reload_mcp_configuration();
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    cout("\nUnable to apply MCP configuration. Check <project-root>/.zembra/mcp.json.", "red");
    co_return;
  }
  // rfind with position 0 tests the prefix only: "Failure: x" is yellow, while "x Failure:" keeps
  // the default colour. The test reads the raw line, before one_line changes it.
  for (const auto& line : report)
    cout("\n" + mcp::one_line(line), line.rfind("Failure:", 0) == 0 ? "yellow" : "default");
  if (state.mcp_servers.empty()) cout(std::string("\nNo MCP servers are configured. ") + MCP_SETTINGS_GUIDANCE, "yellow");
}

}  // namespace

asio::awaitable<void> mcp_cmd(Params params) {
  // A missing list becomes an empty one, so a bare /mcp fails the size test and prints the usage.
  // Case is ignored: "LIST" works like "list".
  std::vector<std::string> arguments = params ? *params : std::vector<std::string>{};
  if (arguments.size() != 1 || (mcp_lower(arguments[0]) != "list" && mcp_lower(arguments[0]) != "reload")) {
    cout(std::string("\n") + MCP_USAGE, "yellow");
    co_return;
  }
  SessionStore& state = get_state();
  bool failed = false;
  try {
    if (mcp_lower(arguments[0]) == "list") {
      Json report = co_await mcp::get_mcp_health_report(state);
      _print_server_status(report);
    } else {
      co_await _reload_configuration(state);
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) cout("\nUnable to inspect MCP configuration safely. Check <project-root>/.zembra/mcp.json.", "red");
}

void register_mcp_cmd() {
  handler<AsyncParamsHandler>("/mcp") = [](Params params) { return mcp_cmd(std::move(params)); };
}

}  // namespace zembra::command_handlers
