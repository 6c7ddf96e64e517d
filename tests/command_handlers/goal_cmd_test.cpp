// /goal: its parameters, the goal prompt, an empty submission, the pipeline run as the workflow's
// goal task, the hand-back of the prompt, and a reset while the goal text is awaited.
#include "command_handlers/goal_cmd.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "pipelines/goal_stages.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::command_handlers {
namespace {

using Printed = testkit::RecordingUi::Printed;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string kHandBack = "enable_input:Enter a command (/help for help)";

class GoalCmdTest : public testkit::SessionFixture {
 protected:
  // Pipeline stages are shared between tests, so they are reset on both sides of each test.
  void SetUp() override {
    SessionFixture::SetUp();
    goal_pipeline::reset_stages();
  }
  void TearDown() override {
    goal_pipeline::reset_stages();
    SessionFixture::TearDown();
  }
  void run(asio::awaitable<void> op) { rt::run_until_complete(std::move(op)); }
  bool printed(const std::string& text, const std::string& style) { return ui.was_printed(text, style); }
};

TEST_F(GoalCmdTest, ParametersAskForContinueOnly) {
  // The result has three meanings: true to continue, false for a plain start, and no value for a
  // usage error, in which case a red line has been printed.
  struct Case {
    Params params;
    std::optional<bool> result;
    std::string error;
  };
  // Absent and empty parameters count the same, and the case of the word is ignored. The last row
  // shows that a valid first word is not enough: two parameters are refused as a wrong format
  // rather than as an unknown subcommand.
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {std::vector<std::string>{}, false, ""},
      {std::vector<std::string>{"CONTINUE"}, true, ""},
      {std::vector<std::string>{"Continue"}, true, ""},
      {std::vector<std::string>{"resume"}, std::nullopt, "\nError: Unsupported subcommand. Usage: /goal [continue]"},
      {std::vector<std::string>{"continue", "now"}, std::nullopt, "\nError: Invalid command format. Usage: /goal [continue]"},
  };
  for (const auto& c : cases) {
    ui.clear();
    EXPECT_EQ(get_continue_flag(c.params, "goal"), c.result);
    if (c.error.empty())
      EXPECT_TRUE(ui.printed.empty());
    else
      EXPECT_THAT(ui.printed, ElementsAre(Printed{c.error, "red"}));
  }
  // A usage error touches neither the prompt nor a running goal.
  ui.clear();
  run(goal_cmd(std::vector<std::string>{"resume"}));
  EXPECT_THAT(ui.events, Not(Contains(kHandBack)));
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(GoalCmdTest, AnEmptySubmissionRunsNothingAndHandsThePromptBack) {
  // Blanks and line breaks alone count as empty after trimming.
  ui.input_script = {" \n\t "};
  run(goal_cmd(std::nullopt));
  EXPECT_EQ(ui.printed[0], (Printed{"\nPlease enter your goal.", "green"}));
  // Checked by index because the order of the introduction matters; the note has to be the fourth
  // line.
  EXPECT_EQ(ui.printed[3], (Printed{"\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.", "white"}));
  EXPECT_THAT(ui.events, Contains("enable_input:Enter your goal here (Ctrl+S/Ctrl+Enter to submit)"));
  EXPECT_TRUE(printed("\nGoal input cancelled or empty.", "yellow"));
  // An empty submission must not overwrite the remembered goal, and no task may be left behind.
  EXPECT_FALSE(get_workflow_state().last_goal.has_value());
  EXPECT_FALSE(get_workflow_state().current_goal_task);
  EXPECT_EQ(ui.events.back(), kHandBack);
}

TEST_F(GoalCmdTest, TheGoalRunsAsTheWorkflowsGoalTaskAndTheCommandWaitsForIt) {
  ui.input_script = {"  Fix the bug  "};
  // Signed out: the pipeline stops at its sign-in gate.
  run(goal_cmd(std::vector<std::string>{"continue"}));
  // The goal is remembered in its trimmed form even though the pipeline then refuses to run, so
  // the user's text is not lost at the sign-in gate.
  EXPECT_EQ(get_workflow_state().last_goal, "Fix the bug");
  EXPECT_TRUE(printed("\nYou must be logged in to use Zembra.", "red"));
  // The command has waited for the task and cleared the handle by the time it returns.
  EXPECT_FALSE(get_workflow_state().current_goal_task);
  EXPECT_EQ(ui.events.back(), kHandBack);
  EXPECT_EQ(testkit::read_file(root() / ".zembra/last_goal.md"), "Fix the bug");
}

TEST_F(GoalCmdTest, TheEpicPromptAndAnOwnedHandBack) {
  // With this flag set, the caller is responsible for handing the prompt back. The goal command
  // must therefore leave it alone even on the empty path, where it would normally restore it.
  get_workflow_state().epic_input_restoration_owned = true;
  ui.input_script = {""};
  run(goal_cmd(std::nullopt, true));
  EXPECT_EQ(ui.printed[0], (Printed{"\nPlease enter your epic.", "green"}));
  // The size advice is meant for goals, so the epic prompt leaves it out.
  EXPECT_FALSE(printed("\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.", "white"));
  EXPECT_TRUE(printed("\nEpic input cancelled or empty.", "yellow"));
  EXPECT_THAT(ui.events, Contains("enable_input:Enter your epic here (Ctrl+S/Ctrl+Enter to submit)"));
  EXPECT_THAT(ui.events, Not(Contains(kHandBack)));
}

// Waits at the prompt until the task is cancelled, as the reset key leaves a pending prompt.
class WaitingUi : public testkit::RecordingUi {
 public:
  // Sets the flag before suspending, so a test that sees it knows that the command has reached the
  // prompt.
  asio::awaitable<std::string> wait_for_input() override {
    waiting = true;
    co_await rt::sleep(std::chrono::hours(1));
    co_return std::string();
  }
  bool waiting = false;
};

TEST_F(GoalCmdTest, AResetAtThePromptEndsTheCommandQuietly) {
  WaitingUi waiting;
  session().tui = &waiting;
  run([&]() -> rt::awaitable<void> {
    rt::Task t = rt::spawn(goal_cmd(std::nullopt));
    // Cancelling earlier would hit the task before it waits for input, so the test first polls for
    // the flag, every millisecond and up to the limit.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return waiting.waiting; }, testkit::kConditionLimit,
                                                std::chrono::milliseconds(1)));
    t.cancel();
    // The wait is bounded, so a command that ignores the cancellation fails the next check instead
    // of hanging the test.
    co_await rt::wait_done(t, testkit::kConditionLimit);
    EXPECT_TRUE(t.done());
    // The task must end normally: the command catches the cancellation itself and does not pass it
    // on.
    EXPECT_FALSE(t.cancelled());
  }());
  EXPECT_EQ(waiting.events.back(), kHandBack);
  // While waiting, the mode is not COMMAND, so the way out has to restore the mode as well as the
  // placeholder.
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

}  // namespace
}  // namespace zembra::command_handlers
