// Checkpoints across instances and attempts, through the real zembra binary in tmux: a second
// instance started in the same project leaves a running goal's checkpoint alone; an instance killed
// mid-goal leaves its changes to be offered back at the next start, except those a commit made
// since changed, and R keeps (and the offer names) a goal file the user edited since; and a failed
// attempt that took an automatic checkpoint is undone completely.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class InterruptedGoalInTmux : public GoalInTmux {
 protected:
  // Waits until the project file holds `text`.
  bool wait_for_file(const std::string& name, const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (fs::exists(project() / name) && read_text(project() / name) == text) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The checkpoint folders in the project's store.
  std::vector<std::string> checkpoints() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(project() / ".zembra/checkpoints", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && it->path().extension() != ".tmp") ids.push_back(it->path().filename().string());
    return ids;
  }
};

// The coding turns: a half-written app.py and a stray file, then a turn that fails once `hold` lets
// it (a delay, or until the test releases it); no other candidate answers, so the goal fails once
// that turn has.
Json half_written_then_failing(Json hold) {
  hold["status"] = 500;
  return Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call("app.py", "half-written\n"),
                                               file_write_call("notes.txt", "stray\n")})}}),
      coding_turn({{"fault", std::move(hold)}}),
  });
}

TEST_F(InterruptedGoalInTmux, ASecondInstanceLeavesTheRunningGoalsCheckpointAlone) {
  // The first goal fails only after the second instance has started and been looked at: its failing
  // turn is held until then.
  load_script(half_written_then_failing({{"held", true}}));
  auto first = start();
  run_goal_to_acceptance(*first);
  ASSERT_TRUE(wait_for_file("app.py", "half-written\n")) << first->last_screen() << script_state().dump(2);
  const auto before = checkpoints();
  ASSERT_FALSE(before.empty());

  auto second = start();
  ASSERT_TRUE(second->wait_for_text("Enter a command")) << second->last_screen();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(second->capture().find("An interrupted goal"), std::string::npos) << second->capture();
  EXPECT_EQ(checkpoints(), before);

  // The first instance's goal fails: its revert still finds its checkpoint.
  standin_->control("POST", "/_standin/model-release", Json::object());
  ASSERT_TRUE(first->wait_for_text("Failed to complete goal: ", 90s)) << first->last_screen();
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppV0);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(InterruptedGoalInTmux, KeepingAKilledGoalsChangesHandsTheCommandPromptBack) {
  load_script(half_written_then_failing({{"delay_ms", 120000}}));
  auto first = start();
  run_goal_to_acceptance(*first);
  ASSERT_TRUE(wait_for_file("notes.txt", "stray\n")) << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(kill_program(*first));
  auto second = start_again();
  ASSERT_TRUE(second->wait_for_text("Press 'R' or 'K' to make your choice")) << second->last_screen();
  second->send_keys({"k"});
  ASSERT_TRUE(second->wait_for_text("Kept the interrupted goal's changes.")) << second->last_screen();
  ASSERT_TRUE(second->wait_for([](const std::string& screen) {
    return screen.find("Enter a command (/help for help)") != std::string::npos &&
           screen.find("Press 'R' or 'K' to make your choice") == std::string::npos;
  })) << second->last_screen();
  EXPECT_EQ(read_text(project() / "notes.txt"), "stray\n");
  // It takes commands.
  second->type("/goal");
  second->send_keys({"Enter"});
  EXPECT_TRUE(second->wait_for_text("Please enter your goal.")) << second->last_screen();
}

TEST_F(InterruptedGoalInTmux, AKilledGoalsChangesAreOfferedBackAtTheNextStart) {
  load_script(half_written_then_failing({{"delay_ms", 120000}}));
  auto first = start();
  run_goal_to_acceptance(*first);
  ASSERT_TRUE(wait_for_file("notes.txt", "stray\n")) << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(wait_for_file("app.py", "half-written\n"));
  ASSERT_TRUE(kill_program(*first));
  auto second = start_again();
  ASSERT_TRUE(second->wait_for_text("An interrupted goal left changes in: app.py, notes.txt; R to revert them, K to keep"))
      << second->last_screen();
  ASSERT_TRUE(second->wait_for_text("Press 'R' or 'K' to make your choice")) << second->last_screen();
  // Nothing is touched before the user answers.
  EXPECT_EQ(read_text(project() / "app.py"), "half-written\n");
  second->send_keys({"r"});
  ASSERT_TRUE(second->wait_for_text("Reverted the interrupted goal's changes.")) << second->last_screen();
  // The box takes commands again, and says so.
  ASSERT_TRUE(second->wait_for([](const std::string& screen) {
    return screen.find("Enter a command (/help for help)") != std::string::npos &&
           screen.find("Press 'R' or 'K' to make your choice") == std::string::npos;
  })) << second->last_screen();
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppV0);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_TRUE(checkpoints().empty());
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  // The next start has nothing to offer.
  second.reset();
  auto third = start();
  ASSERT_TRUE(third->wait_for_text("Enter a command")) << third->last_screen();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(third->capture().find("An interrupted goal"), std::string::npos) << third->capture();
}

// Killed mid-goal, the program leaves a patched app.py and a new notes.txt; before the next start the
// user edits app.py. The offer names app.py as what R keeps, and R leaves the user's edit while it
// takes the goal's new file away.
TEST_F(InterruptedGoalInTmux, RKeepsAGoalFileTheUserEditedSinceAndSaysSo) {
  load_script(Json::array({
      coding_turn({{"tool_calls",
                    Json::array({{{"name", "file_patch"},
                                  {"arguments",
                                   {{"filepath", "app.py"}, {"old_string", "return a + b"}, {"new_string", "return a - b"}}}},
                                 file_write_call("notes.txt", "stray\n")})}}),
      coding_turn({{"fault", {{"status", 500}, {"delay_ms", 120000}}}}),
  }));
  auto first = start();
  run_goal_to_acceptance(*first);
  const std::string patched = "def add(a, b):\n    return a - b\n";
  ASSERT_TRUE(wait_for_file("app.py", patched)) << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(wait_for_file("notes.txt", "stray\n")) << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(kill_program(*first));
  const std::string users = patched + "# the user's own line\n";
  write_text(project() / "app.py", users);

  auto second = start_again();
  // The line may wrap anywhere on the screen: compared without white space.
  auto squeezed = [](std::string text) {
    std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
    return text;
  };
  const std::string offer = squeezed(
      "An interrupted goal left changes in: app.py, notes.txt; changed since, so R keeps: app.py; R to revert them, K "
      "to keep");
  ASSERT_TRUE(second->wait_for([&](const std::string& screen) { return squeezed(screen).find(offer) != std::string::npos; },
                               60s))
      << second->last_screen();
  ASSERT_TRUE(second->wait_for_text("Press 'R' or 'K' to make your choice")) << second->last_screen();
  second->send_keys({"r"});
  // R's line names what it kept, and why.
  const std::string said =
      squeezed("Reverted the interrupted goal's changes to notes.txt; kept, as changed since the goal last changed them: "
               "app.py.");
  ASSERT_TRUE(second->wait_for([&](const std::string& screen) { return squeezed(screen).find(said) != std::string::npos; }))
      << second->last_screen();
  EXPECT_EQ(read_text(project() / "app.py"), users);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_TRUE(checkpoints().empty());
  EXPECT_EQ(git({"status", "--porcelain"}), " M app.py\n");
}

// Killed mid-goal, the program leaves the goal's changes; the user commits them, then edits one of
// the goal's files. That commit changed every path the goal left, so the next start offers nothing
// back and clears the checkpoint: neither the committed change nor the user's later edit is undone.
TEST_F(InterruptedGoalInTmux, AKilledGoalsChangesTheUserCommittedAreNotOfferedBack) {
  load_script(half_written_then_failing({{"delay_ms", 120000}}));
  auto first = start();
  run_goal_to_acceptance(*first);
  ASSERT_TRUE(wait_for_file("notes.txt", "stray\n")) << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(wait_for_file("app.py", "half-written\n"));
  ASSERT_TRUE(kill_program(*first));
  git({"add", "app.py", "notes.txt"});
  git({"commit", "-q", "-m", "The goal's changes, committed by the user"});
  ASSERT_EQ(git({"show", "HEAD:app.py"}), "half-written\n");
  write_text(project() / "app.py", "half-written\n# changed after the commit\n");
  ASSERT_FALSE(checkpoints().empty());

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_text("Enter a command", 60s)) << second->last_screen();
  // Cleared without a question: the store empties while nobody answers anything.
  ASSERT_TRUE(testkit::wait_until([&] { return checkpoints().empty(); })) << second->last_screen();
  EXPECT_EQ(second->capture().find("An interrupted goal"), std::string::npos) << second->capture();
  EXPECT_EQ(read_text(project() / "app.py"), "half-written\n# changed after the commit\n");
  EXPECT_EQ(read_text(project() / "notes.txt"), "stray\n");
  EXPECT_EQ(git({"show", "HEAD:app.py"}), "half-written\n");
  EXPECT_EQ(git({"status", "--porcelain"}), " M app.py\n");
}

// Killed mid-goal after the goal deleted a file git never tracked, the program leaves it in its
// checkpoint; the user then commits other work. No commit changed that file, so the next start
// still offers it, and R brings it back with the goal's other change undone.
TEST_F(InterruptedGoalInTmux, AnUntrackedFileTheGoalDeletedIsOfferedBackAfterAnotherCommit) {
  write_text(project() / "scratch.txt", "the user's notes\n");
  Json turns = goal_planning_turns();
  for (auto& turn : turns)
    if (turn["expect"]["body_contains"] == "SOLUTION_PLAN_INSTRUCTIONS")
      turn["final_reply"]["file_removes"] = Json::array({"scratch.txt"});
  turns.push_back(coding_turn({{"tool_calls", Json::array({file_write_call("app.py", "half-written\n"),
                                                           {{"name", "file_remove"},
                                                            {"arguments", {{"filepath", "scratch.txt"}}}}})}}));
  turns.push_back(coding_turn({{"fault", {{"status", 500}, {"delay_ms", 120000}}}}));
  standin_->control("POST", "/_standin/model-script", turns);
  auto first = start();
  run_goal_to_acceptance(*first);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_file("app.py", "half-written\n")) << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(testkit::wait_until([&] { return !fs::exists(project() / "scratch.txt"); }))
      << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(kill_program(*first));
  // The user's other work, committed before Zembra starts again.
  write_text(project() / "NOTES.md", "other work\n");
  git({"add", "NOTES.md"});
  git({"commit", "-q", "-m", "other work"});
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_text("An interrupted goal left changes in: app.py, scratch.txt; R to revert them, K to keep",
                                    60s))
      << second->last_screen();
  second->send_keys({"r"});
  ASSERT_TRUE(second->wait_for_text("Reverted the interrupted goal's changes.")) << second->last_screen();
  EXPECT_EQ(read_text(project() / "scratch.txt"), "the user's notes\n");
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppV0);
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
  EXPECT_EQ(git({"status", "--porcelain"}), "?? scratch.txt\n");
  EXPECT_TRUE(checkpoints().empty());
}

TEST_F(InterruptedGoalInTmux, AFailedAttemptIsUndoneThroughItsAutomaticCheckpoints) {
  // 150 lines cross the changed-lines threshold: the write takes an automatic checkpoint.
  std::string big;
  for (int i = 0; i < 150; ++i) big += "row " + std::to_string(i) + "\n";
  load_script(Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call("data.txt", big)})}}),
      coding_turn({{"tool_calls", Json::array({file_write_call("app.py", "junk\n")})}}),
      coding_turn({{"fault", {{"status", 500}}}}),
      {{"relay", "generic_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      {{"relay", "generic_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}},
       {"final_reply", app_deltas_reply("Added greet(name).")}},
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_FALSE(fs::exists(project() / "data.txt"));
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "app.py\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace zembra::test
