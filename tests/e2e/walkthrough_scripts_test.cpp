// The README's walkthroughs after the first goal, each with its example model script from
// tools/standin/examples, typed as the README says through the real program in tmux: /init
// building the summary index, the project settings commands, an epic saved as a goal file, an MCP
// server's tool in a chat, and a web page read in a chat. Each starts from the project as the earlier walkthroughs leave it (greet()
// committed), so a script that stops fitting the walkthrough fails here.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/build_info.hpp"
#include "foundation/goal_loader.hpp"
#include "support/doc_page_server.hpp"
#include "support/goal_tmux.hpp"
#include "support/summaries_fixture.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// An example model script as a user passes it with --model-script: its comment lines dropped.
std::string walkthrough_script_text(const std::string& name) {
  // Lines are read one at a time and put back together with a newline, so the result is plain JSON
  // text for the parser.
  std::istringstream in(read_text(fs::path(ZEMBRA_SOURCE_DIR) / "tools/standin/examples" / name));
  std::string json;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
    json += line + "\n";
  }
  return json;
}

class WalkthroughScriptsInTmux : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // looked for here before the project is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    write_text(project() / "app.py", kGoalAppGreet);
    // The -a flag stages changes to tracked files only, so this relies on app.py already being in
    // the repository.
    git({"commit", "-qam", "Add greet(name) to app.py"});
  }
  void load_walkthrough_text(const std::string& text) {
    // Json::parse throws on malformed text, so a broken example script ends the test here and not
    // later as a puzzling timeout.
    standin_->control("POST", "/_standin/model-script", Json::parse(text));
  }
  void load_walkthrough(const std::string& name) { load_walkthrough_text(walkthrough_script_text(name)); }
  // The key submits the text. Slash commands go in with Enter, while the goal, epic, directive and
  // chat inputs below are sent with C-s.
  void enter(TmuxSession& app, const std::string& text, const char* key = "Enter") {
    app.type(text);
    app.send_keys({key});
  }
  // Polls the repository until its last commit has this subject.
  bool wait_for_commit(const std::string& subject, std::chrono::seconds limit = 120s) {
    // The steady clock keeps the limit right even if the system time changes during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Git ends its output with a newline, which has to go before the exact comparison with the
      // subject.
      if (rstrip_lines(git({"log", "-1", "--format=%s"})) == subject) return true;
      std::this_thread::sleep_for(100ms);
    }
    // A timeout returns false and leaves the failure to the caller, which can print the screen and
    // the script state with it.
    return false;
  }
  int commit_count() { return std::stoi(rstrip_lines(git({"rev-list", "--count", "HEAD"}))); }
  // Checks the script from both sides: no request went without a matching turn, and no turn that
  // had to be played is left over.
  void expect_script_used_up() {
    const Json state = script_state();
    EXPECT_EQ(state["misses"], Json::array()) << state.dump(2);
    // A turn without "times" counts as 1 and must not be left pending. A turn with -1 may stay.
    // Each leftover is reported by itself, so one run shows them all.
    for (const auto& turn : state["pending"])
      if (turn.value("times", 1) != -1) ADD_FAILURE() << "unused turn: " << turn.dump();
  }
};

// Runs /init against a real project folder and checks the result twice, on the screen and in the
// summary database.
TEST_F(WalkthroughScriptsInTmux, InitBuildsTheSummaryIndex) {
  // The folder the approval walkthrough leaves behind.
  write_text(project() / "data" / "old.csv", "old\n");
  load_walkthrough("project-index.json");
  // Without --no-index, as the walkthrough starts it.
  TmuxSession app({zembra_binary().string()}, project(), env_, 150, 60);
  ASSERT_TRUE(app.wait_for_text("successfully logged in as goal@example.com")) << app.last_screen();
  enter(app, "/init");
  ASSERT_TRUE(app.wait_for_text("Do you want to proceed?")) << app.last_screen();
  app.send_keys({"y"});
  ASSERT_TRUE(app.wait_for_text("Codebase initialised successfully!", 120s)) << app.last_screen()
                                                                              << script_state().dump(2);
  // The screen is captured after the success message, so the check below for the absence of a
  // failure text looks at a finished run.
  const std::string screen = app.capture();
  EXPECT_NE(screen.find("[6/6] Analysed: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("Indexed: data/"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("No file summaries could be made"), std::string::npos) << screen;
  // Each row comes back with its columns joined by a bar. ORDER BY makes the list stable, with the
  // dot files ahead of the names that begin with a letter.
  EXPECT_EQ(testkit::summary_rows(project(), "SELECT rel_path, short_summary FROM file_summaries ORDER BY rel_path"),
            (std::vector<std::string>{".gitignore|Git ignore rules.", ".zembraignore|Zembra ignore rules.",
                                      ".zembrarc|Zembra settings.", "app.py|Helper functions.",
                                      "data/old.csv|A project file.", "test_app.py|Tests of app.py."}));
  // Only data/ has a row here; the project root gets no folder summary of its own.
  EXPECT_EQ(testkit::summary_rows(project(), "SELECT rel_path, summary FROM folder_summaries ORDER BY rel_path"),
            (std::vector<std::string>{"data/|A folder of the project."}));
  expect_script_used_up();
}

TEST_F(WalkthroughScriptsInTmux, ProjectSettingsCommandsShapeAGoalThatIsLeftUncommitted) {
  load_walkthrough("project-settings.json");
  // Taken before the program starts, so the comparison at the end covers everything the session
  // did.
  const int commits = commit_count();
  auto app = start();
  // Each command waits for its own confirmation before the next is typed, so the settings are in
  // place when the goal starts.
  enter(*app, "/testing status");
  ASSERT_TRUE(app->wait_for_text("command: python3 -m unittest -q")) << app->last_screen();
  enter(*app, "/linting set \"python3 -m py_compile app.py\"");
  ASSERT_TRUE(app->wait_for_text("Check: `python3 -m py_compile app.py`")) << app->last_screen();
  enter(*app, "/building set \"python3 -m compileall -q .\"");
  ASSERT_TRUE(app->wait_for_text("Saved building command: python3 -m compileall -q .")) << app->last_screen();
  enter(*app, "/auto-commit off");
  ASSERT_TRUE(app->wait_for_text("Auto-commit setting updated to OFF")) << app->last_screen();

  enter(*app, "/goal");
  ASSERT_TRUE(app->wait_for_text("Please enter your goal.")) << app->last_screen();
  // With #no-clarify the test expects the proposal as the next question, with no clarifying round
  // to answer.
  enter(*app, "Add a square(x) function to app.py #no-clarify", "C-s");
  ASSERT_TRUE(app->wait_for_text("Do you accept the proposal?", 60s)) << app->last_screen() << script_state().dump(2);
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  const std::string screen = app->capture();
  EXPECT_NE(screen.find("Linting checks have passed!"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Project build succeeded!"), std::string::npos) << screen;

  // The goal has completed, yet the count is unchanged: with auto-commit off, the new function is
  // found in the working file alone.
  EXPECT_EQ(commit_count(), commits);
  EXPECT_NE(read_text(project() / "app.py").find("def square(x):\n    return x * x\n"), std::string::npos);
  // The commands must have reached the project's settings file, not just the running session.
  const Json rc = Json::parse(read_text(project() / ".zembrarc"));
  EXPECT_EQ(rc["linting"]["check"], "python3 -m py_compile app.py");
  EXPECT_EQ(rc["building"]["command"], "python3 -m compileall -q .");
  EXPECT_EQ(rc["auto_commit"], false);
  expect_script_used_up();
}

// Follows one epic through its whole path: goals generated and accepted, directives added, then
// each goal proposed, approved and committed in turn.
TEST_F(WalkthroughScriptsInTmux, AnEpicBecomesAGoalFileWhoseGoalsEndInTheirCommits) {
  load_walkthrough("goal-file-and-epic.json");
  auto app = start();
  enter(*app, "/epic");
  ASSERT_TRUE(app->wait_for_text("Please enter your epic")) << app->last_screen();
  enter(*app, "Add cube(x) and half(x) functions to app.py #no-clarify", "C-s");
  ASSERT_TRUE(app->wait_for_text("Do you accept the generated goals?", 60s)) << app->last_screen() << script_state().dump(2);
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("Enter directives to apply to every goal")) << app->last_screen();
  enter(*app, "#no-clarify", "C-s");
  ASSERT_TRUE(app->wait_for_text("Would you like to start working on the newly created goals?")) << app->last_screen();
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("Add cube(x) to app.py returning", 60s)) << app->last_screen() << script_state().dump(2);
  app->send_keys({"y"});
  // The cube goal must be committed before the half goal is proposed, so waiting on the repository
  // here also checks that order.
  ASSERT_TRUE(wait_for_commit("Add cube(x) to app.py")) << app->last_screen() << script_state().dump(2);
  ASSERT_TRUE(app->wait_for_text("Add half(x) to app.py returning", 60s)) << app->last_screen() << script_state().dump(2);
  app->send_keys({"y"});
  ASSERT_TRUE(wait_for_commit("Add half(x) to app.py")) << app->last_screen() << script_state().dump(2);

  const std::string code = read_text(project() / "app.py");
  EXPECT_NE(code.find("def cube(x):"), std::string::npos) << code;
  EXPECT_NE(code.find("def half(x):"), std::string::npos) << code;
  // The goal file is read once the command prompt is awaited, after both commits.
  ASSERT_TRUE(app->wait_for_text("Enter a command", 60s)) << app->last_screen();
  const fs::path goal_file = project() / ".zembra" / "cube-and-half.md";
  // Reading through the program's own loader also shows that the saved file can be loaded again as
  // a goal file.
  const Json goals = goal_loader::goal_loader(goal_file)["goals"];
  // This must stop the test on a wrong size, since the lines below index both goals.
  ASSERT_EQ(goals.size(), 2u) << read_text(goal_file);
  EXPECT_EQ(goals[0]["complete"], true) << read_text(goal_file);
  EXPECT_EQ(goals[1]["complete"], true) << read_text(goal_file);
  expect_script_used_up();
}

TEST_F(WalkthroughScriptsInTmux, AChatCallsAReadOnlyToolOfTheMcpServer) {
  const fs::path server = fs::path(ZEMBRA_DEPS_DIR) / "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "server-everything is not installed";
  // The file has to exist before start(), because the trust question is awaited right after the
  // program comes up. In the initializer, args holds two plain strings and not pairs, so it
  // becomes a JSON array and not an object.
  write_text(project() / ".zembra" / "mcp.json",
             Json{{"mcpServers", {{"everything", {{"command", "node"}, {"args", {server.string(), "stdio"}}}}}}}.dump());
  load_walkthrough("mcp-everything.json");
  auto app = start();
  ASSERT_TRUE(app->wait_for_text("Trust it and start it?", 60s)) << app->last_screen();
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("is trusted for this project.")) << app->last_screen();
  enter(*app, "/chat");
  ASSERT_TRUE(app->wait_for_text("How can I help?", 60s)) << app->last_screen();
  enter(*app, "What is 2 plus 3? Ask the MCP server.", "C-s");
  // The question is typed as "2 plus 3", so its echo on the screen can't satisfy this wait.
  ASSERT_TRUE(app->wait_for_text("2 + 3 = 5", 120s)) << app->last_screen() << script_state().dump(2);
  expect_script_used_up();
}

TEST_F(WalkthroughScriptsInTmux, AChatReadsALoopbackPage) {
  // The README serves the page on port 8766; here it is served on a free port and the script's
  // address follows it.
  testkit::DocPageServer site;
  site.serve("/style.html", "<h1>Style guide</h1><p>Greetings start with \"Howdy\".</p>\n", "text/html");
  std::string text = walkthrough_script_text("web-page-reader.json");
  const std::string readme_url = "http://127.0.0.1:8766/style.html";
  // The search moves on by one character after each replacement. If the free port happened to be
  // 8766, the new text would equal the old, and searching from the same position would never end.
  for (auto at = text.find(readme_url); at != std::string::npos; at = text.find(readme_url, at + 1))
    text.replace(at, readme_url.size(), site.url("/style.html"));
  load_walkthrough_text(text);
  auto app = start();
  enter(*app, "/chat");
  ASSERT_TRUE(app->wait_for_text("How can I help?", 60s)) << app->last_screen();
  // The message names the same address that was put into the script, so the question and the
  // scripted turns agree on the page.
  enter(*app, "How should greetings look? See " + site.url("/style.html"), "C-s");
  ASSERT_TRUE(app->wait_for_text("greetings start with Howdy", 120s)) << app->last_screen() << script_state().dump(2);
  // One hit shows that the page was really fetched, and fetched just once for the whole chat.
  EXPECT_EQ(site.hits("/style.html"), 1);
  expect_script_used_up();
}

}  // namespace
}  // namespace zembra::test
