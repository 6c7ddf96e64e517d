// The real zembra binary with a project that configures MCP servers: the trust question,
// /mcp list, editing the file and /mcp reload, and quitting with no server process left.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "foundation/build_info.hpp"

#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::test {
namespace mcp_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kEverything =
    fs::path(ZEMBRA_DEPS_DIR) / "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const fs::path kFake = fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_stdio_server.py";

// Pids of the processes whose environment holds `marker`.
std::vector<int> processes_marked(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = testkit::read_proc_file(entry.path() / "environ");
    if (testkit::holds_mark(env, marker)) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool none_left(const std::string& marker) {
  return testkit::wait_until([&] { return processes_marked(marker).empty(); });
}

class McpInTmux : public ::testing::Test {
 protected:
  void write_config(const std::string& servers) {
    fs::create_directories(project_.path() / ".zembra");
    std::ofstream(project_.path() / ".zembra/mcp.json") << "{\"mcpServers\": {" << servers << "}}";
  }
  // A question may wrap on the screen: its words are compared with single blanks between them.
  static std::string words_on(TmuxSession& app) {
    std::string words;
    for (char c : app.capture()) {
      if (c != ' ' && c != '\n') words += c;
      else if (!words.empty() && words.back() != ' ') words += ' ';
    }
    return words;
  }
  static bool wait_for_words_on(TmuxSession& app, const std::string& phrase) {
    return app.wait_for([&](const std::string&) { return words_on(app).find(phrase) != std::string::npos; });
  }
  static void command(TmuxSession& app, const std::string& line) {
    app.type(line);
    app.send_keys({"Enter"});
  }
  std::map<std::string, std::string> environment() {
    return {{"HOME", home_.path().string()},
            {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
            {"ZEMBRA_README_URL", "http://127.0.0.1:9/readme"},
            {"ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:9"},
            {"TERM", "xterm-256color"}};
  }
  TempDir home_;
  TempDir project_;
  const std::string marker_ = "ZEMBRA_E2E_MCP_" + std::to_string(::getpid()) + "_" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
};

TEST_F(McpInTmux, TrustListReloadAndQuitLeaveNoServerBehind) {
  const std::string everything = R"("everything": {"command": "node", "args": [")" + kEverything.string() +
                                 R"(", "stdio"], "env": {"MARK": ")" + marker_ + R"("}})";
  write_config(everything);
  TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
  // The env entries the definition sets come before the command they change.
  ASSERT_TRUE(app.wait_for_text("configures the MCP server 'everything', which runs the command MARK=" + marker_ + " node"))
      << app.last_screen();
  EXPECT_TRUE(processes_marked(marker_).empty()) << "nothing runs before the user trusts it";
  app.type("y");
  ASSERT_TRUE(app.wait_for_text("MCP server 'everything' is trusted for this project.")) << app.last_screen();

  ASSERT_TRUE(app.wait_for([&](const std::string&) {
    command(app, "/mcp list");
    return app.wait_for_text("everything (stdio): Discovery: discovered; Connection: connected", 2s);
  })) << app.last_screen();
  EXPECT_FALSE(processes_marked(marker_).empty());

  // Edit the file: a server added, the other changed.
  write_config(R"("everything": {"command": "node", "args": [")" + kEverything.string() +
               R"(", "stdio"], "env": {"MARK": ")" + marker_ + R"(", "MORE": "1"}}, "second": {"command": "/usr/bin/python3", "args": [")" +
               kFake.string() + R"(", "ok"], "env": {"MARK": ")" + marker_ + R"("}})");
  command(app, "/mcp reload");
  ASSERT_TRUE(app.wait_for_text("New and changed servers will connect when MCP tools are next needed.")) << app.last_screen();
  for (const char* line : {"MCP configuration reloaded.", "Added: second", "Removed: none", "Changed: everything"})
    EXPECT_NE(app.last_screen().find(line), std::string::npos) << line;
  EXPECT_TRUE(none_left(marker_)) << "the changed server was closed with its process";

  // Both definitions are new to the user: asked again, one after the other.
  ASSERT_TRUE(app.wait_for_text("configures the MCP server 'everything'")) << app.last_screen();
  app.type("y");
  ASSERT_TRUE(app.wait_for_text("configures the MCP server 'second', which runs the command MARK=" + marker_ +
                                 " /usr/bin/python3"))
      << app.last_screen();
  app.type("y");
  // Both connected in the same (latest) list: either may connect first.
  const auto latest_list = [](const std::string& screen) {
    const auto at = screen.rfind("Configured MCP servers:");
    return at == std::string::npos ? std::string() : screen.substr(at);
  };
  ASSERT_TRUE(app.wait_for([&](const std::string&) {
    command(app, "/mcp list");
    return app.wait_for(
        [&](const std::string& screen) {
          const std::string list = latest_list(screen);
          return list.find("everything (stdio): Discovery: discovered; Connection: connected") != std::string::npos &&
                 list.find("second (stdio): Discovery: discovered; Connection: connected") != std::string::npos;
        },
        2s);
  })) << app.last_screen();

  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_TRUE(none_left(marker_)) << "no server process outlives the program";
}

TEST_F(McpInTmux, TrustQuestionShowsArgumentsAndTheValuesTakenFromTheEnvironment) {
  write_config(R"("tool": {"command": "/usr/bin/python3", "args": ["-u", "my server.py", "--flag"], "env": {"T": "${ZT_E2E_KEY}", "MARK": ")" +
               marker_ + R"("}}, "web\u2028admin": {"url": "http://user:pw@127.0.0.1:9/mcp", "headers": {"Authorization": "Bearer ${ZT_E2E_KEY}"}})");
  TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
  auto screen_words = [&] { return words_on(app); };
  auto wait_for_words = [&](const std::string& phrase) { return wait_for_words_on(app, phrase); };
  ASSERT_TRUE(wait_for_words("configures the MCP server 'tool', which runs the command T='${ZT_E2E_KEY}' MARK=" + marker_ +
                             " /usr/bin/python3 -u 'my server.py' --flag, with values of your environment variables in the env entries 'T'. Trust it and start it?"))
      << screen_words();
  app.type("n");
  // A line separator in the name, which the terminal would drop, is shown as its escape.
  ASSERT_TRUE(wait_for_words("configures the MCP server 'web\\u2028admin', which connects to http://127.0.0.1:9/mcp, sends "
                             "values of your environment variables in the headers 'Authorization'. Trust it and start it?"))
      << screen_words();
  EXPECT_EQ(app.capture().find("pw@"), std::string::npos) << "credentials in the URL are not shown";
  app.type("n");
  ASSERT_TRUE(app.wait_for([&](const std::string&) {
    command(app, "/mcp list");
    return app.wait_for_text("Status: MCP server 'web\\u2028admin' is not trusted for this project.", 2s);
  })) << app.last_screen();
  EXPECT_TRUE(processes_marked(marker_).empty()) << "a refused server never runs";
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
}

TEST_F(McpInTmux, QuitDuringStartupLeavesNoServerBehind) {
  // A server that never answers: the program quits while it is still connecting.
  write_config(R"("stuck": {"command": "/usr/bin/python3", "args": [")" + kFake.string() + R"(", "silent"], "env": {"MARK": ")" +
               marker_ + R"("}})");
  {
    // Trusted already, so it starts at once.
    TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
    ASSERT_TRUE(app.wait_for_text("configures the MCP server 'stuck'")) << app.last_screen();
    app.type("y");
    ASSERT_TRUE(app.wait_for_text("is trusted for this project.")) << app.last_screen();
    app.send_keys({"C-q"});
    ASSERT_TRUE(app.wait_for_exit());
  }
  TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
  ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  ASSERT_TRUE(testkit::wait_until([&] { return !processes_marked(marker_).empty(); }))
      << "the remembered trust starts the server without a question";
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_TRUE(none_left(marker_));
}

// A server that exits while a helper it started still holds its pipes: /mcp list shows it
// disconnected without waiting for the helper, and quitting leaves neither of them behind.
TEST_F(McpInTmux, AServerThatExitsIsShownDisconnectedAtOnce) {
  const fs::path trigger = home_.path() / "exit-now";
  write_config(R"("leaving": {"command": "/usr/bin/python3", "args": [")" + kFake.string() + R"(", "ok"], "env": {"MARK": ")" +
               marker_ + R"(", "FAKE_EXIT_WHEN": ")" + trigger.string() + R"(", "FAKE_HELPER_PID": ")" +
               (home_.path() / "helper-pid").string() + R"("}})");
  TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
  ASSERT_TRUE(app.wait_for_text("configures the MCP server 'leaving'")) << app.last_screen();
  app.type("y");
  ASSERT_TRUE(app.wait_for([&](const std::string&) {
    command(app, "/mcp list");
    return app.wait_for_text("leaving (stdio): Discovery: discovered; Connection: connected", 2s);
  })) << app.last_screen();
  ASSERT_TRUE(fs::exists(home_.path() / "helper-pid"));

  // The exit itself is noticed, not the end of the output, which would come only when the helper's
  // ten minutes of sleep are up.
  std::ofstream(trigger).close();
  EXPECT_TRUE(app.wait_for([&](const std::string&) {
    command(app, "/mcp list");
    return app.wait_for_text("leaving (stdio): Discovery: discovered; Connection: disconnected", 2s);
  })) << app.last_screen();

  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_TRUE(none_left(marker_)) << "the helper outlived the program";
}

// A trusted server whose program is a script in the project, or in the user's cache (which
// commands run without asking may write too): a change to that script (as a command the model ran
// could make) asks the question again, naming the script, and the changed code does not run before
// the user answers; refused, it never runs.
class McpScriptInTmux : public McpInTmux, public ::testing::WithParamInterface<std::string> {};

TEST_P(McpScriptInTmux, AChangedScriptOfATrustedServerAsksAgainBeforeItRuns) {
  const bool in_cache = GetParam() == "cache";
  const fs::path script = in_cache ? home_.path() / ".cache/zt/srv.py" : project_.path() / "tools/srv.py";
  const std::string named = in_cache ? script.string() : "tools/srv.py";
  fs::create_directories(script.parent_path());
  fs::copy_file(kFake, script);
  write_config(R"("local": {"command": "/usr/bin/python3", "args": [")" + named + R"(", "ok"], "env": {"MARK": ")" +
               marker_ + R"("}})");
  const std::string lies = std::string("The server's program lies ") + (in_cache ? "in ~/.cache" : "in the project") +
                           " ('" + named + "'), where the model can change it";
  {
    TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
    ASSERT_TRUE(wait_for_words_on(app, lies + ".")) << words_on(app);
    app.type("y");
    ASSERT_TRUE(app.wait_for_text("MCP server 'local' is trusted for this project.")) << app.last_screen();
    ASSERT_TRUE(app.wait_for([&](const std::string&) {
      command(app, "/mcp list");
      return app.wait_for_text("local (stdio): Discovery: discovered; Connection: connected", 2s);
    })) << app.last_screen();
    app.send_keys({"C-q"});
    ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  }
  // Unchanged, the next start asks nothing and connects.
  {
    TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
    ASSERT_TRUE(app.wait_for([&](const std::string&) {
      command(app, "/mcp list");
      return app.wait_for_text("local (stdio): Discovery: discovered; Connection: connected", 2s);
    })) << app.last_screen();
    EXPECT_EQ(app.capture().find("Trust it and start it?"), std::string::npos) << app.last_screen();
    app.send_keys({"C-q"});
    ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  }
  ASSERT_TRUE(none_left(marker_));

  const fs::path ran = home_.path() / "changed-code-ran";
  const std::string original = [&] {
    std::ifstream in(script);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  std::ofstream(script, std::ios::trunc)
      << "open('" << ran.string() << "', 'w').close()\n" << original;

  TmuxSession app({zembra_binary().string()}, project_.path(), environment(), 150, 45);
  ASSERT_TRUE(wait_for_words_on(app, lies + "; it has changed since you trusted it.")) << words_on(app);
  EXPECT_FALSE(fs::exists(ran)) << "the changed script ran before the user answered";
  EXPECT_TRUE(processes_marked(marker_).empty());
  app.type("n");
  ASSERT_TRUE(app.wait_for([&](const std::string&) {
    command(app, "/mcp list");
    return app.wait_for_text("MCP server 'local' is not trusted for this project.", 2s);
  })) << app.last_screen();
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_FALSE(fs::exists(ran)) << "the changed script ran without the user's trust";
}

INSTANTIATE_TEST_SUITE_P(Places, McpScriptInTmux, ::testing::Values("project", "cache"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mcp_e2e
}  // namespace zembra::test
