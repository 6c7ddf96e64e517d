// Zembra killed with SIGKILL (as the out-of-memory killer would) while the goal's `git commit` runs,
// slowed down by the repository's own clean filter, then started again at once: git dies with it,
// so no commit lands after the kill, the lock it held is gone at the next start, and the offer to
// revert the interrupted goal acts on a settled repository. HEAD's own tests pass.
#include <signal.h>

#include <chrono>
#include <filesystem>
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

const std::string kGreetTest =
    "import unittest\n\nimport app\n\n\nclass GreetTest(unittest.TestCase):\n    def test_greet(self):\n"
    "        self.assertEqual(app.greet(\"Ann\"), \"Hello, Ann!\")\n";

class KilledDuringCommitInTmux : public GoalInTmux {};

TEST_F(KilledDuringCommitInTmux, NoCommitLandsAfterTheKillAndTheOfferActsOnASettledRepository) {
  // The filter sleeps while git commit stages app.py: the test file would be committed alone were
  // git's staging of app.py cut short, and the whole commit would land after the kill were git to
  // live on.
  constexpr int kFilterSeconds = 10;
  slow_commit_filter(kFilterSeconds);
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));
  load_script(Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet),
                                                                    file_write_call("test_greet.py", kGreetTest)})}}),
                           coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}})}));
  auto app = start();
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  const pid_t git_pid = wait_for_slow_commit();
  ASSERT_GT(git_pid, 0) << app->last_screen();
  const pid_t program = program_pid(*app);
  ASSERT_GT(program, 0);
  // Once Zembra has noted the index's lock its git made (a few milliseconds after git started):
  // a kill before that leaves the lock, not known as Zembra's, for the user to judge.
  const fs::path records = home_.path() / ".local/state/zembra/git-locks";
  ASSERT_TRUE(testkit::wait_until([&] {
    std::error_code ec;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec))
      if (read_text(it->path()).find("\"index.lock\"") != std::string::npos) return true;
    return false;
  })) << "the lock git holds was never recorded";
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  // A killed program leaves its screen as it was: the process itself is what ends.
  ASSERT_TRUE(testkit::wait_until([&] { return ::kill(program, 0) != 0; })) << "the program outlived SIGKILL";

  // Started again at once: the offer comes, and R reverts the goal's changes.
  auto next = start();
  ASSERT_TRUE(next->wait_for_text("Press 'R' or 'K' to make your choice", 60s)) << next->last_screen();
  EXPECT_FALSE(testkit::process_group_alive(git_pid)) << "git outlived the Zembra that started it";
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  next->send_keys({"r"});
  ASSERT_TRUE(next->wait_for_text("Reverted the interrupted goal's changes.")) << next->last_screen();

  // Past the time the filter would have slept: nothing was committed after the kill.
  std::this_thread::sleep_until(killed + std::chrono::seconds(kFilterSeconds + 3));
  EXPECT_FALSE(testkit::process_group_alive(git_pid));
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppV0);
  EXPECT_FALSE(fs::exists(project() / "test_greet.py"));
  // The index the killed commit had staged is the user's again: nothing of the goal stays staged.
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  // HEAD's own tests pass, in a copy of HEAD alone.
  TempDir copy;
  const auto tests = run_command({"sh", "-c",
                                  "git -C '" + project().string() + "' archive HEAD | tar -x -C '" +
                                      copy.path().string() + "' && cd '" + copy.path().string() +
                                      "' && python3 -m unittest -q 2>&1"});
  EXPECT_EQ(tests.status, 0) << tests.output;
}

}  // namespace
}  // namespace zembra::test
