// SIGIO, which the kernel sends to a file's lease holder and to a descriptor's owner (any process of
// the user's may make us one with F_SETOWN on a descriptor we share), ends a process by default.
// Zembra asks for it nowhere: sent to a running zembra at its ready prompt, in a project that is a
// repository and in one that is not (where no git or other program has been started yet), it
// leaves it running and answering.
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

class StraySignalInTmux : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<TmuxSession> start() {
    if (GetParam())
      EXPECT_EQ(run_command({"git", "-C", project_.path().string(), "init", "-q", "-b", "main"}).status, 0);
    return std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string()}, project_.path(),
                                         std::map<std::string, std::string>{
                                             {"HOME", home_.path().string()},
                                             {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                             {"ZEMBRA_README_URL", ""},
                                             {"TERM", "xterm-256color"}},
                                         100, 30);
  }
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
};

TEST_P(StraySignalInTmux, SigioLeavesZembraRunning) {
  auto app = start();
  const pid_t program = program_pid(*app);
  ASSERT_GT(program, 0);
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(program, SIGIO), 0);
  app->type("still here");
  ASSERT_TRUE(app->wait_for_text("still here")) << app->last_screen();
  EXPECT_EQ(::kill(program, 0), 0) << "zembra ended";
  EXPECT_EQ(program_pid(*app), program);
}

INSTANTIATE_TEST_SUITE_P(Projects, StraySignalInTmux, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Repository" : "PlainFolder");
                         });

}  // namespace
}  // namespace zembra::test
