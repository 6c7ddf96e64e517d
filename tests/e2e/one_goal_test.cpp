// One goal end to end: the real zembra binary in tmux, signed in at the stand-in backend whose
// relays answer from a scripted model, on a small python3 project in a temporary git repository.
// The runs: the happy road to a commit, a failing test repaired before the commit, a relay failure
// that fails over with the failed attempt's file changes reverted, and Ctrl+R in the middle of
// coding (a file the user saved after the goal's last change to it stays the user's, named).
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class OneGoalInTmux : public GoalInTmux {
 protected:
  // The coding stage's requests the scripted model has received so far.
  int coding_requests() {
    int coding = 0;
    for (const auto& body : relay_bodies("openai_relay"))
      if (body.dump().find("CODE_WRITER_INSTRUCTIONS") != std::string::npos) ++coding;
    return coding;
  }
};

const std::string kCommitMessage =
    "Add greet(name) to app.py\n\nModified files:\n  - app.py\n    Added greet(name).\n";

TEST_F(OneGoalInTmux, HappyRoadEndsInACommit) {
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", app_deltas_reply("Added greet(name).")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 90s)) << app->last_screen() << script_state().dump(2);
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  const std::string screen = app->capture();
  EXPECT_NE(screen.find("Changes committed to branch 'main'."), std::string::npos) << screen;
  EXPECT_NE(screen.find("PS: You saved ~2h0m of developer time, saving you ~$100 [$50/h]"), std::string::npos)
      << screen;
  EXPECT_EQ(rstrip_lines(git({"log", "-1", "--format=%B"})), rstrip_lines(kCommitMessage));
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "app.py\n");
  EXPECT_EQ(read_text(project_.path() / "app.py"), kGoalAppGreet);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(OneGoalInTmux, AFailingTestIsRepairedBeforeTheCommit) {
  const std::string broken = kGoalAppGreet + "\n\ndef shout(name):\n    return name\n";
  write_text(project_.path() / "test_app.py",
        kGoalTest + "\n    def test_greet(self):\n        self.assertEqual(app.greet(\"Ann\"), \"Hello, Ann!\")\n");
  git({"commit", "-qam", "test for greet"});
  const std::string wrong = "def add(a, b):\n    return a + b\n\n\ndef greet(name):\n    return \"Hi\"\n";
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", wrong)})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", app_deltas_reply("Added greet(name).")}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "Extract the list of failing test files"}}},
       {"final_reply", {{"test_files", Json::array({{{"filepath", "test_app.py"}, {"why_failed", "- greet returns Hi"}}})}}}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "TEST_REPAIR_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "TEST_REPAIR_INSTRUCTIONS"}}},
       {"text", "python3 -m unittest -q test_app"}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(read_text(project_.path() / "app.py"), kGoalAppGreet);
  EXPECT_EQ(rstrip_lines(git({"log", "-1", "--format=%B"})), rstrip_lines(kCommitMessage));
  EXPECT_EQ(git({"show", "HEAD:app.py"}), kGoalAppGreet);
  EXPECT_EQ(run_command({"python3", "-m", "unittest", "discover", "-q", "-s", project_.path().string(), "-t", project_.path().string()}).status, 0);
  (void)broken;
}

TEST_F(OneGoalInTmux, ARelayFailureFailsOverAndRevertsTheFailedAttempt) {
  load_script(Json::array({
      // The first candidate writes junk, then its relay fails.
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", "junk from the failed attempt\n"),
                                   file_write_call("notes.txt", "stray\n")})}},
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"fault", {{"status", 500}}}},
      // The next candidate (the OpenRouter twin) does the work.
      {{"relay", "generic_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      {{"relay", "generic_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", app_deltas_reply("Added greet(name).")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(read_text(project_.path() / "app.py"), kGoalAppGreet);
  EXPECT_FALSE(fs::exists(project_.path() / "notes.txt"));
  EXPECT_EQ(rstrip_lines(git({"log", "-1", "--format=%B"})), rstrip_lines(kCommitMessage));
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(OneGoalInTmux, CtrlRWhileCodingCancelsAndPutsTheFilesBack) {
  write_text(project_.path() / "notes.md", "the user's own uncommitted note\n");
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", "half-way\n")})}},
      // The model then takes its time: long enough for the reset.
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"fault", {{"delay_ms", 120000}}}, {"final_reply", app_deltas_reply("never")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  // Wait until the half-way write has happened and the second request is pending.
  ASSERT_TRUE(testkit::wait_until([&] { return read_text(project_.path() / "app.py") == "half-way\n"; }))
      << app->last_screen() << script_state().dump(2);
  ASSERT_TRUE(testkit::wait_until([&] { return coding_requests() >= 2; }))
      << app->last_screen() << script_state().dump(2);
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  const std::string screen = app->capture();
  EXPECT_EQ(screen.find("Failed to complete goal"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Task completed"), std::string::npos) << screen;
  EXPECT_EQ(read_text(project_.path() / "app.py"), kGoalAppV0);
  EXPECT_EQ(read_text(project_.path() / "notes.md"), "the user's own uncommitted note\n");
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  // The prompt is in command mode again: a command runs.
  app->type("/clear");
  app->send_keys({"Enter"});
  app->type("/goal");
  app->send_keys({"Enter"});
  EXPECT_TRUE(app->wait_for_text("Please enter your goal.")) << app->last_screen();
}

// The user saves, in an editor beside the terminal, a file the goal has just written; Ctrl+R then
// puts back what the goal changed and nothing the user saved since: the save stays, and the screen
// names it.
TEST_F(OneGoalInTmux, CtrlRWhileCodingKeepsWhatTheUserSavedAfterTheGoalsLastChange) {
  write_text(project_.path() / "notes.md", "the user's own uncommitted note\n");
  load_script(Json::array({
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", "half-way\n"),
                                   file_write_call("notes.md", "the goal's notes\n")})}},
      // The model then takes its time: long enough for the save and the reset.
      {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"fault", {{"delay_ms", 120000}}}, {"final_reply", app_deltas_reply("never")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(testkit::wait_until([&] {
    return read_text(project_.path() / "app.py") == "half-way\n" &&
           read_text(project_.path() / "notes.md") == "the goal's notes\n";
  })) << app->last_screen() << script_state().dump(2);
  ASSERT_TRUE(testkit::wait_until([&] { return coding_requests() >= 2; }))
      << app->last_screen() << script_state().dump(2);
  write_text(project_.path() / "notes.md", "the user's save after the goal's write\n");
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  // The log names what the revert kept; the screen says nothing more than the reset.
  EXPECT_TRUE(testkit::wait_until([&] {
    return read_text(home_.path() / "logs" / "zembra.log")
               .find("Kept, as changed since the goal last changed them: notes.md.") != std::string::npos;
  })) << read_text(home_.path() / "logs" / "zembra.log");
  EXPECT_EQ(app->last_screen().find("Kept, as changed"), std::string::npos) << app->last_screen();
  EXPECT_EQ(read_text(project_.path() / "app.py"), kGoalAppV0);
  EXPECT_EQ(read_text(project_.path() / "notes.md"), "the user's save after the goal's write\n");
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
}

}  // namespace
}  // namespace zembra::test
