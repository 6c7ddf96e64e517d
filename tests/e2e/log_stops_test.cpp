// The real zembra binary in a tmux pane whose log stops part way through the run: its file reaches
// the size limit the program was started with (a write fails as it would on a full disk). The
// screen says so, once, instead of the log ending without a word; the program goes on with its
// work, and a goal run to its commit, under the limit as a user's shell sets it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kFileSizeLimit = 1 << 20;

TEST(LogStopsInTmux, AFailedLogWriteIsSaidOnTheScreen) {
  TempDir home;
  TempDir project;
  const fs::path logs = home.path() / "logs";
  fs::create_directories(logs);
  // A log a few bytes short of the limit: the first lines of the start go past it.
  {
    std::ofstream log(logs / "zembra.log", std::ios::binary);
    log << std::string(kFileSizeLimit - 16, '.') << '\n';
  }
  ::chmod((logs / "zembra.log").c_str(), 0600);
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"ZEMBRA_LOG_DIR", logs.string()},
                                                  {"ZEMBRA_README_URL", ""},
                                                  {"TERM", "xterm-256color"}};
  // Past the limit a write fails with EFBIG once SIGXFSZ, which would end the program, is ignored.
  const std::string start = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(kFileSizeLimit) + " '" +
                            zembra_binary().string() + "'";
  TmuxSession app({"sh", "-c", start}, project.path(), env, 250, 40);
  ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  const std::string said = "Zembra writes no more log in this run (writing '" + (logs / "zembra.log").string() +
                           "' failed: File too large).";
  EXPECT_TRUE(app.wait_for_text(said)) << app.last_screen();
  EXPECT_EQ(fs::file_size(logs / "zembra.log"), kFileSizeLimit);
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_EQ(app.exit_status(), 0);
}

// `ulimit -f 64` in the user's shell, and nothing ignores SIGXFSZ for Zembra: the log grows past
// the limit during the goal. The goal still ends in its commit, the screen says once that the log
// stopped, /quit ends the program with 0, and nothing dumped core in the project.
class LogStopsDuringAGoalInTmux : public GoalInTmux {};

TEST_F(LogStopsDuringAGoalInTmux, AShellsFileSizeLimitStopsTheLogNotTheGoal) {
  constexpr int kLimitKiB = 64;
  load_script(Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
  }));
  const fs::path logs = env_.at("ZEMBRA_LOG_DIR");
  // A goal logs a few KiB, the start less than two: a log 4 KiB short of the limit reaches it
  // during the goal.
  fs::create_directories(logs);
  write_text(logs / "zembra.log", std::string(kLimitKiB * 1024 - 4096 - 1, '.') + "\n");
  ::chmod((logs / "zembra.log").c_str(), 0600);
  // bash counts the limit in KiB. Core files are allowed where the hard limit lets them be, so that
  // a program the limit ended would leave one in the project, as it did for the user.
  const std::string start =
      "ulimit -c unlimited 2>/dev/null; ulimit -f " + std::to_string(kLimitKiB) + " && exec \"$0\" --no-index";
  // Tall enough that the whole goal stays on the screen.
  TmuxSession app({"bash", "-c", start, zembra_binary().string()}, project(), env_, 150, 200);
  ASSERT_TRUE(app.wait_for_text("successfully logged in as goal@example.com")) << app.last_screen();
  run_goal_to_acceptance(app);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", std::chrono::seconds(120)))
      << app.last_screen() << script_state().dump(2);
  ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  const std::string said = "Zembra writes no more log in this run (writing '" + (logs / "zembra.log").string() +
                           "' failed: File too large).";
  // The log is written behind the screen: the failed write may come a moment after the goal's end.
  EXPECT_TRUE(app.wait_for_text(said)) << app.last_screen();
  const std::string screen = app.capture();
  const std::size_t at = screen.find(said);
  EXPECT_NE(at, std::string::npos) << screen;
  if (at != std::string::npos) EXPECT_EQ(screen.find(said, at + 1), std::string::npos) << "said twice:\n" << screen;
  // Stopped during the goal, not before it: the log had not yet reached the limit at the start.
  EXPECT_GT(at, screen.find("Please enter your goal.")) << screen;
  EXPECT_NE(screen.find("Changes committed to branch 'main'."), std::string::npos) << screen;
  EXPECT_EQ(fs::file_size(logs / "zembra.log"), static_cast<std::uintmax_t>(kLimitKiB) * 1024);
  EXPECT_EQ(git({"show", "HEAD:app.py"}), kGoalAppGreet);
  app.type("/quit");
  app.send_keys({"Enter"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_EQ(app.exit_status(), 0) << app.last_screen();
  for (const auto& entry : fs::directory_iterator(project()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
}

}  // namespace
}  // namespace zembra::test
