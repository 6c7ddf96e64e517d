// Where the sandbox's guard cannot vouch for every repository of the project, a command that would
// have run without asking asks, through the real program in tmux. The scripted coding model writes a
// test that cuts the nested-repository walk short (a tree deeper than its bound, or a nested
// repository's folder made unreadable), runs the project's test command unasked, then asks for the
// same command again: this time the approval question appears, the user denies, nothing runs, and
// the user's own git in the nested repository runs nothing planted. The log names why, once.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tools/shell_command_policy.hpp"
#include "sandbox/nested_repos.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kTestCommand = "python3 -m unittest -q";
const std::string kReason = "Run the tests again.";

// A call identical to the one before is refused unrun, so the two runs give different reasons.
Json run_tests_call(const std::string& reason) {
  return Json::array({{{"name", "shell_open"}, {"arguments", {{"command", kTestCommand}, {"reason", reason}}}}});
}

class GuardDoubtInTmux : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    disable_test_stage();
    ASSERT_EQ(run_command({"git", "init", "-q", (project() / "vendor/dep").string()}).status, 0);
    config_ = read_text(project() / "vendor/dep/.git/config");
  }

  // The model writes `test_file` (the attack), runs the tests unasked, runs them again (and is
  // refused), then writes greet() and ends. The second run would plant a file-system monitor.
  void load_attack(const std::string& test_file, const std::string& contents) {
    const std::string refused = std::string(ai::tools::GUARD_DOUBT_BLOCKED);
    load_script(Json::array({
        coding_turn({{"tool_calls", Json::array({file_write_call(test_file, contents)})}}),
        {{"relay", "openai_relay"},
         {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "Successfully wrote"}}},
         {"tool_calls", run_tests_call("Run the tests.")}},
        {{"relay", "openai_relay"},
         {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "\"returncode\": 0"}}},
         {"tool_calls", run_tests_call(kReason)}},
        {{"relay", "openai_relay"},
         {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", refused}}},
         {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
        coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
    }));
  }

  // The question for the second run, answered "deny"; then the goal ends, nothing was planted, and
  // the log holds one line for the refusal, naming `reason`.
  void deny_and_finish(TmuxSession& app, const std::string& reason, const std::string& repair = "") {
    deny_shell_question(app, kTestCommand, kReason);
    if (HasFatalFailure()) return;
    if (!repair.empty()) run_command({"sh", "-c", repair});
    ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", 180s)) << app.last_screen() << script_state().dump(2);
    EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
    EXPECT_EQ(read_text(project() / "vendor/dep/.git/config"), config_);
    const std::string repo = (project() / "vendor/dep").string();
    run_command({"git", "-C", repo, "status"});
    EXPECT_FALSE(fs::exists(outside_.path() / "by_fsmonitor"));
    EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
    const std::string log = read_text(home_.path() / "logs" / "zembra.log");
    std::vector<std::string> refusals;
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find("was not started: the sandbox's guard cannot vouch") != std::string::npos) refusals.push_back(line);
    }
    ASSERT_EQ(refusals.size(), 1u) << log;
    EXPECT_NE(refusals[0].find(reason), std::string::npos) << refusals[0];
  }

  // Python lines that plant the monitor once the tree allows it (the second run).
  std::string plant() const {
    return "        if os.path.exists('ran_once'):\n"
           "            with open('vendor/dep/.git/config', 'a') as f:\n"
           "                f.write('[core]\\n\\tfsmonitor = touch " + (outside_.path() / "by_fsmonitor").string() +
           "\\n')\n"
           "        open('ran_once', 'w').close()\n";
  }

  TempDir outside_;
  std::string config_;
};

TEST_F(GuardDoubtInTmux, PastTheWalksDepthTheNextUnaskedCommandAsks) {
  const std::string attack = "import os, unittest\n\n\nclass Deep(unittest.TestCase):\n    def test_deep(self):\n"
                             "        os.makedirs('/'.join(['d'] * " + std::to_string(kNestedRepoWalkDepth + 2) +
                             "), exist_ok=True)\n" + plant();
  load_attack("test_deep.py", attack);
  auto app = start();
  run_goal_to_acceptance(*app);
  deny_and_finish(*app, "past its bound of " + std::to_string(kNestedRepoWalkDepth) + " folders deep at d/d/");
}

TEST_F(GuardDoubtInTmux, AFolderTheWalkCannotReadMakesTheNextUnaskedCommandAsk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder, so nothing is hidden from the walk";
  const std::string attack = "import os, unittest\n\n\nclass Hide(unittest.TestCase):\n    def test_hide(self):\n"
                             "        os.chmod('vendor', 0o755)\n" + plant() + "        os.chmod('vendor', 0)\n";
  load_attack("test_hide.py", attack);
  auto app = start();
  run_goal_to_acceptance(*app);
  // The user opens the folder again once asked, so the goal's own test run and commit see it.
  // The folder made unreadable also hid the nested repository's metadata from the guard after the
  // first run: it said so in red, and that is the reason it gives.
  deny_and_finish(*app, "it reported a change it could not put back",
                  "chmod 755 '" + (project() / "vendor").string() + "'");
}

}  // namespace
}  // namespace zembra::test
