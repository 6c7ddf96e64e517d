// A token in ~/.cache (as a model hub's sign-in leaves it), where commands may write, so that the
// view under bubblewrap can only cover it: a full-auto goal's model runs `ls`, and a look at the
// token, without a question and without a skip, through the real program in tmux; the command reads
// nothing of the token.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/confine/bwrap.hpp"
#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class CoveredSecretGoal : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    // A home the sandbox shows (the host's temporary folder is not shown to commands).
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    home_path_ = fs::canonical(home_out_.path());
    move_home(home_path_);
    disable_test_stage();
  }

  testkit::FolderOutsideTemp home_out_;
  fs::path home_path_;
};

TEST_F(CoveredSecretGoal, AFullAutoGoalRunsTheModelsCommandsUnasked) {
  if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  write_text(home_path_ / ".cache/huggingface/token", "hf_SECRET_TOKEN\n");
  auto shell = [](const std::string& command) { return shell_open_call(command, "Look."); };
  load_script(Json::array({
      coding_turn({{"tool_calls", Json::array({shell("ls")})}}),
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "\"returncode\": 0"}}},
       {"tool_calls", Json::array({shell("cat ~/.cache/huggingface/token; echo looked")})}},
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "looked"}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
  }));
  // Tall enough to hold the whole goal's output.
  auto app = std::make_unique<TmuxSession>(program(/*fallback=*/false), project(), env_, 150, 150);
  ASSERT_TRUE(app->wait_for_text("successfully logged in as goal@example.com")) << app->last_screen();
  ASSERT_NO_FATAL_FAILURE(run_full_auto_greet_goal(*app));
  const std::string screen = app->capture();
  EXPECT_EQ(screen.find("Skipped the shell command"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Shell commands ask for your permission"), std::string::npos) << screen;
  for (const std::string& told : tool_outputs()) EXPECT_EQ(told.find("hf_SECRET_TOKEN"), std::string::npos) << told;
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
  const std::string said = read_text(home_path_ / "logs" / "zembra.log");
  EXPECT_NE(said.find("run under bubblewrap"), std::string::npos) << said;
}

}  // namespace
}  // namespace zembra::test
