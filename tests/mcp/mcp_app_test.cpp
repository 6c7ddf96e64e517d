// The application side of MCP: the start-up load and discovery, the status records, trust,
// readiness with pending servers, acquisition and the reload report, with real server processes.
#include "foundation/build_info.hpp"
#include "mcp/mcp_app.hpp"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/build_info.hpp"

#include "mcp/discovery_bounds.hpp"
#include "mcp/mcp_health.hpp"
#include "mcp/mcp_link.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::mcp {
namespace app_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Status = std::map<std::string, std::string>;

const fs::path kScript = fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_stdio_server.py";

template <class T>
T run(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

std::string server_json(const std::string& mode) {
  return R"({"command": "/usr/bin/python3", "args": [")" + kScript.string() + R"(", ")" + mode + R"("]})";
}

class McpAppTest : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    manager = std::make_shared<McpLinkManager>();
    // Only a safety net: a real server (node, python) may take seconds to start on a busy machine.
    // The cases about time-outs set their own short limits.
    manager->connection_timeout = 60;
    manager->initialization_timeout = 60;
    session().mcp_link_manager = manager;
    session().user_settings = Json::object();
    app = std::make_unique<McpApp>(session(), [](rt::awaitable<void> work) { return rt::spawn(std::move(work)); });
    app->set_ui(&ui);
    app->set_save_user_settings([this](const Json& s) {
    saved = s;
    return true;
  });
  }
  void TearDown() override {
    run(manager->aclose());
    app.reset();
    LoggingSessionFixture::TearDown();
  }
  void write_config(const std::string& servers, const std::string& extra = "") {
    root_.write(".zembra/mcp.json", "{" + extra + "\"mcpServers\": {" + servers + "}}");
  }
  // Trusts every server of the file as it stands, as an earlier run's answers would have.
  void trust_all() {
    auto settings = config::load_mcp_settings(root());
    for (const auto& [name, fp] : settings.fingerprints)
      session().user_settings["mcp_trust"][root().string()][name] = fp;
  }
  void load() {
    app->start_load();
    run(rt::join(session().tasks.current_mcp_settings_task));
  }
  void settle_trust() {
    if (auto t = app->trust_task()) run(rt::join(t));
  }
  Status status(const std::string& name) { return session().mcp_server_status.at(name); }

  std::shared_ptr<McpLinkManager> manager;
  std::unique_ptr<McpApp> app;
  Json saved;
};

TEST_F(McpAppTest, StartupDiscoveryRecordsEachServersOutcome) {
  write_config(R"("good": )" + server_json("ok") +
                   R"(, "gone": {"command": "zembra-no-such-program"}, "bad": {"url": "ftp://x"})",
               R"("extra": 1, )");
  trust_all();
  load();
  EXPECT_TRUE(session().mcp_settings_loaded);
  EXPECT_EQ(status("good"), (Status{{"connection", "connected"}, {"discovery", "discovered"}, {"error", ""}}));
  EXPECT_EQ(status("gone"), (Status{{"connection", "disconnected"},
                                    {"discovery", "failed"},
                                    {"error", "MCP server 'gone' executable was not found."}}));
  EXPECT_THAT(session().mcp_diagnostics,
              ElementsAre("Ignoring unsupported MCP configuration field(s): extra.",
                          "MCP server 'bad' is invalid: 'url' must be a valid HTTP or HTTPS URL."));
  EXPECT_THAT(log_text(), HasSubstr("warning|MCP server 'bad' is invalid"));
  EXPECT_TRUE(ui.choice_requests.empty()) << "trusted servers raise no question";

  Json report = run(get_mcp_health_report(session()));
  EXPECT_EQ(report["servers"][0].dump(),
            R"({"name":"good","type":"stdio","discovery":"discovered","connection":"connected"})");
  EXPECT_EQ(report["servers"][1]["error"], "MCP server 'gone' executable was not found.");
}

// A trust answer that could not be saved is kept for this run only: the saver has said so in red,
// so no line claims the project now trusts the server.
TEST_F(McpAppTest, ATrustAnswerThatCouldNotBeSavedClaimsNoLastingTrust) {
  write_config(R"("tools": )" + server_json("ok"));
  app->set_save_user_settings([](const Json&) { return false; });
  ui.choice_script = {"y"};
  load();
  settle_trust();
  EXPECT_THAT(ui.all_text(), Not(HasSubstr("is trusted for this project.")));
  EXPECT_EQ(status("tools")["connection"], "connected");
}

TEST_F(McpAppTest, NoFileMeansNoServersAndNothingLogged) {
  load();
  EXPECT_TRUE(session().mcp_servers.empty());
  EXPECT_TRUE(session().mcp_diagnostics.empty());
  EXPECT_TRUE(session().mcp_server_status.empty());
  EXPECT_TRUE(session().mcp_settings_loaded);
  Json report = run(get_mcp_health_report(session()));
  EXPECT_EQ(report.dump(), R"({"servers":[],"diagnostics":[]})");
}

TEST_F(McpAppTest, UntrustedServerStartsOnlyAfterTheUserTrustsIt) {
  write_config(R"("tools": )" + server_json("ok"));
  ui.choice_script = {"n"};
  load();
  settle_trust();
  EXPECT_THAT(ui.all_text(), HasSubstr("configures the MCP server 'tools', which runs the command /usr/bin/python3 " +
                                       kScript.string() + " ok."));
  EXPECT_TRUE(manager->tracked_pids().empty()) << "nothing started without trust";
  EXPECT_EQ(status("tools")["error"], "MCP server 'tools' is not trusted for this project.");
  EXPECT_TRUE(saved.is_null()) << "a refusal is not remembered";
  EXPECT_THROW(run(app->acquire_mcp_session("tools")), McpServerError);

  // The next run asks again; a yes is remembered for this definition and the server connects.
  app = std::make_unique<McpApp>(session(), [](rt::awaitable<void> work) { return rt::spawn(std::move(work)); });
  app->set_ui(&ui);
  app->set_save_user_settings([this](const Json& s) {
    saved = s;
    return true;
  });
  session().mcp_settings_loaded = false;
  ui.choice_script = {"y"};
  load();
  settle_trust();
  EXPECT_EQ(status("tools")["connection"], "connected");
  EXPECT_EQ(status("tools")["discovery"], "discovered");
  EXPECT_TRUE(saved["mcp_trust"][root().string()]["tools"].is_string());
}

TEST_F(McpAppTest, UnattendedRunSkipsUntrustedServersWithAWarning) {
  write_config(R"("tools": )" + server_json("ok"));
  session().cli_options["goal"] = "do it";
  load();
  settle_trust();
  EXPECT_TRUE(ui.choice_requests.empty());
  EXPECT_THAT(ui.texts_in("yellow"), ElementsAre(HasSubstr("MCP server 'tools' is skipped")));
  EXPECT_TRUE(manager->tracked_pids().empty());
}

TEST_F(McpAppTest, ReloadReportsChangesAndClosesWhatWentAway) {
  write_config(R"("keep": )" + server_json("ok") + R"(, "drop": )" + server_json("ok") + R"(, "edit": )" +
               server_json("ok"));
  trust_all();
  load();
  ASSERT_EQ(manager->tracked_pids().size(), 3u);
  auto before = manager->tracked_pids();
  auto keep = app->_mcp_server_sessions.at("keep");

  // Unchanged: nothing closed, no final line.
  EXPECT_THAT(run(app->reload_mcp_configuration()),
              ElementsAre("MCP configuration reloaded.", "Added: none", "Removed: none", "Changed: none"));

  write_config(R"("keep": )" + server_json("ok") + R"(, "edit": )" + server_json("garbage") + R"(, "b": )" +
               server_json("ok") + R"(, "a": )" + server_json("ok") + R"(, "oops": {"command": 1})");
  EXPECT_THAT(run(app->reload_mcp_configuration()),
              ElementsAre("MCP configuration reloaded.", "Added: a, b", "Removed: drop", "Changed: edit",
                          "Failure: MCP server 'oops' is invalid: 'command' must be a non-empty string.",
                          "New and changed servers will connect when MCP tools are next needed."));
  EXPECT_EQ(manager->get_server_status("drop"), "not connected");
  EXPECT_EQ(manager->get_server_status("edit"), "not connected");
  EXPECT_EQ(session().mcp_server_status.count("drop"), 0u);
  EXPECT_EQ(status("edit"), (Status{{"connection", "pending"}, {"discovery", "pending"}}));
  EXPECT_EQ(app->_mcp_server_sessions.at("keep"), keep) << "an unchanged server keeps its session";
  EXPECT_EQ(session().mcp_pending_servers, (std::set<std::string>{"a", "b", "edit"}));

  // A malformed file changes nothing.
  root_.write(".zembra/mcp.json", "{");
  EXPECT_THAT(run(app->reload_mcp_configuration()),
              ElementsAre("Failure: Configuration was not applied because .zembra/mcp.json could not be read or parsed.",
                          ".zembra/mcp.json contains malformed JSON."));
  EXPECT_TRUE(session().mcp_servers.contains("a"));
}

TEST_F(McpAppTest, PendingServersAreDiscoveredInNameOrderWhenToolsAreNeeded) {
  write_config("");
  load();
  write_config(R"("b": )" + server_json("ok") + R"(, "a": )" + server_json("ok"));
  trust_all();
  run(app->reload_mcp_configuration());
  run(app->ensure_mcp_toolbox_ready());
  EXPECT_TRUE(session().mcp_pending_servers.empty());
  EXPECT_EQ(status("a"), (Status{{"connection", "connected"}, {"discovery", "discovered"}, {"error", ""}}));
  EXPECT_EQ(status("b")["connection"], "connected");
  // The acquisition gets the very session discovery remembered.
  EXPECT_EQ(run(app->acquire_mcp_session("a")), app->_mcp_server_sessions.at("a"));
}

TEST_F(McpAppTest, AResetDuringStartupDiscoveryLeavesServersPendingForTheNextUse) {
  write_config(R"("slow": )" + server_json("silent") + R"(, "later": )" + server_json("ok"));
  trust_all();
  // A silent server is waited for as long as this, so nothing here depends on how long a server
  // takes to start on a busy machine.
  manager->initialization_timeout = 60;
  app->start_load();
  auto discovery_of = [&](const std::string& name) {
    auto it = session().mcp_server_status.find(name);
    if (it == session().mcp_server_status.end()) return std::string();
    auto field = it->second.find("discovery");
    return field == it->second.end() ? std::string() : field->second;
  };
  run([&]() -> rt::awaitable<void> {
    // The reset comes once the load is connecting the first server (its process has started).
    for (int i = 0; i < 3000 && manager->tracked_pids().empty(); ++i) co_await rt::sleep(std::chrono::milliseconds(20));
    session().tasks.current_mcp_settings_task.cancel();
    co_await rt::wait_done(session().tasks.current_mcp_settings_task, testkit::kConditionLimit);
  }());
  EXPECT_EQ(session().mcp_pending_servers, (std::set<std::string>{"later", "slow"}));

  // The next use is not cancelled by the load's cancellation: it discovers what is pending, in name
  // order, "later" (which answers), then "slow" (which never does; the use is then reset too).
  std::string later, slow;
  run([&]() -> rt::awaitable<void> {
    rt::Task use = rt::spawn(app->ensure_mcp_toolbox_ready(), "next use");
    for (int i = 0; i < 3000 && !use.done() && discovery_of("slow") != "discovering"; ++i)
      co_await rt::sleep(std::chrono::milliseconds(20));
    later = discovery_of("later");
    slow = discovery_of("slow");
    use.cancel();
    co_await rt::wait_done(use, testkit::kConditionLimit);
  }());
  EXPECT_EQ(later, "discovered");
  EXPECT_EQ(slow, "discovering");
}

// A listing page that never ends (a silent server, one trickling a byte at a time) is cut at what
// remains of the listing's time bound (shortened here), what was read is kept with one warning,
// and a reload answers while discovery waits: at start-up, and for a server a reload added.
TEST_F(McpAppTest, ANeverEndingListingStopsAtItsBoundAndAReloadAnswersMeanwhile) {
  auto& bounds = discovery_bounds();
  const DiscoveryBounds saved = bounds;
  bounds.time = std::chrono::seconds(5);
  auto connected = [&](const std::string& name) {
    auto it = session().mcp_server_status.find(name);
    return it != session().mcp_server_status.end() && it->second.count("connection") && it->second.at("connection") == "connected";
  };
  auto wait_until_listing = [&](const std::string& name) -> rt::awaitable<void> {
    // The session is up once the server's process runs and initialize was answered.
    for (int i = 0; i < 3000 && (manager->tracked_pids().empty() || manager->get_server_status(name) != "connected");
         ++i)
      co_await rt::sleep(std::chrono::milliseconds(20));
  };

  // At start-up: the load discovers a silent server.
  write_config(R"("slow-stall": )" + server_json("stall"));
  trust_all();
  app->start_load();
  bool load_done_at_reload = true;
  std::vector<std::string> report;
  run([&]() -> rt::awaitable<void> {
    co_await wait_until_listing("slow-stall");
    report = co_await app->reload_mcp_configuration();
    load_done_at_reload = session().tasks.current_mcp_settings_task.done();
    co_await rt::join(session().tasks.current_mcp_settings_task);
  }());
  EXPECT_FALSE(load_done_at_reload) << "the reload waited for the listing";
  EXPECT_THAT(report, ElementsAre("MCP configuration reloaded.", "Added: none", "Removed: none", "Changed: none"));
  EXPECT_EQ(status("slow-stall")["discovery"], "discovered");
  EXPECT_THAT(log_text(), HasSubstr("MCP server 'slow-stall' did not finish listing its tools within 5 seconds; "
                                    "the tools read so far are kept."));

  // A server a reload added, discovered on the next use: it trickles its page.
  write_config(R"("slow-stall": )" + server_json("stall") + R"(, "slow-trickle": )" + server_json("trickle"));
  trust_all();
  EXPECT_THAT(run(app->reload_mcp_configuration()), ::testing::Contains("Added: slow-trickle"));
  bool use_done_at_reload = true;
  run([&]() -> rt::awaitable<void> {
    rt::Task use = rt::spawn(app->ensure_mcp_toolbox_ready(), "next use");
    co_await wait_until_listing("slow-trickle");
    report = co_await app->reload_mcp_configuration();
    use_done_at_reload = use.done();
    co_await rt::join(use);
  }());
  EXPECT_FALSE(use_done_at_reload) << "the reload waited for the listing";
  EXPECT_TRUE(connected("slow-trickle"));
  EXPECT_EQ(status("slow-trickle")["discovery"], "discovered");
  EXPECT_THAT(log_text(), HasSubstr("MCP server 'slow-trickle' did not finish listing its tools within 5 seconds"));
  bounds = saved;
}

TEST_F(McpAppTest, ReloadRecoversFromAFailedStartupLoad) {
  app->set_settings_reader([](const fs::path&) -> config::McpSettings { throw std::runtime_error("boom"); });
  load();
  EXPECT_THAT(session().mcp_diagnostics, ElementsAre("Unable to load .zembra/mcp.json due to an unexpected error."));
  EXPECT_THAT(run(app->reload_mcp_configuration()), ElementsAre("Failure: Unable to load .zembra/mcp.json."));
  app->set_settings_reader([](const fs::path& root) { return config::load_mcp_settings(root); });
  write_config(R"("a": )" + server_json("ok"));
  EXPECT_THAT(run(app->reload_mcp_configuration()),
              ElementsAre("MCP configuration reloaded.", "Added: a", "Removed: none", "Changed: none",
                          "New and changed servers will connect when MCP tools are next needed."));
}

TEST(McpServerChanges, ComparesDefinitionsAsValues) {
  Json previous = Json::parse(R"({"s": {"type": "stdio", "command": "a", "args": ["1", "2"], "env": {"A": "1", "B": "2"}},
                                   "h": {"type": "http", "url": "http://x", "headers": {}}})");
  Json reordered = Json::parse(R"({"s": {"env": {"B": "2", "A": "1"}, "args": ["1", "2"], "command": "a", "type": "stdio"},
                                    "h": {"type": "http", "url": "http://x", "headers": {}}})");
  auto same = McpApp::_mcp_server_changes(previous, reordered);
  EXPECT_TRUE(same.added.empty() && same.removed.empty() && same.changed.empty());
  Json swapped = previous;
  swapped["s"]["args"] = {"2", "1"};
  EXPECT_EQ(McpApp::_mcp_server_changes(previous, swapped).changed, (std::set<std::string>{"s"}));
}

}  // namespace
}  // namespace app_test
}  // namespace zembra::mcp
