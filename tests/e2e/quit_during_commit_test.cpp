// Ctrl+Q, SIGTERM and SIGHUP while the goal's `git commit` runs, slowed down by the repository's
// own clean filter: the program ends promptly, its git is stopped before it ends (no git of it left
// running, no lock of it left in the repository, no commit landing afterwards), the screen says
// git was stopped and the changes were not committed, and the next start agrees (nothing to offer:
// the goal ended).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// How the program is asked to end: a key, or a signal sent to it.
struct Ending {
  const char* name;
  const char* key;  // tmux key name, or null
  int signal;
};
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class QuitDuringCommitInTmux : public GoalInTmux, public ::testing::WithParamInterface<Ending> {};

TEST_P(QuitDuringCommitInTmux, StopsTheCommitAndLeavesNothingRunning) {
  // Far longer than the program may take to end: a commit that were waited for would show.
  slow_commit_filter(120);
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));
  load_script(Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
                           coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}})}));
  auto app = start();
  // The program's last frame stays on the pane after it has gone: what it said last can be read.
  app->tmux({"set-option", "-w", "-t", "app", "alternate-screen", "off"});
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  const pid_t git_pid = wait_for_slow_commit();
  ASSERT_GT(git_pid, 0) << app->last_screen();
  const pid_t program = program_pid(*app);
  ASSERT_GT(program, 0);

  const auto asked = std::chrono::steady_clock::now();
  if (GetParam().key != nullptr)
    app->send_keys({GetParam().key});
  else
    ASSERT_EQ(::kill(program, GetParam().signal), 0);
  // At once, not after the commit's 120 s, nor after the 30 s a reset would wait for it: an exit
  // sooner than that wait, however slowly a loaded machine got there, cannot have waited.
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);

  // Nothing of the commit runs on (its group, killed, may take a moment to go on a loaded machine;
  // left alone it would sleep on for minutes), no lock stays, and nothing was committed or left
  // staged.
  EXPECT_TRUE(testkit::wait_until([&] { return !testkit::process_group_alive(git_pid); }));
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
  // The screen said so, and never that the changes were committed.
  const std::string screen = app->capture();
  EXPECT_EQ(screen.find("Changes committed"), std::string::npos) << screen;
  // Stopped by the ending at once: the reason says so, not that git ran out of time.
  EXPECT_NE(screen.find("An error occurred while committing: git was stopped"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Your changes have been applied but not committed."), std::string::npos) << screen;

  // The next start agrees: the goal ended, its changes stay in the work tree, nothing is offered.
  app.reset();
  auto next = start();
  ASSERT_TRUE(next->wait_for_text("Enter a command")) << next->last_screen();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(next->capture().find("An interrupted goal"), std::string::npos) << next->capture();
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
}

INSTANTIATE_TEST_SUITE_P(Endings, QuitDuringCommitInTmux,
                         ::testing::Values(Ending{"ctrl_q", "C-q", 0}, Ending{"sigterm", nullptr, SIGTERM},
                                           Ending{"sighup", nullptr, SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembra::test
