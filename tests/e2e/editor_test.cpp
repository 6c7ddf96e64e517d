// The input box of the real zembra binary in a tmux pane: Tab completion, submission and history.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

class EditorInTmux : public ::testing::Test {
 protected:
  std::unique_ptr<TmuxSession> start() {
    return std::make_unique<TmuxSession>(
        std::vector<std::string>{zembra_binary().string()}, project_.path(),
        std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                           {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                           {"ZEMBRA_README_URL", ""},
                                           {"ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:1"},
                                           {"TERM", "xterm-256color"}},
        100, 30);
  }
  TempDir home_;
  TempDir project_;
};

TEST_F(EditorInTmux, TabCompletesASlashCommandThatEnterThenRunsAndUpRecalls) {
  auto app = start();
  // The placeholder shows only while the box is empty and ready.
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();

  app->type("/he");
  ASSERT_TRUE(app->wait_for_text("/he")) << app->last_screen();
  app->send_keys({"Tab"});
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    return contains(s, "/help") && !contains(s, "/he\n") && !contains(s, "Enter a command");
  })) << app->last_screen();

  app->send_keys({"Enter"});
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();

  // The command went into the history: Up brings it back into the box.
  app->send_keys({"Up"});
  ASSERT_TRUE(app->wait_for([](const std::string& s) { return !contains(s, "Enter a command"); }))
      << app->last_screen();
  EXPECT_TRUE(contains(app->last_screen(), "/help")) << app->last_screen();
}

TEST_F(EditorInTmux, AnUnknownCommandIsRefusedOnTheSubmitKeyAndKeptInTheBox) {
  auto app = start();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  app->type("/nosuch");
  ASSERT_TRUE(app->wait_for_text("/nosuch")) << app->last_screen();
  app->send_keys({"C-s"});
  ASSERT_TRUE(app->wait_for_text("Command not recognised. Type '/help' for a list of commands."))
      << app->last_screen();
  EXPECT_TRUE(contains(app->last_screen(), "/nosuch")) << app->last_screen();
}

}  // namespace
}  // namespace zembra::test
