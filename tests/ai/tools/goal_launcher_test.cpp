// The chat's goal launch: the outcome messages, the launch tool itself, and the hand-over from the
// review of the proposed goal to the resumed chat in each of its outcomes.
#include "ai/tools/goal_launcher.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/task_board.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Builds the whole message that the tests compare with log entries, so both role and text have to
// match.
Json assistant(std::string text) { return Json{{"role", "assistant"}, {"content", std::move(text)}}; }

TEST(GoalLaunchOutcome, ChangeLinesAndFinalGoal) {
  struct DeltaCase {
    Json delta;
    std::string line;
  };
  // Missing fields read as empty text and a missing "deleted" as false, so an empty delta still
  // gives a line, "- ``: ".
  const std::vector<DeltaCase> deltas = {
      {{{"filepath", "app.py"}, {"explanation", "Added greet."}, {"deleted", false}}, "- `app.py`: Added greet."},
      {{{"filepath", "old.py"}, {"explanation", "Gone."}, {"deleted", true}}, "- `old.py` (DELETED): Gone."},
      {{{"explanation", "No path."}}, "- ``: No path."},
      {Json::object(), "- ``: "},
  };
  for (const auto& c : deltas) EXPECT_EQ(_format_goal_delta(c.delta), c.line);

  struct GoalCase {
    Json issue;
    std::string final_goal;
  };
  // The clarified goal comes first, then "goal" if the former is empty, then the submitted text.
  // Trailing tags are cut from whichever is used: with an empty issue, "Submitted #no-clarify"
  // becomes "Submitted".
  const std::vector<GoalCase> goals = {
      {{{"clarified_goal", "Add greet #no-clarify"}, {"goal", "g"}}, "Add greet"},
      {{{"clarified_goal", ""}, {"goal", "Plain goal #commit "}}, "Plain goal"},
      {Json::object(), "Submitted"},
  };
  for (const auto& c : goals) EXPECT_EQ(_get_final_goal(c.issue, "Submitted #no-clarify"), c.final_goal);

  EXPECT_EQ(_build_goal_completion_message({{"goal", "G"}, {"deltas", Json::array()}}, "S"),
            assistant("Goal completed.\n\nFinal goal: G\n\nChanges made:\nNo code changes were generated."));
  // The inner braces become a JSON array, not an object, because their elements are objects rather
  // than pairs that start with a string.
  EXPECT_EQ(_build_goal_completion_message({{"goal", "G"}, {"deltas", {deltas[0].delta, deltas[1].delta}}}, "S"),
            assistant("Goal completed.\n\nFinal goal: G\n\nChanges made:\n- `app.py`: Added greet.\n- `old.py` "
                      "(DELETED): Gone."));
}

TEST(GoalLaunchOutcome, ModelWrittenGrantsAreDropped) {
  EXPECT_EQ(drop_model_grants("Fix the bug #yolo"), "Fix the bug");
  // Tags match in any letter case. The outer spaces are trimmed, but both spaces around the inner
  // tag stay, which leaves two before "please".
  EXPECT_EQ(drop_model_grants("#FULL-AUTO Fix it #YOLO please"), "Fix it  please");
  // #no-commit grants nothing, so the text comes back untouched, outer whitespace included.
  // Trimming happens when a grant was removed.
  EXPECT_EQ(drop_model_grants("  Fix it #no-commit\n"), "  Fix it #no-commit\n");
}

// The review box: remembers the text put into it; a reset can be asked for at the wait.
class ReviewUi : public testkit::RecordingUi {
 public:
  std::string box;
  bool reset_at_wait = false;
  void set_input_text(std::string_view text) override {
    box = std::string(text);
    events.push_back("set_input_text");
  }
  std::string input_text() const override { return box; }
  // With reset_at_wait set, the process is aborted first and the wait then ends in Cancelled, so
  // the hand-over is interrupted while the review is still open.
  asio::awaitable<std::string> wait_for_input() override {
    if (reset_at_wait) {
      co_await abort_process();
      throw rt::Cancelled{};
    }
    co_return co_await RecordingUi::wait_for_input();
  }
};

// Runs the real hand-over with the goal and chat pipelines replaced by recorders. The fields at
// the end steer those fakes and are read when a pipeline runs, so a test sets them before calling
// hand_over().
class GoalLaunchTest : public testkit::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    session().tui = &review;
    review.input_responder = [this]() -> std::optional<std::string> { return review.box; };  // submitted as shown
    // Clears the services before the fakes go in; done afterwards, it would wipe them.
    reset_goal_launcher_services();
    // The lambda is not a coroutine itself. It returns the one made by run_goal(), whose frame
    // holds its own goal text and does not rely on the lambda's captures.
    goal_launcher_services().goal_pipeline = [this](std::string goal_text) -> asio::awaitable<void> {
      return run_goal(std::move(goal_text));
    };
    goal_launcher_services().chat_pipeline = [this](bool should_continue) -> asio::awaitable<void> {
      return resume_chat(should_continue);
    };
    // One system message is in place, so the first message a launch adds to this log is at index
    // 1.
    get_chat_state().chat_log = {Json{{"role", "system"}, {"content", "sys"}}};
    get_chat_state().visible_chat_log = {};
  }
  // The installed lambdas hold a pointer to this fixture, so they must be dropped before it is
  // destroyed.
  void TearDown() override {
    reset_goal_launcher_services();
    SessionFixture::TearDown();
  }

  // Leaves its result in the workflow state, where the hand-over finds the issue and status for
  // its outcome message. An empty status stands for a run that stopped without one.
  asio::awaitable<void> run_goal(std::string goal_text) {
    goals_run.push_back(goal_text);
    get_workflow_state().issue = goal_issue;
    get_workflow_state().goal_status = goal_status;
    co_return;
  }
  // Records the call before throwing, so a resume that fails still counts as one.
  asio::awaitable<void> resume_chat(bool should_continue) {
    chat_resumes.push_back(should_continue);
    if (chat_fails) throw std::runtime_error("chat broke");
    co_return;
  }
  void hand_over(const std::string& goal) { rt::run_until_complete(_handle_goal_launcher(goal)); }
  // The command prompt among the recorded events is the sign that control went back to command
  // mode.
  bool handed_back() {
    return std::find(review.events.begin(), review.events.end(), "enable_input:Enter a command (/help for help)") !=
           review.events.end();
  }

  ReviewUi review;
  Json goal_issue = Json::object();
  std::optional<std::string> goal_status = "success";
  bool chat_fails = false;
  std::vector<std::string> goals_run;
  std::vector<bool> chat_resumes;
};

TEST_F(GoalLaunchTest, TheToolNotesTheLaunchAndEndsTheReply) {
  const std::vector<Json> before = get_chat_state().chat_log;
  // Whitespace alone gets a normal reply: no exception, no launch note, and both logs stay as they
  // were.
  const std::string blank = rt::run_until_complete(goal_launcher(" \n\t\n"));
  EXPECT_EQ(blank, EMPTY_GOAL_REPLY);
  EXPECT_EQ(get_chat_state().chat_log, before);
  EXPECT_TRUE(get_chat_state().visible_chat_log.empty());

  bool aborted = false;
  // A real launch ends in an exception instead of a reply. It is caught inside the coroutine so
  // that the loop keeps running and the background hand-over can get its turn.
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    try {
      co_await goal_launcher("  Add greet  ");
    } catch (const ZembraAbortChat&) {
      aborted = true;
    }
    // The hand-over runs in the background: let it reach the resumed chat.
    co_await testkit::co_wait_until([&] { return !chat_resumes.empty(); });
  }());
  EXPECT_TRUE(aborted);
  const Json note = assistant("Launching the goal process with this proposed goal:\n\n  Add greet  ");
  EXPECT_EQ(get_chat_state().visible_chat_log.front(), note);
  EXPECT_EQ(get_chat_state().chat_log[1], note);
  // The note keeps the proposal as given, but the goal that runs has lost its leading spaces. The
  // two trailing ones survive because the tag follows them.
  EXPECT_THAT(goals_run, ElementsAre("Add greet  \n\n#no-clarify"));
  EXPECT_THAT(chat_resumes, ElementsAre(true));
}

TEST_F(GoalLaunchTest, ASuccessfulGoalIsReportedAndTheChatResumes) {
  goal_issue = {{"clarified_goal", "Add greet(name) #no-clarify"},
                {"deltas", Json::array({{{"filepath", "app.py"}, {"explanation", "Added greet."}, {"deleted", false}}})}};
  hand_over("Add greet #yolo");

  EXPECT_EQ(review.box, "Add greet\n\n#no-clarify");  // the model cannot grant YOLO
  EXPECT_THAT(goals_run, ElementsAre("Add greet\n\n#no-clarify"));
  // The stored goal is the submitted text with its tag, while the report below shows the clarified
  // goal without one.
  EXPECT_EQ(get_workflow_state().last_goal, "Add greet\n\n#no-clarify");
  EXPECT_THAT(review.printed, ElementsAre(Printed{"\nExiting chat and launching a goal.", "yellow"},
                                          Printed{"\nPlease review the proposed goal below; you may modify it before "
                                                  "submitting. (Ctrl+S/Ctrl+Enter to submit)",
                                                  "default"}));
  EXPECT_THAT(review.events, Contains("enable_input:Enter your goal here (Ctrl+S/Ctrl+Enter to submit)"));
  const Json outcome = assistant("Goal completed.\n\nFinal goal: Add greet(name)\n\nChanges made:\n- `app.py`: Added greet.");
  // The same outcome goes into both logs, the one for the model's chat and the visible one.
  EXPECT_EQ(get_chat_state().chat_log.back(), outcome);
  EXPECT_EQ(get_chat_state().visible_chat_log.back(), outcome);
  EXPECT_THAT(chat_resumes, ElementsAre(true));
  EXPECT_FALSE(get_workflow_state().current_goal_task);
  // The resumed chat has control now, so the command prompt must not have been shown.
  EXPECT_FALSE(handed_back());
}

TEST_F(GoalLaunchTest, OtherOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> submission;  // none: submitted as shown
    bool chat_fails;
    std::vector<Json> added;
    std::vector<bool> resumes;
    std::vector<std::string> goals;
    std::optional<Printed> printed_last;
    bool hands_back;
  };
  // One text covers both a "failure" status and no status at all.
  const Json failed = assistant("The goal workflow did not complete successfully.");
  const std::vector<Case> cases = {
      {"failed goal", "failure", std::nullopt, false, {failed}, {true}, {"G\n\n#no-clarify"}, std::nullopt, false},
      {"stopped before running", std::nullopt, std::nullopt, false, {failed}, {true}, {"G\n\n#no-clarify"},
       std::nullopt, false},
      {"blank submission", "success", "  \n ", false, {}, {true}, {}, Printed{"\nGoal input cancelled or empty.", "yellow"},
       false},
      {"the user's own #yolo stays", "failure", "G #yolo", false, {failed}, {true}, {"G #yolo"}, std::nullopt, false},
      {"resumed chat fails", "failure", std::nullopt, true, {failed}, {true}, {"G\n\n#no-clarify"},
       Printed{"\nAn error occurred during goal processing.", "red"}, false},
  };
  // The cases share one fixture. The recorders are cleared for each, but the chat logs keep
  // growing, so the added messages are counted from the size taken before the hand-over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    review.clear();
    goals_run.clear();
    chat_resumes.clear();
    goal_status = c.status;
    chat_fails = c.chat_fails;
    // A scripted submission takes the place of the responder that sends back the box. "G #yolo"
    // therefore arrives as typed, with neither the grant dropped nor #no-clarify added.
    if (c.submission) review.input_script = {*c.submission};
    const std::size_t before = get_chat_state().visible_chat_log.size();
    hand_over("G");
    const auto& visible = get_chat_state().visible_chat_log;
    EXPECT_EQ(std::vector<Json>(visible.begin() + static_cast<long>(before), visible.end()), c.added);
    // The chat resumes in every case here, even after a blank submission, which runs no goal and
    // adds no message.
    EXPECT_EQ(chat_resumes, c.resumes);
    EXPECT_EQ(goals_run, c.goals);
    if (c.printed_last) EXPECT_EQ(review.printed.back(), *c.printed_last);
    EXPECT_EQ(handed_back(), c.hands_back);
    EXPECT_FALSE(get_workflow_state().current_goal_task);
  }
}

TEST_F(GoalLaunchTest, AResetDuringTheReviewReturnsToCommandMode) {
  review.reset_at_wait = true;
  const std::size_t before = get_chat_state().visible_chat_log.size();
  hand_over("G");
  EXPECT_TRUE(goals_run.empty());
  // Unlike a blank submission, a reset does not resume the chat: control goes to command mode, and
  // no outcome is added to the visible log.
  EXPECT_TRUE(chat_resumes.empty());
  EXPECT_EQ(get_chat_state().visible_chat_log.size(), before);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_TRUE(handed_back());
  EXPECT_FALSE(get_workflow_state().current_goal_task);
  // Cancellation must not be reported as an error, so the red message of a failed resume may not
  // appear.
  EXPECT_THAT(review.texts_in("red"), Not(Contains("\nAn error occurred during goal processing.")));
}

}  // namespace
}  // namespace zembra::ai::tools
