// One goal end to end: the real zembra binary in tmux, signed in at the stand-in backend whose
// relays answer from a scripted model, on a small python3 project in a temporary git repository.
// The runs: the happy road to a commit, a failing test repaired before the commit, a relay failure
// that fails over with the failed attempt's file changes reverted, and Ctrl+R in the middle of
// coding.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"
#include "platform/fernet.hpp"
#include "support/app_tmux.hpp"
#include "support/readme_server.hpp"
#include "support/standin_server.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kAppV0 = "def add(a, b):\n    return a + b\n";
const std::string kGreet =
    "def add(a, b):\n    return a + b\n\n\ndef greet(name):\n    return f\"Hello, {name}!\"\n";
const std::string kTest =
    "import unittest\n\nimport app\n\n\nclass AppTest(unittest.TestCase):\n    def test_add(self):\n"
    "        self.assertEqual(app.add(2, 3), 5)\n";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The model script of a run: the example file's turns for the planning stages plus the coding
// turns given.
Json planning_turns() {
  return Json::parse(R"([
    {"relay": "openai_relay", "expect": {"body_contains": "SELECT_FILE_INSTRUCTIONS"}, "times": -1,
     "final_reply": {"files": ["app.py"]}},
    {"relay": "openai_relay", "expect": {"body_contains": "GOAL_QUESTIONS_INSTRUCTIONS"},
     "final_reply": {"questions": ["Which greeting should greet(name) return?"]}},
    {"relay": "openai_relay", "expect": {"body_contains": "GOAL_QUESTIONS_INSTRUCTIONS"},
     "final_reply": {"questions": []}},
    {"relay": "openai_relay", "expect": {"body_contains": "GOAL_REPHRASE"},
     "final_reply": {"clarified_goal": "Add a greet(name) function to app.py that returns 'Hello, <name>!'."}},
    {"relay": "openai_relay", "expect": {"body_contains": "SOLUTION_PLAN_INSTRUCTIONS"},
     "final_reply": {"text": "Add greet(name) to app.py.", "dev_time": 2,
                     "modify_files": ["app.py"], "context_files": [], "file_removes": []}},
    {"relay": "openai_relay", "expect": {"body_contains": "single-line summaries"}, "times": -1,
     "text": "Add greet(name) to app.py"}
  ])");
}

Json write_call(const std::string& path, const std::string& contents) {
  return Json{{"name", "file_write"}, {"arguments", {{"filepath", path}, {"contents", contents}}}};
}

Json deltas_reply(const std::string& explanation) {
  return Json{{"deltas", Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", explanation}}})}};
}

class OneGoalInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    // The coding turns write through the file tools; a build without them cannot run a goal.
    if (ai::tools::find_tool("file_write") == nullptr) GTEST_SKIP() << "the file tools are not in this build";
    const std::string uid = "e2e-goal";
    standin_ = std::make_unique<testing::StandinServer>(
        Json{{"documents", {{"billing/" + uid, {{"balance_musd", {{"integerValue", "50000000"}}}}}}}});
    Json user = standin_->mint_tokens({{"uid", uid}, {"email", "goal@example.com"}});
    const std::string key = crypto::fernet::generate_key();
    Json settings = {{"login", {{"token", crypto::fernet::Fernet(key).encrypt(user["refresh_token"].get<std::string>())},
                                {"auto", true}}}};
    write(home_.path() / ".zembra.json", settings.dump(2));
    env_ = {{"HOME", home_.path().string()},
            {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
            {"ZEMBRA_README_URL", readme_.url()},
            {"ZEMBRA_FERNET_KEY", key},
            {"TERM", "xterm-256color"}};
    for (const auto& [name, value] : standin_->environment()) env_[name] = value;

    const fs::path p = project_.path();
    write(p / "app.py", kAppV0);
    write(p / "test_app.py", kTest);
    write(p / ".gitignore", ".zembra/\n__pycache__/\n");
    write(p / ".zembraignore", ".git/\n.zembra/\n__pycache__/\n");
    Json rc = {{"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}},
               {"testing", {{"enabled", true}, {"command", "python3 -m unittest -q"}}},
               {"building", {{"enabled", false}, {"command", ""}}},
               {"auto_commit", true}};
    write(p / ".zembrarc", rc.dump(2));
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "dev@example.com"});
    git({"config", "user.name", "Dev"});
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
  }

  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", project_.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv).output;
  }

  void load_script(const Json& coding_turns) {
    Json turns = planning_turns();
    for (const auto& t : coding_turns) turns.push_back(t);
    standin_->control("POST", "/_standin/model-script", turns);
  }

  std::unique_ptr<TmuxSession> start() {
    auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string(), "--no-index"},
                                             project_.path(), env_, 150, 60);
    EXPECT_TRUE(app->wait_for_text("successfully logged in as goal@example.com", 30s)) << app->last_screen();
    return app;
  }

  // /goal, the goal text, the one question answered, the catch-all left blank, and the proposal
  // accepted.
  void run_goal_to_acceptance(TmuxSession& app) {
    app.type("/goal");
    app.send_keys({"Enter"});
    ASSERT_TRUE(app.wait_for_text("Please enter your goal.")) << app.last_screen();
    app.type("Add a greet(name) function to app.py");
    app.send_keys({"C-s"});
    ASSERT_TRUE(app.wait_for_text("Q1: Which greeting should greet(name) return?", 60s)) << app.last_screen();
    app.type("Hello, <name>!");
    app.send_keys({"C-s"});
    ASSERT_TRUE(app.wait_for_text("Q2: Is there anything else you'd like to add?", 30s)) << app.last_screen();
    app.send_keys({"C-s"});
    ASSERT_TRUE(app.wait_for_text("Do you accept the proposal?", 60s)) << app.last_screen();
    app.send_keys({"y"});
  }

  Json script_state() { return standin_->control("GET", "/_standin/model-script"); }

  TempDir home_;
  TempDir project_;
  testing::ReadmeServer readme_;
  std::unique_ptr<testing::StandinServer> standin_;
  std::map<std::string, std::string> env_;
};

const std::string kCommitMessage =
    "Add greet(name) to app.py\n\nModified files:\n  - app.py\n    Added greet(name).\n";

TEST_F(OneGoalInTmux, HappyRoadEndsInACommit) {
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({write_call("app.py", kGreet)})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", deltas_reply("Added greet(name).")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 90s)) << app->last_screen() << script_state().dump(2);
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  const std::string screen = app->capture();
  EXPECT_NE(screen.find("Changes committed to branch 'main'."), std::string::npos) << screen;
  EXPECT_NE(screen.find("PS: You saved ~2h0m of developer time, saving you ~$100 [$50/h]"), std::string::npos)
      << screen;
  EXPECT_EQ(rstrip(git({"log", "-1", "--format=%B"})), rstrip(kCommitMessage));
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "app.py\n");
  EXPECT_EQ(read(project_.path() / "app.py"), kGreet);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(OneGoalInTmux, AFailingTestIsRepairedBeforeTheCommit) {
  const std::string broken = kGreet + "\n\ndef shout(name):\n    return name\n";
  write(project_.path() / "test_app.py",
        kTest + "\n    def test_greet(self):\n        self.assertEqual(app.greet(\"Ann\"), \"Hello, Ann!\")\n");
  git({"commit", "-qam", "test for greet"});
  const std::string wrong = "def add(a, b):\n    return a + b\n\n\ndef greet(name):\n    return \"Hi\"\n";
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({write_call("app.py", wrong)})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", deltas_reply("Added greet(name).")}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "Extract the list of failing test files"}}},
       {"final_reply", {{"test_files", Json::array({{{"filepath", "test_app.py"}, {"why_failed", "- greet returns Hi"}}})}}}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "TEST_REPAIR_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({write_call("app.py", kGreet)})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "TEST_REPAIR_INSTRUCTIONS"}}},
       {"text", "python3 -m unittest -q test_app"}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(read(project_.path() / "app.py"), kGreet);
  EXPECT_EQ(rstrip(git({"log", "-1", "--format=%B"})), rstrip(kCommitMessage));
  EXPECT_EQ(git({"show", "HEAD:app.py"}), kGreet);
  EXPECT_EQ(run_command({"python3", "-m", "unittest", "discover", "-q", "-s", project_.path().string(), "-t", project_.path().string()}).status, 0);
  (void)broken;
}

TEST_F(OneGoalInTmux, ARelayFailureFailsOverAndRevertsTheFailedAttempt) {
  load_script(Json::array({
      // The first candidate writes junk, then its relay fails.
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({write_call("app.py", "junk from the failed attempt\n"),
                                   write_call("notes.txt", "stray\n")})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"fault", {{"status", 500}}}},
      // The next candidate (the OpenRouter twin) does the work.
      {{"relay", "generic_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({write_call("app.py", kGreet)})}},
      {{"relay", "generic_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", deltas_reply("Added greet(name).")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(read(project_.path() / "app.py"), kGreet);
  EXPECT_FALSE(fs::exists(project_.path() / "notes.txt"));
  EXPECT_EQ(rstrip(git({"log", "-1", "--format=%B"})), rstrip(kCommitMessage));
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(OneGoalInTmux, CtrlRWhileCodingCancelsAndPutsTheFilesBack) {
  write(project_.path() / "notes.md", "the user's own uncommitted note\n");
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({write_call("app.py", "half-way\n")})}},
      // The model then takes its time: long enough for the reset.
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"fault", {{"delay_ms", 120000}}}, {"final_reply", deltas_reply("never")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  // Wait until the half-way write has happened and the second request is pending.
  bool written = false;
  for (int i = 0; i < 600 && !written; ++i) {
    written = read(project_.path() / "app.py") == "half-way\n";
    if (!written) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(written) << app->last_screen() << script_state().dump(2);
  std::this_thread::sleep_for(500ms);
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  const std::string screen = app->capture();
  EXPECT_EQ(screen.find("Failed to complete goal."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Task completed"), std::string::npos) << screen;
  EXPECT_EQ(read(project_.path() / "app.py"), kAppV0);
  EXPECT_EQ(read(project_.path() / "notes.md"), "the user's own uncommitted note\n");
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  // The prompt is in command mode again: a command runs.
  app->type("/clear");
  app->send_keys({"Enter"});
  app->type("/goal");
  app->send_keys({"Enter"});
  EXPECT_TRUE(app->wait_for_text("Please enter your goal.")) << app->last_screen();
}

}  // namespace
}  // namespace zembra::test
