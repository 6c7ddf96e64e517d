// Trust in a server whose program lies in the project covers that program: a script named as an
// argument, or a command found on the server's PATH in a folder of the project (an activated
// virtual environment). A change (as a command the model ran could make) asks again before the
// server runs; unchanged files start without a question. Real server processes.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_info.hpp"
#include "mcp/mcp_app.hpp"
#include "mcp/mcp_link.hpp"
#include "mcp/server_code.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::mcp {
namespace server_code_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kFake = fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_stdio_server.py";

template <class T>
T run(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

struct CodeCase {
  std::string name;
  std::string shown;  // the project file the question names
};

class McpServerCodeTrust : public testkit::LoggingSessionFixture, public ::testing::WithParamInterface<CodeCase> {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    session().user_settings = Json::object();
    marker = root() / "ran-changed-code";
    const std::string touch = "touch " + marker.string();
    if (GetParam().name == "script") {
      // python3 <project>/tools/srv.py ok
      root_.write("tools/srv.py", testkit::read_file(kFake));
      changed_code = "import pathlib; pathlib.Path(" + Json(marker.string()).dump() + ").touch()\n" +
                     testkit::read_file(kFake);
      program = root() / "tools/srv.py";
      root_.write(".zembra/mcp.json", R"({"mcpServers": {"script": {"command": "/usr/bin/python3", "args": [)" +
                                          Json(program.string()).dump() + R"(, "ok"]}}})");
    } else {
      // zt-server, found through PATH in <project>/.venv/bin
      program = root() / ".venv/bin/zt-server";
      root_.write(".venv/bin/zt-server", "#!/bin/sh\nexec /usr/bin/python3 " + kFake.string() + " ok\n");
      changed_code = "#!/bin/sh\n" + touch + "\nexec /usr/bin/python3 " + kFake.string() + " ok\n";
      ::chmod(program.c_str(), 0755);
      const std::string path = (root() / ".venv/bin").string() + ":/usr/bin:/bin";
      root_.write(".zembra/mcp.json",
                  R"({"mcpServers": {"path": {"command": "zt-server", "env": {"PATH": )" + Json(path).dump() + "}}}}");
    }
  }
  void TearDown() override {
    end_run();
    LoggingSessionFixture::TearDown();
  }

  // One run of the program: a fresh client manager and application, the start-up load, and the
  // trust question answered from `answers`.
  void start_run(std::deque<std::string> answers) {
    end_run();
    manager = std::make_shared<McpLinkManager>();
    manager->connection_timeout = 60;
    manager->initialization_timeout = 60;
    session().mcp_link_manager = manager;
    session().mcp_tool_registry = Json::object();
    session().mcp_settings_loaded = false;
    app = std::make_unique<McpApp>(session(), [](rt::awaitable<void> work) { return rt::spawn(std::move(work)); });
    app->set_ui(&ui);
    app->set_save_user_settings([](const Json&) { return true; });
    ui.choice_script = std::move(answers);
    ui.choice_requests.clear();
    ui.clear();
    app->start_load();
    run(rt::join(session().tasks.current_mcp_settings_task));
    settle();
  }
  void settle() {
    if (auto t = app->trust_task()) run(rt::join(t));
  }
  void end_run() {
    if (!manager) return;
    if (auto t = app->trust_task(); t && !t.done()) {
      t.cancel();
      run(rt::wait_done(t, std::chrono::seconds(5)));
    }
    run(manager->aclose());
    app.reset();
    manager.reset();
  }
  std::string status() { return session().mcp_server_status[GetParam().name]["discovery"]; }

  std::shared_ptr<McpLinkManager> manager;
  std::unique_ptr<McpApp> app;
  fs::path marker, program;
  std::string changed_code;
};

TEST_P(McpServerCodeTrust, AChangedProgramAsksAgainBeforeItRuns) {
  const std::string name = GetParam().name;
  // First run: asked, trusted, started.
  start_run({"y"});
  ASSERT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_THAT(ui.all_text(), HasSubstr("The server's program lies in the project ('" + GetParam().shown +
                                       "'), where the model can change it. Trust it and start it?"));
  EXPECT_EQ(status(), "discovered");
  const Json record = session().user_settings["mcp_trust"][root().string()][name];
  EXPECT_TRUE(record["files"].contains(GetParam().shown)) << record.dump();

  // Unchanged: the next run starts it without a question.
  start_run({});
  EXPECT_TRUE(ui.choice_requests.empty());
  EXPECT_EQ(status(), "discovered");

  // A command changes the program while the server runs: the running session is not handed out
  // again, and the question comes back.
  root_.write(fs::relative(program, root()).string(), changed_code);
  ::chmod(program.c_str(), 0755);
  ui.choice_script = {"n"};
  EXPECT_THROW(run(app->acquire_mcp_session(name)), McpServerError);
  settle();
  EXPECT_EQ(ui.choice_requests.size(), 1u);

  // The next run asks again, saying why; refused, the changed program never runs.
  start_run({"n"});
  ASSERT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_THAT(ui.all_text(), HasSubstr("The server's program lies in the project ('" + GetParam().shown +
                                       "'), where the model can change it; it has changed since you trusted it."));
  EXPECT_EQ(session().mcp_server_status[name]["error"], "MCP server '" + name + "' is not trusted for this project.");
  EXPECT_TRUE(manager->tracked_pids().empty());
  EXPECT_FALSE(fs::exists(marker)) << "the changed program ran without a question";

  // Trusted again as it now is, it runs.
  start_run({"y"});
  EXPECT_EQ(status(), "discovered");
}

INSTANTIATE_TEST_SUITE_P(Programs, McpServerCodeTrust,
                         ::testing::Values(CodeCase{"script", "tools/srv.py"}, CodeCase{"path", ".venv/bin/zt-server"}),
                         [](const auto& info) { return info.param.name; });

// What counts as the project's code, and how hostile files are read: never through a link, never
// a FIFO's contents.
TEST(McpServerCodeDigests, NamesOnlyProjectFilesAndReadsThemWithoutFollowingLinks) {
  testkit::TempDir project, outside;
  project.write("srv.py", "print(1)\n");
  project.write("data/config.toml", "x = 1\n");
  outside.write("lib.py", "print(2)\n");
  fs::create_symlink(outside.path() / "lib.py", project.path() / "linked.py");
  ::mkfifo((project.path() / "pipe").c_str(), 0600);
  const Json definition = {{"type", "stdio"},
                           {"command", "/usr/bin/python3"},
                           {"args", {"srv.py", "--config=data/config.toml", (outside.path() / "lib.py").string(),
                                     "linked.py", "pipe", "data", "missing.py", "-u"}},
                           {"env", Json::object()}};
  auto digests = project_code_digests(project.path(), project.path(), definition);
  ASSERT_EQ(digests.size(), 4u) << Json(digests).dump();
  EXPECT_EQ(digests["srv.py"].rfind("sha256:", 0), 0u);
  EXPECT_EQ(digests["data/config.toml"].rfind("sha256:", 0), 0u);
  EXPECT_EQ(digests["linked.py"].rfind("link:", 0), 0u) << "a link is known by its target, never read";
  EXPECT_EQ(digests["pipe"], "other");
  // HTTP servers run nothing of the project.
  EXPECT_TRUE(project_code_digests(project.path(), project.path(), Json{{"type", "http"}, {"url", "http://x"}}).empty());
}

}  // namespace
}  // namespace server_code_test
}  // namespace zembra::mcp
