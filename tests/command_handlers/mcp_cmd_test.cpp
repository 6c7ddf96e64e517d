// /mcp: the usage text, the listing of servers and configuration messages, the reload report.
#include "command_handlers/mcp_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "mcp/mcp_app.hpp"
#include "mcp/mcp_link.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::command_handlers {
namespace mcp_cmd_test {
namespace {

using Printed = testkit::RecordingUi::Printed;
using Lines = std::vector<Printed>;
using Json = nlohmann::ordered_json;

// The usage is a yellow notice and not a red error, and it is the whole answer to a missing,
// unknown or surplus word.
const Printed kUsage{"\nUsage: /mcp <list|reload>. Edit <project-root>/.zembra/mcp.json to configure servers.", "yellow"};
const Printed kNone{"\nNo MCP servers are configured. Edit <project-root>/.zembra/mcp.json to configure MCP servers.",
                    "yellow"};

// A Ui whose application side is a real McpApp over the test's session.
class AppUi : public testkit::RecordingUi {
 public:
  // Returns null until a test sets app. The pointer is borrowed; this Ui stays the owner of the
  // application.
  mcp::McpApp* mcp_app() override { return app.get(); }
  std::unique_ptr<mcp::McpApp> app;
};

class McpCmdTest : public testkit::SessionFixture {
 protected:
  // The command is a coroutine, so it is run to its end before the printed lines are returned.
  Lines run(std::vector<std::string> words) {
    ui.clear();
    rt::run_until_complete(mcp_cmd(words.empty() ? Params() : Params(std::move(words))));
    return ui.printed;
  }
};

// Exactly one word is accepted. A second one, as in "list now", brings the usage even though the
// first is valid. "LIST" gets as far as the listing, which has no servers to show.
TEST_F(McpCmdTest, AnythingButOneSubcommandPrintsTheUsage) {
  EXPECT_EQ(run({}), Lines{kUsage});
  EXPECT_EQ(run({"list", "now"}), Lines{kUsage});
  EXPECT_EQ(run({"status"}), Lines{kUsage});
  EXPECT_EQ(run({"LIST"}), Lines{kNone}) << "sub-commands in any case";
}

// Covers the fallbacks of the listing: a server without a type is "unknown", missing states read
// as "not started" and "not connected", and "disconnected" is shown as "not connected" too. An
// empty error, as for "odd", prints no status line. Configuration messages come after all servers.
TEST_F(McpCmdTest, ListingShowsServersErrorsAndConfigurationMessages) {
  auto& s = session();
  s.mcp_servers = Json::parse(R"({"docs": {"type": "stdio"}, "web": {"type": "http"}, "odd": {}})");
  s.mcp_server_status["docs"] = {{"connection", "pending"}, {"discovery", "pending"}};
  s.mcp_server_status["web"] = {{"connection", "disconnected"}, {"discovery", "failed"},
                                {"error", "MCP server 'web' rejected authentication."}};
  s.mcp_server_status["odd"] = {{"error", ""}};
  s.mcp_diagnostics = {"Ignoring unsupported MCP configuration field(s): x."};
  EXPECT_EQ(run({"list"}),
            (Lines{{"\nConfigured MCP servers:", "bold"},
                   {"\ndocs (stdio): Discovery: pending; Connection: pending", "default"},
                   {"\nweb (http): Discovery: failed; Connection: not connected", "default"},
                   {"  Status: MCP server 'web' rejected authentication.", "yellow"},
                   {"\nodd (unknown): Discovery: not started; Connection: not connected", "default"},
                   {"  Configuration: Ignoring unsupported MCP configuration field(s): x.", "yellow"}}));
}

TEST_F(McpCmdTest, ReloadWithoutAnApplicationSaysSo) {
  EXPECT_EQ(run({"reload"}),
            (Lines{{"\nUnable to reload MCP configuration. Edit <project-root>/.zembra/mcp.json to configure MCP servers.",
                    "red"}}));
}

TEST_F(McpCmdTest, ReloadPrintsTheReportWithFailuresInYellow) {
  AppUi app_ui;
  // The command finds the application through the session's tui, so the session has to point at
  // this Ui before the reload.
  session().tui = &app_ui;
  session().mcp_link_manager = std::make_shared<mcp::McpLinkManager>();
  app_ui.app = std::make_unique<mcp::McpApp>(session(), [](rt::awaitable<void> w) { return rt::spawn(std::move(w)); });
  // "nope" is no HTTP or HTTPS address, so the server is reported as a failure and counted under
  // none of added, removed or changed. With no server left to list, the report ends with the kNone
  // line.
  root_.write(".zembra/mcp.json", R"({"mcpServers": {"bad": {"url": "nope"}}})");
  rt::run_until_complete(mcp_cmd(Params({"Reload"})));
  EXPECT_EQ(app_ui.printed,
            (Lines{{"\nMCP configuration reloaded.", "default"},
                   {"\nAdded: none", "default"},
                   {"\nRemoved: none", "default"},
                   {"\nChanged: none", "default"},
                   {"\nFailure: MCP server 'bad' is invalid: 'url' must be a valid HTTP or HTTPS URL.", "yellow"},
                   kNone}));
  // app_ui is destroyed at the end of this test, so the session is pointed back at the fixture's
  // Ui and does not keep a dangling pointer into the tear-down.
  session().tui = &ui;
}

}  // namespace
}  // namespace mcp_cmd_test
}  // namespace zembra::command_handlers
