// A goal whose commit git refuses (no author identity: none configured, none in the environment,
// and git told not to guess one) through the real zembra binary in tmux: the screen shows git's
// error in red and that the changes are not committed, and nothing more of the commit; the goal
// ends in its success report all the same: the success event and no failure event at the
// backend, the goal marked done in its goal file, and a command-line run's exit status zero.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/goal_loader.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kGoalText = "Add a greet(name) function to app.py";
const std::string kRefused = "An error occurred while committing: ";
const std::string kNotCommitted = "Your changes have been applied but not committed.";
const std::string kCompleted = "Task completed! Zem on!";

class RefusedCommitInTmux : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    // No identity anywhere git looks: not in the repository, not in a global or system file (the
    // home is the test's own), and git may not make one up from the host's names.
    git({"config", "--unset", "user.email"});
    git({"config", "--unset", "user.name"});
    git({"config", "user.useConfigOnly", "true"});
    env_["XDG_CONFIG_HOME"] = (home_.path() / ".config").string();
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    head_ = rstrip_lines(git({"rev-parse", "HEAD"}));
    load_script(Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
                             coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}})}));
  }

  // zembra with `args`, without any identity the environment could give git.
  std::unique_ptr<TmuxSession> launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env"};
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
      argv.insert(argv.end(), {"-u", name});
    argv.push_back(zembra_binary().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<TmuxSession>(argv, project(), env_, 150, 60);
  }

  fs::path goal_file() const { return project() / ".zembra" / "goals.md"; }
  // Runs the goal, loaded from its goal file, to its success report; screen_ is what the screen
  // shows from the proposal on.
  void run_loaded_goal() {
    write_text(goal_file(), "# === GOAL ===\n- [ ] **complete**\n" + kGoalText + "\n");
    app_ = launch({"--no-index"});
    ASSERT_TRUE(app_->wait_for_text("successfully logged in as goal@example.com")) << app_->last_screen();
    command(*app_, "/load-goals goals.md");
    answer_questions_and_accept(*app_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app_->wait_for_text(kCompleted, 120s)) << app_->last_screen() << script_state().dump(2);
    screen_ = app_->capture();
    screen_ = screen_.substr(std::min(screen_.rfind("Do you accept the proposal?"), screen_.size()));
  }

  std::vector<std::string> event_names() { return testkit::analytics_event_names(*standin_); }
  bool received(const std::string& event) {
    const auto names = event_names();
    return std::find(names.begin(), names.end(), event) != names.end();
  }

  // The goal's change is in the work tree, not committed, and nothing is left staged.
  void expect_change_left_uncommitted() {
    EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head_);
    EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=no"}), " M app.py\n");
  }

  std::string head_;
  std::unique_ptr<TmuxSession> app_;
  std::string screen_;
};

TEST_F(RefusedCommitInTmux, ALoadedGoalEndsInItsSuccessReportAndIsMarkedDone) {
  run_loaded_goal();
  if (HasFatalFailure()) return;
  const std::string& screen = screen_;
  // From the proposal on: git's refusal in red, the changes left uncommitted in yellow, then the
  // success report, with no line of the commit's own between them.
  const std::size_t refused = screen.find(kRefused);
  ASSERT_NE(refused, std::string::npos) << screen;
  EXPECT_NE(screen.find("email", refused), std::string::npos) << screen;
  const std::size_t not_committed = screen.find(kNotCommitted);
  ASSERT_NE(not_committed, std::string::npos) << screen;
  EXPECT_LT(refused, not_committed) << screen;
  EXPECT_LT(not_committed, screen.find(kCompleted)) << screen;
  EXPECT_EQ(screen.find("made but not committed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Failed to complete goal"), std::string::npos) << screen;

  EXPECT_TRUE(testkit::wait_until([&] { return received("zc_goal_success"); }))
      << ::testing::PrintToString(event_names());
  EXPECT_FALSE(received("zc_goal_fail")) << ::testing::PrintToString(event_names());
  EXPECT_TRUE(testkit::wait_until([&] { return goal_loader::goal_loader(goal_file())["goals"][0]["complete"] == true; }))
      << read_text(goal_file());
  expect_change_left_uncommitted();
}

TEST_F(RefusedCommitInTmux, ACommandLineGoalExitsWithSuccess) {
  const fs::path goal_file = home_.path() / "goal.md";
  write_text(goal_file, kGoalText + "\n");
  auto app = launch({"--goal", goal_file.string(), "--exit", "--no-index", "--full-auto"});
  ASSERT_TRUE(app->wait_for_exit(120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(app->exit_status(), 0) << app->last_screen();
  EXPECT_NE(app->last_screen().find("CLI goal completed successfully."), std::string::npos) << app->last_screen();
  EXPECT_FALSE(received("zc_goal_fail")) << ::testing::PrintToString(event_names());
  expect_change_left_uncommitted();
}

// Git cannot write the object of the goal's file (as on a read-only objects folder or a full disk;
// here its folder is a file, which stops root too): the file is named, then the commit's failure
// is shown as any failed commit is, and the goal still ends as its success.
TEST_F(RefusedCommitInTmux, StagingThatFailsForEveryFileEndsInTheSuccessReport) {
  write_text(home_.path() / "greet.py", kGoalAppGreet);
  const std::string object = rstrip_lines(git({"hash-object", (home_.path() / "greet.py").string()}));
  const fs::path fan_out = project() / ".git/objects" / object.substr(0, 2);
  ASSERT_FALSE(fs::exists(fan_out)) << fan_out;
  write_text(fan_out, "");
  run_loaded_goal();
  if (HasFatalFailure()) return;
  const std::string& screen = screen_;
  const std::size_t named = screen.find("Not committing 'app.py': ");
  const std::size_t refused = screen.find(kRefused);
  const std::size_t not_committed = screen.find(kNotCommitted);
  ASSERT_NE(named, std::string::npos) << screen;
  ASSERT_NE(refused, std::string::npos) << screen;
  ASSERT_NE(not_committed, std::string::npos) << screen;
  EXPECT_LT(named, refused) << screen;
  EXPECT_LT(refused, not_committed) << screen;
  EXPECT_LT(not_committed, screen.find(kCompleted)) << screen;
  EXPECT_TRUE(testkit::wait_until([&] { return received("zc_goal_success"); }))
      << ::testing::PrintToString(event_names());
  EXPECT_FALSE(received("zc_goal_fail")) << ::testing::PrintToString(event_names());
  fs::remove(fan_out);
  expect_change_left_uncommitted();
}

}  // namespace
}  // namespace zembra::test
