// The trust gate: a server definition the user refused, or has not answered for yet, is never
// started nor contacted on any path (tool sessions, the resource tools, discovery, readiness,
// reload, the client manager itself), and its ${VAR} values are never expanded. Real children
// (a shell that would leave a marker file) and a real loopback HTTP server that logs every request.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/mcp_toolbox.hpp"
#include "ai/tools/mcp_resource_finder.hpp"
#include "ai/tools/mcp_resource_view.hpp"
#include "foundation/build_info.hpp"
#include "mcp/mcp_app.hpp"
#include "mcp/mcp_link.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pytext.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::mcp {
namespace trust_gate_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kHere = fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp";

template <class T>
T run(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

std::string json_text(const std::string& s) { return Json(s).dump(); }

enum class Answer { Refused, Unanswered, Unattended };

class McpTrustGate : public testkit::LoggingSessionFixture, public ::testing::WithParamInterface<Answer> {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    ai::set_mcp_application_hooks({});
    manager = std::make_shared<McpLinkManager>();
    manager->connection_timeout = 5;
    manager->initialization_timeout = 5;
    session().mcp_link_manager = manager;
    session().user_settings = Json::object();
    marker = root() / "started-marker";
    http_log = root() / "http-requests.jsonl";
    proc::Options o;
    o.argv = {"/usr/bin/python3", (kHere / "fake_http_server.py").string(), "ok", http_log.string()};
    o.stderr_mode = proc::Stdio::Null;
    http = std::make_unique<proc::Process>(proc::Process::start(o));
    std::string port;
    char c;
    while (::read(http->stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n') port += c;
    url = "http://127.0.0.1:" + port + "/mcp";
    write_config("");
    app = std::make_unique<McpApp>(session(), [](rt::awaitable<void> work) { return rt::spawn(std::move(work)); });
    app->set_ui(&ui);
    app->set_save_user_settings([](const Json&) { return true; });
  }
  void TearDown() override {
    if (auto t = app->trust_task(); t && !t.done()) {
      t.cancel();
      run(rt::wait_done(t, testkit::kConditionLimit));
    }
    run(manager->aclose());
    app.reset();
    if (http) http->send_signal(SIGKILL);
    LoggingSessionFixture::TearDown();
  }

  // A shell server that leaves a marker when it starts, and an HTTP server whose header takes a
  // secret from the environment. `extra` changes the definitions (a reload's edit).
  void write_config(const std::string& extra) {
    const std::string script = "touch " + marker.string() + "; exec /usr/bin/python3 " +
                               (kHere / "fake_stdio_server.py").string() + " ok" + (extra.empty() ? "" : " # " + extra);
    root_.write(".zembra/mcp.json", R"({"mcpServers": {"local": {"command": "sh", "args": ["-c", )" +
                                        json_text(script) + R"(]}, "remote": {"url": )" + json_text(url + (extra.empty() ? "" : "?" + extra)) +
                                        R"(, "headers": {"Authorization": "Bearer ${ZT_GATE_SECRET}"}}}})");
  }

  void load_without_trust() {
    if (GetParam() == Answer::Refused) {
      ui.choice_script = {"n", "n", "n", "n", "n", "n"};
    } else if (GetParam() == Answer::Unattended) {
      // A command-line goal: nobody to ask, the servers are skipped.
      session().cli_options["goal"] = "tidy the notes";
    } else {
      // Someone else holds the prompt: the question waits, unanswered.
      session().workflow.input_mode = InputMode::WAITING_FOR_TEXT;
    }
    app->start_load();
    run(rt::join(session().tasks.current_mcp_settings_task));
    if (GetParam() != Answer::Unanswered) run(rt::join(app->trust_task()));
  }

  void expect_nothing_contacted(const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_FALSE(fs::exists(marker)) << "the refused command ran";
    EXPECT_TRUE(manager->tracked_pids().empty());
    const std::string requests = fs::exists(http_log) ? testkit::read_file(http_log) : "";
    EXPECT_EQ(requests, "") << "a request reached the untrusted HTTP server";
    EXPECT_THAT(requests, Not(HasSubstr("s3cret")));
  }

  testkit::ScopedEnv secret{"ZT_GATE_SECRET", "s3cret"};
  std::shared_ptr<McpLinkManager> manager;
  std::unique_ptr<McpApp> app;
  std::unique_ptr<proc::Process> http;
  fs::path marker, http_log;
  std::string url;
};

TEST_P(McpTrustGate, NoPathStartsOrContactsTheServer) {
  load_without_trust();
  expect_nothing_contacted("start-up discovery");

  for (const std::string name : {"local", "remote"}) {
    SCOPED_TRACE(name);
    // The tool bridge's way to a session.
    EXPECT_THROW(run(app->acquire_mcp_session(name)), McpServerError);
    expect_nothing_contacted("tool session");
    // The resource tools ask the client manager directly.
    EXPECT_EQ(run(ai::tools::mcp_resource_view(name, "test://r/0")), "Unable to read the requested MCP resource.");
    expect_nothing_contacted("resource view");
    // The client manager itself, with the configured definition.
    try {
      run(manager->get_session(name, session().mcp_servers[name]));
      ADD_FAILURE() << "a session was handed out";
    } catch (const McpServerError& e) {
      EXPECT_EQ(std::string(e.what()), "MCP server '" + name + "' is not trusted for this project.");
    }
    // Readiness with the server pending.
    session().mcp_pending_servers.insert(name);
    run(app->ensure_mcp_toolbox_ready());
    expect_nothing_contacted("readiness");
  }
  EXPECT_EQ(run(ai::tools::mcp_resource_finder("any notes")), "No MCP resources are currently available.");
  expect_nothing_contacted("resource finder");

  // A reload that changes both definitions leaves them untrusted and pending.
  write_config("v2");
  auto report = run(app->reload_mcp_configuration());
  EXPECT_THAT(report, ::testing::Contains("Changed: local, remote"));
  if (GetParam() != Answer::Unanswered) run(rt::join(app->trust_task()));
  run(app->ensure_mcp_toolbox_ready());
  expect_nothing_contacted("reload");
  // The unexpanded value never reached the session's records either.
  EXPECT_EQ(session().mcp_servers["remote"]["headers"]["Authorization"], "Bearer ${ZT_GATE_SECRET}");
}

INSTANTIATE_TEST_SUITE_P(Answers, McpTrustGate, ::testing::Values(Answer::Refused, Answer::Unanswered, Answer::Unattended),
                         [](const auto& info) {
                           switch (info.param) {
                             case Answer::Refused: return "refused";
                             case Answer::Unanswered: return "unanswered";
                             default: return "unattended";
                           }
                         });

// The same set-up with a yes: the server starts and the header carries the expanded value, so the
// checks above would have seen a start or a request.
class McpTrustGateControl : public McpTrustGate {};

TEST_F(McpTrustGateControl, ATrustedDefinitionStartsWithItsVariablesExpanded) {
  ui.choice_script = {"y", "y"};
  app->start_load();
  run(rt::join(session().tasks.current_mcp_settings_task));
  run(rt::join(app->trust_task()));
  EXPECT_TRUE(fs::exists(marker));
  const std::string requests = testkit::read_file(http_log);
  EXPECT_THAT(requests, HasSubstr("Bearer s3cret"));
  EXPECT_EQ(session().mcp_server_status["remote"]["connection"], "connected");
}

// A trusted server whose ${VAR} is unset fails with the fixed sentence; the variable's name goes to
// the log only, and nothing is sent.
TEST_F(McpTrustGateControl, AnUnsetVariableIsAnInvalidConfigurationNamedInTheLogOnly) {
  testkit::ScopedEnv unset{"ZT_GATE_SECRET", std::nullopt};
  ui.choice_script = {"y", "y"};
  app->start_load();
  run(rt::join(session().tasks.current_mcp_settings_task));
  run(rt::join(app->trust_task()));
  EXPECT_EQ(session().mcp_server_status["remote"]["error"], "MCP server 'remote' has an invalid configuration.");
  try {
    run(app->acquire_mcp_session("remote"));
    ADD_FAILURE() << "a session was handed out";
  } catch (const McpServerError& e) {
    EXPECT_EQ(std::string(e.what()), "MCP server 'remote' has an invalid configuration.");
  }
  EXPECT_THAT(log_text(), HasSubstr("ZT_GATE_SECRET"));
  EXPECT_EQ(fs::exists(http_log) ? testkit::read_file(http_log) : "", "");
}

// A manager with no gate installed starts nothing at all.
TEST(McpTrustGateDefault, AManagerWithoutAGateStartsNothing) {
  testkit::TempDir tmp;
  auto manager = std::make_shared<McpLinkManager>();
  const fs::path marker = tmp.path() / "marker";
  Json definition = {{"type", "stdio"}, {"command", "sh"}, {"args", {"-c", "touch " + marker.string()}}, {"env", Json::object()}};
  EXPECT_THROW(run(manager->get_session("s", definition)), McpServerError);
  run(manager->aclose());
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace trust_gate_test
}  // namespace zembra::mcp
