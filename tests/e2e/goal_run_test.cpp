// The command-line goal run as a script sees it: the real zembra binary in tmux with
// `--goal FILE --exit`, its report on standard error after the screen is restored, and its exit
// status.
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/fernet.hpp"
#include "support/app_tmux.hpp"
#include "support/standin_server.hpp"

namespace zembra::test {
namespace {

using Json = nlohmann::ordered_json;

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

std::map<std::string, std::string> base_environment(const TempDir& home) {
  return {{"HOME", home.path().string()},
          {"ZEMBRA_LOG_DIR", (home.path() / "logs").string()},
          {"ZEMBRA_README_URL", ""},
          {"TERM", "xterm-256color"}};
}

// The report lines come after the full screen is gone: the restored screen shows them below the
// shell's view, before the exit line the pane's shell prints.
void expect_report_after_restore(const std::string& screen, const std::string& line) {
  auto at = screen.find(line);
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_LT(at, screen.find("[program exited: ")) << screen;
  EXPECT_FALSE(contains(screen, "Welcome to Zembra")) << screen;
}

TEST(CommandLineGoalInTmux, UnreadableGoalFileExitsWithItsOwnStatus) {
  TempDir home;
  TempDir project;
  TmuxSession app({zembra_binary().string(), "--goal", "missing-goal.txt", "--exit", "--no-index"}, project.path(),
                  base_environment(home), 120, 40);
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_EQ(app.exit_status(), 3) << app.last_screen();
  expect_report_after_restore(app.last_screen(), "Error: failed to read goal file missing-goal.txt: ");
}

TEST(CommandLineGoalInTmux, NotSignedInExitsNonZero) {
  TempDir home;
  TempDir project;
  std::ofstream(project.path() / "goal.txt") << "Add a README\n";
  TmuxSession app({zembra_binary().string(), "--goal", "goal.txt", "--exit", "--no-index"}, project.path(),
                  base_environment(home), 120, 40);
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_EQ(app.exit_status(), 4) << app.last_screen();
  expect_report_after_restore(app.last_screen(), "Automatic login failed; aborting CLI goal: goal.txt");
}

TEST(CommandLineGoalInTmux, AGoalThatFailsExitsNonZeroAfterTheSignIn) {
  testkit::StandinServer standin;
  Json user = standin.mint_tokens({{"uid", "e2e-user"}, {"email", "e2e@example.com"}});
  standin.script({{"method", "POST"},
                  {"path", "/v1/token"},
                  {"times", -1},
                  {"json",
                   {{"id_token", user["id_token"]},
                    {"refresh_token", user["refresh_token"]},
                    {"user_id", "e2e-user"}}}});
  TempDir home;
  TempDir project;
  const std::string key = crypto::fernet::generate_key();
  {
    Json settings = {{"login", {{"token", crypto::fernet::Fernet(key).encrypt(user["refresh_token"].get<std::string>())},
                                {"auto", true}}}};
    std::ofstream(home.path() / ".zembra.json") << settings.dump(2);
  }
  std::ofstream(project.path() / "goal.txt") << "Add a README\n";
  auto env = base_environment(home);
  env["ZEMBRA_FERNET_KEY"] = key;
  for (const auto& [name, value] : standin.environment()) env[name] = value;

  // No model answers here (the relays refuse without a script), so the goal cannot succeed.
  TmuxSession app({zembra_binary().string(), "--goal", "goal.txt", "--exit", "--no-index", "--full-auto"},
                  project.path(), env, 120, 40);
  ASSERT_TRUE(app.wait_for_exit(std::chrono::seconds(90))) << app.last_screen();
  EXPECT_NE(app.exit_status(), 0) << app.last_screen();
  EXPECT_NE(app.exit_status(), 3) << app.last_screen();
  EXPECT_NE(app.exit_status(), 4) << app.last_screen();
  const std::string& screen = app.last_screen();
  EXPECT_TRUE(contains(screen, "CLI goal failed.") || contains(screen, "CLI goal did not complete successfully."))
      << screen;
}

}  // namespace
}  // namespace zembra::test
