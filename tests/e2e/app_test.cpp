// The real zembra binary in a tmux pane: start-up screen, editing, scrolling, reset and quit.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

class ZembraInTmux : public ::testing::Test {
 protected:
  // A fresh HOME and project folder for every test; logs go under HOME.
  std::unique_ptr<TmuxSession> start(int cols = 100, int rows = 30) {
    return std::make_unique<TmuxSession>(
        std::vector<std::string>{zembra_binary().string()}, project_.path(),
        std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                           {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                           {"ZEMBRA_README_URL", ""},
                                           {"TERM", "xterm-256color"}},
        cols, rows);
  }
  TempDir home_;
  TempDir project_;
};

TEST_F(ZembraInTmux, ShowsTheWelcomeTextAndTheReadyPrompt) {
  auto app = start(120, 50);
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    return contains(s, "Suggested workflows:") && contains(s, "Enter a command");
  })) << app->last_screen();
  const std::string& screen = app->last_screen();
  EXPECT_TRUE(contains(screen, "Working directory: " + project_.path().string())) << screen;
  EXPECT_TRUE(contains(screen, "Enter /help for instructions.")) << screen;
  // The settings file is written at every start (just after the first frame), defaults filled in.
  EXPECT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(home_.path() / ".zembra.json"); }));
}

TEST_F(ZembraInTmux, TypingPastingAndResizing) {
  auto app = start(100, 30);
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();

  app->type("hello there");
  ASSERT_TRUE(app->wait_for_text("hello there")) << app->last_screen();
  app->send_keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  ASSERT_TRUE(app->wait_for([](const std::string& s) { return contains(s, "hello") && !contains(s, "there"); }))
      << app->last_screen();

  // Enter on text that is not a command starts a new line; the cursor moves between lines.
  for (int i = 0; i < 8; ++i) app->send_keys({"BSpace"});
  app->type("first line");
  app->send_keys({"Enter"});
  app->type("second line");
  app->send_keys({"Up", "End"});
  app->type(" edited");
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    auto first = s.find("first line edited"), second = s.find("second line");
    return first != std::string::npos && second != std::string::npos && first < second &&
           s.find('\n', first) < second;
  })) << app->last_screen();
  for (int i = 0; i < 40; ++i) app->send_keys({"BSpace"});
  ASSERT_TRUE(app->wait_for([](const std::string& s) { return !contains(s, "first line"); })) << app->last_screen();

  // A paste of several lines lands in the box as it is, lines and all.
  app->paste("alpha line\nbeta line\ngamma line");
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    auto a = s.find("alpha line"), b = s.find("beta line"), g = s.find("gamma line");
    return a != std::string::npos && b != std::string::npos && g != std::string::npos && a < b && b < g;
  })) << app->last_screen();

  // After a resize the box is still at the foot of the new screen.
  app->resize(80, 40);
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    int lines = 0;
    std::size_t gamma_line = 0, pos = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n') ++lines;
      if (s.compare(i, 10, "gamma line") == 0) gamma_line = lines, pos = i;
    }
    return pos != 0 && gamma_line >= 35;
  })) << app->last_screen();
}

TEST_F(ZembraInTmux, PageKeysScrollTheOutputBack) {
  auto app = start(80, 16);  // the welcome text is taller than this screen
  ASSERT_TRUE(app->wait_for_text("Suggested workflows:")) << app->last_screen();
  EXPECT_FALSE(contains(app->last_screen(), "Welcome to Zembra!"));

  for (int i = 0; i < 6; ++i) app->send_keys({"PageUp"});
  ASSERT_TRUE(app->wait_for_text("Welcome to Zembra!")) << app->last_screen();

  for (int i = 0; i < 6; ++i) app->send_keys({"PageDown"});
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    return contains(s, "Suggested workflows:") && !contains(s, "Welcome to Zembra!");
  })) << app->last_screen();
}

TEST_F(ZembraInTmux, CtrlRPrintsTheResetNotice) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  // The prompt still takes input afterwards.
  app->type("still here");
  ASSERT_TRUE(app->wait_for_text("still here")) << app->last_screen();
}

TEST_F(ZembraInTmux, CtrlQLeavesAndRestoresTheTerminal) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  app->send_keys({"C-q"});
  // The shut-down has one 5 s deadline; the generous wait only guards against a hang.
  ASSERT_TRUE(app->wait_for_exit());
  EXPECT_EQ(app->exit_status(), 0);
  EXPECT_FALSE(contains(app->capture(), "Welcome to Zembra!")) << "the alternate screen was left up";
}

TEST(ZembraCommandLine, VersionAndHelpWorkWithoutATerminal) {
  auto version = run_command({zembra_binary().string(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.output.find(ZEMBRA_VERSION), std::string::npos) << version.output;
  auto help = run_command({zembra_binary().string(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--goal"), std::string::npos) << help.output;
}

}  // namespace
}  // namespace zembra::test
