// A goal whose edits leave the files exactly as the last commit has them: git has nothing to
// commit, which is no failure. The goal file run marks the goal done and the program says why no
// commit was made.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/goal_loader.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class NoChangeGoalInTmux : public GoalInTmux {};

TEST_F(NoChangeGoalInTmux, AGoalFileGoalThatWritesHeadsContentEndsAsASuccess) {
  const fs::path goal_file = project() / ".zembra" / "goals.md";
  write_text(goal_file, "# === GOAL ===\n- [ ] **complete**\nAdd a greet(name) function to app.py\n");
  // The coding model writes app.py back exactly as committed.
  load_script(Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppV0)})}}),
                           coding_turn({{"final_reply", app_deltas_reply("Nothing needed changing.")}})}));
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));
  auto app = start();
  app->type("/load-goals goals.md");
  app->send_keys({"Enter"});
  answer_questions_and_accept(*app);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", std::chrono::seconds(120)))
      << app->last_screen() << script_state().dump(2);
  const std::string screen = app->capture();
  EXPECT_NE(screen.find("No changes to commit: the files are as they were."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("not committed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("An error occurred while committing"), std::string::npos) << screen;
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  // The goal file is marked once the goal's run has ended, after its last words on the screen.
  EXPECT_TRUE(testkit::wait_until([&] { return goal_loader::goal_loader(goal_file)["goals"][0]["complete"] == true; }))
      << read_text(goal_file);
}

}  // namespace
}  // namespace zembra::test
