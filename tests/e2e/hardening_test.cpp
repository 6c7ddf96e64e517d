// The real zembra binary in a tmux pane against hostile settings files, Ctrl+C, job control and
// ending signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

// The first process named `name` among the descendants of `root`, or 0.
pid_t find_descendant(pid_t root, const std::string& name) {
  std::ifstream children("/proc/" + std::to_string(root) + "/task/" + std::to_string(root) + "/children");
  pid_t child = 0;
  while (children >> child) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c == name) return child;
    if (pid_t deeper = find_descendant(child, name)) return deeper;
  }
  return 0;
}

class HardenedZembraInTmux : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
            {"ZEMBRA_README_URL", ""},
            {"TERM", "xterm-256color"}};
  }
  std::unique_ptr<TmuxSession> start(int rows = 30) {
    return std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string()}, project_.path(), env(),
                                         100, rows);
  }
  // The pid of the zembra process running in the session's pane.
  pid_t zembra_pid(const TmuxSession& session) const {
    pid_t pid = 0;
    testkit::wait_until([&] {
      auto panes = session.tmux({"display-message", "-p", "-t", "app", "#{pane_pid}"});
      if (pid_t shell = static_cast<pid_t>(std::atoi(panes.output.c_str())); shell > 0) pid = find_descendant(shell, "zembra");
      return pid != 0;
    });
    return pid;
  }

  TempDir home_;
  TempDir project_;
};

TEST_F(HardenedZembraInTmux, FifosAtTheSettingsFilesDoNotHangTheStart) {
  for (const auto& path : {home_.path() / ".zembra.json", project_.path() / ".zembrarc",
                           project_.path() / ".zembraignore", project_.path() / ".gitignore"}) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  auto app = start(60);
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_TRUE(app->wait_for_text("Error reading")) << app->last_screen();
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
  EXPECT_EQ(app->exit_status(), 0);
  // Nothing was written over them.
  EXPECT_TRUE(std::filesystem::is_fifo(home_.path() / ".zembra.json"));
  EXPECT_TRUE(std::filesystem::is_fifo(project_.path() / ".zembrarc"));
}

TEST_F(HardenedZembraInTmux, CtrlCSaysThatCtrlQQuits) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  app->send_keys({"C-c"});
  ASSERT_TRUE(app->wait_for_text("Press Ctrl+Q to quit.")) << app->last_screen();
  EXPECT_TRUE(app->program_running());
  app->type("still typing");
  ASSERT_TRUE(app->wait_for_text("still typing")) << app->last_screen();
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
}

TEST_F(HardenedZembraInTmux, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
  // An interactive shell with job control, as a user has it: the program runs as its job.
  auto shell_env = env();
  shell_env["PS1"] = "shell> ";
  // No history written into the temporary home as the shell ends, which could race its removal.
  shell_env["HISTFILE"] = "";
  auto shell = std::make_unique<TmuxSession>(std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"},
                                             project_.path(), shell_env);
  ASSERT_TRUE(shell->wait_for_text("shell>")) << shell->last_screen();
  shell->type("'" + zembra_binary().string() + "'");
  shell->send_keys({"Enter"});
  ASSERT_TRUE(shell->wait_for_text("Enter a command")) << shell->last_screen();
  pid_t pid = zembra_pid(*shell);
  ASSERT_GT(pid, 0);

  // A stop request from outside: the shell's own screen and modes come back.
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(shell->wait_for_text("Stopped")) << shell->last_screen();
  EXPECT_FALSE(contains(shell->last_screen(), "Suggested workflows:")) << "the full screen stayed up";
  shell->type("echo typed-in-the-shell");
  shell->send_keys({"Enter"});
  ASSERT_TRUE(shell->wait_for_text("\ntyped-in-the-shell")) << shell->last_screen();

  // fg: our modes and the whole picture come back, and Ctrl+Q (an XON in cooked mode) quits.
  shell->type("fg");
  shell->send_keys({"Enter"});
  ASSERT_TRUE(shell->wait_for_text("Suggested workflows:")) << shell->last_screen();
  shell->type("back again");
  ASSERT_TRUE(shell->wait_for_text("back again")) << shell->last_screen();
  shell->send_keys({"C-q"});
  ASSERT_TRUE(shell->wait_for([](const std::string& s) { return !contains(s, "Suggested workflows:"); }))
      << shell->last_screen();
  EXPECT_TRUE(testkit::wait_until([&] { return ::kill(pid, 0) != 0; })) << "zembra still runs";
}

TEST_F(HardenedZembraInTmux, EndingSignalsRestoreTheTerminalAndSetTheStatus) {
  struct Case {
    int sig;
    int status;
  } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGQUIT, 128 + SIGQUIT}, {SIGUSR1, 128 + SIGUSR1}};
  for (const auto& c : cases) {
    auto app = start();
    ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
    pid_t pid = zembra_pid(*app);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    ASSERT_TRUE(app->wait_for_exit()) << c.sig << "\n" << app->last_screen();
    EXPECT_EQ(app->exit_status(), c.status) << c.sig;
    EXPECT_FALSE(contains(app->capture(), "Suggested workflows:")) << c.sig << ": the full screen stayed up";
  }
}

}  // namespace
}  // namespace zembra::test
