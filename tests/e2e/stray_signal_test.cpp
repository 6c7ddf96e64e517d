// SIGIO, which the kernel sends to a file's lease holder and to a descriptor's owner (any process of
// the user's may make us one with F_SETOWN on a descriptor we share), ends a process by default.
// Zembra asks for it nowhere: sent to a running zembra at its ready prompt, it leaves it running and
// answering. Once before any program has been started (none can be found: even a plain folder is
// asked of git at the start), so the disposition seen is the one zembra set itself, not one that a
// child's start set on the way; and once in a repository, after git has run.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

// Whether the program starts any other program: a repository and the usual PATH, or a PATH on which
// nothing can be found.
enum class Programs { None, AfterGit };

class StraySignalInTmux : public ::testing::TestWithParam<Programs> {
 protected:
  std::unique_ptr<TmuxSession> start() {
    std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                           {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                           {"ZEMBRA_README_URL", ""},
                                           {"TERM", "xterm-256color"}};
    if (GetParam() == Programs::AfterGit)
      EXPECT_EQ(run_command({"git", "-C", project_.path().string(), "init", "-q", "-b", "main"}).status, 0);
    else
      env["PATH"] = empty_bin_.path().string();
    return std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string()}, project_.path(), env,
                                         100, 30);
  }
  // The signals the process ignores (SigIgn of its status), bit n-1 for signal n.
  static unsigned long long ignored_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
    ADD_FAILURE() << "no SigIgn line for " << pid;
    return 0;
  }
  static bool ignores(unsigned long long set, int sig) { return (set >> (sig - 1)) & 1ULL; }
  // The zembra process in the session's pane (the pane's shell waits for it), once there is one.
  static pid_t program_pid(const TmuxSession& app) {
    pid_t pid = 0;
    testkit::wait_until([&] {
      const auto panes = app.tmux({"list-panes", "-a", "-F", "#{pane_pid}"});
      const std::string shell = panes.output.substr(0, panes.output.find('\n'));
      std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
      children >> pid;
      return pid > 0;
    });
    return pid;
  }
  TempDir home_;
  TempDir project_;
  TempDir empty_bin_;
};

TEST_P(StraySignalInTmux, SigioLeavesZembraRunning) {
  auto app = start();
  const pid_t program = program_pid(*app);
  ASSERT_GT(program, 0);
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  if (GetParam() == Programs::None) {
    // Every start of a program ignores SIGPIPE on the way (its writes to a child that has gone must
    // not end us), and SIGIO with it: SIGPIPE still at its default means none has started, so the
    // SIGIO ignored is zembra's own doing.
    const unsigned long long before = ignored_signals(program);
    ASSERT_FALSE(ignores(before, SIGPIPE)) << "a program has been started already";
    EXPECT_TRUE(ignores(before, SIGIO));
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(program, SIGIO), 0);
  app->type("still here");
  ASSERT_TRUE(app->wait_for_text("still here")) << app->last_screen();
  EXPECT_EQ(::kill(program, 0), 0) << "zembra ended";
  EXPECT_EQ(program_pid(*app), program);
  // Still no program started: the signals reached a zembra that had started none.
  if (GetParam() == Programs::None) EXPECT_FALSE(ignores(ignored_signals(program), SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(Projects, StraySignalInTmux, ::testing::Values(Programs::None, Programs::AfterGit),
                         [](const ::testing::TestParamInfo<Programs>& info) {
                           return std::string(info.param == Programs::None ? "NoProgramStartedYet" : "RepositoryAfterGit");
                         });

}  // namespace
}  // namespace zembra::test
