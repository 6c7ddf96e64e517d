// The reset key pressed while the goal's `git commit` runs, slowed down by the repository's own
// clean filter: the commit is shown ending (made, or stopped once it has run too long) before the
// reset says so, no git of Zembra's is left running, no lock of it is left in the repository, and
// the next goal commits cleanly.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kResetLine = "Zembra has been reset, enter a command to continue.";
const std::string kCommittedLine = "Changes committed to branch 'main'.";
// app.py as the second goal wants it (built on first use: kGoalAppGreet lives in another file).
std::string again_app() { return kGoalAppGreet + "\n\ndef bye(name):\n    return f\"Bye, {name}!\"\n"; }

class ResetDuringCommitInTmux : public GoalInTmux {
 protected:
  // The position of `line` on the screen, or npos.
  static std::size_t at(const std::string& screen, const std::string& line) { return screen.find(line); }

  // A second goal in the same program, changing app.py again; it must end in its own commit.
  void next_goal_commits(TmuxSession& app, const std::string& head_before) {
    load_script(Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", again_app())})}}),
                             coding_turn({{"final_reply", app_deltas_reply("Added bye(name).")}})}));
    run_goal_to_acceptance(app);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", 120s)) << app.last_screen() << script_state().dump(2);
    // What the second goal printed from its proposal on.
    std::string screen = app.capture();
    screen = screen.substr(std::min(screen.rfind("Do you accept the proposal?"), screen.size()));
    EXPECT_NE(at(screen, kCommittedLine), std::string::npos) << screen;
    EXPECT_EQ(at(screen, "not committed"), std::string::npos) << screen;
    EXPECT_EQ(at(screen, "index.lock"), std::string::npos) << screen;
    EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD~1"})), head_before);
    EXPECT_EQ(git({"show", "HEAD:app.py"}), again_app());
    EXPECT_EQ(git({"status", "--porcelain"}), "");
  }
};

Json greet_coding_turns() {
  return Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
                      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}})});
}

TEST_F(ResetDuringCommitInTmux, TheCommitEndsAndIsShownBeforeTheReset) {
  // Long enough for the reset key to reach the program while git runs on a loaded machine; well
  // within the time a reset waits for a commit.
  slow_commit_filter(10);
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));
  load_script(greet_coding_turns());
  auto app = start();
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  const pid_t git_pid = wait_for_slow_commit();
  ASSERT_GT(git_pid, 0) << app->last_screen();
  app->send_keys({"C-r"});

  ASSERT_TRUE(app->wait_for_text(kResetLine, 60s)) << app->last_screen();
  const std::string screen = app->capture();
  ASSERT_NE(at(screen, kCommittedLine), std::string::npos) << screen;
  EXPECT_LT(at(screen, kCommittedLine), at(screen, kResetLine)) << screen;
  EXPECT_EQ(at(screen, "Task completed"), std::string::npos) << screen;
  // The commit is made, and nothing of it runs on or stays behind.
  EXPECT_FALSE(testkit::process_group_alive(git_pid));
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD~1"})), head);
  EXPECT_EQ(git({"show", "HEAD:app.py"}), kGoalAppGreet);
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  next_goal_commits(*app, rstrip_lines(git({"rev-parse", "HEAD"})));
}

// A commit still running 30 s after the reset is stopped: its failure is shown before the reset,
// the repository is as before the commit (nothing staged, no lock), and the next goal commits.
TEST_F(ResetDuringCommitInTmux, ACommitStillRunningAfterThirtySecondsIsStopped) {
  slow_commit_filter(600);
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));
  load_script(greet_coding_turns());
  auto app = start();
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  const pid_t git_pid = wait_for_slow_commit();
  ASSERT_GT(git_pid, 0) << app->last_screen();
  const auto pressed = std::chrono::steady_clock::now();
  app->send_keys({"C-r"});

  // Stopped after its 30 s, long before the commit's own end (ten minutes): the upper bound leaves a
  // loaded machine room without letting a wait for the whole commit pass.
  ASSERT_TRUE(app->wait_for_text(kResetLine, 150s)) << app->last_screen();
  const auto waited = std::chrono::steady_clock::now() - pressed;
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 150s);
  const std::string screen = app->capture();
  const std::size_t failed = at(screen, "An error occurred while committing: git was stopped");
  ASSERT_NE(failed, std::string::npos) << screen;
  EXPECT_LT(failed, at(screen, "Your changes have been applied but not committed."));
  EXPECT_LT(at(screen, "Your changes have been applied but not committed."), at(screen, kResetLine)) << screen;
  EXPECT_FALSE(testkit::process_group_alive(git_pid));
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);

  next_goal_commits(*app, head);
}

}  // namespace
}  // namespace zembra::test
