/*
 * Runs the command-line goal from start to end against a fake pipeline and a recording UI, and
 * checks what it leaves behind: standard error text, screen text, log lines, close requests and
 * exit status. The fixture puts the fake into the shared goal services, and run() drives one call
 * and gathers the results into an Outcome. The input travels through the session, as command-line
 * options, sign-in data and the login task, so each test fills these before run(). Tests that run
 * several rounds on one fixture must clear what the earlier round recorded.
 */
#include "pipelines/batch_goal.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "pipelines/goal_cycle.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace {

using namespace zembra;
using ::testing::HasSubstr;

class ExitRecordingUi : public zembra::testkit::RecordingUi {
 public:
  void exit() override { ++exits; }
  int exits = 0;
};

struct Outcome {
  std::vector<std::string> goals;  // texts the pipeline received
  std::string stderr_text;
  int exits = 0;
  // Empty when no goal was asked for, which is different from 0, the status of a successful goal.
  std::optional<int> exit_status;
};

class BatchGoalTest : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    batch_goal::reset_for_tests();
    session().tui = &app;
    // The callback holds `this`, so TearDown() has to empty the services before the fixture is
    // destroyed. pipeline() takes its text by value because the coroutine goes on after this
    // lambda has returned.
    goal_cycle::cycle_services().goal_pipeline = [this](std::string goal,
                                                        std::optional<std::string>) -> rt::awaitable<void> {
      return pipeline(std::move(goal));
    };
  }
  void TearDown() override {
    goal_cycle::cycle_services() = {};
    batch_goal::reset_for_tests();
    LoggingSessionFixture::TearDown();
  }

  void sign_in() {
    session().auth.firebase_id_token = "token";
    session().auth.user_id = "u1";
  }
  // A false exit_flag does not remove an "exit" option that an earlier call in the same test has
  // set.
  void options(std::string goal, bool exit_flag) {
    session().cli_options["goal"] = std::move(goal);
    if (exit_flag) session().cli_options["exit"] = true;
  }

  rt::awaitable<void> pipeline(std::string goal) {
    received.push_back(goal);
    // The status is cleared first and set only after a suspension, so a caller that does not wait
    // for the pipeline to finish would find no status.
    get_workflow_state().goal_status = std::nullopt;
    co_await rt::sleep(std::chrono::milliseconds(1));
    if (hang) co_await rt::sleep(std::chrono::hours(1));
    get_workflow_state().goal_status = status;
  }

  Outcome run() {
    ::testing::internal::CaptureStderr();
    // The lambda object lives until run_until_complete() returns, so its reference captures stay
    // valid across every suspension.
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      rt::Task task = rt::spawn(batch_goal::batch_goal(), "batch");
      if (hang) {
        // EXPECT is needed here because ASSERT contains a plain return, which a coroutine does not
        // allow.
        EXPECT_TRUE(co_await testkit::co_wait_until([&] { return !received.empty(); }));
        // Only the inner goal task is cancelled, not the batch task, so batch_goal() can still
        // report the cancellation and the join below can complete.
        get_workflow_state().current_goal_task.cancel();
      }
      co_await rt::join(task);
    }());
    // The received texts are copied, not moved, so they add up over several runs unless the test
    // clears them.
    return {received, ::testing::internal::GetCapturedStderr(), app.exits, batch_goal::exit_status()};
  }

  ExitRecordingUi app;
  std::vector<std::string> received;
  std::optional<std::string> status = "success";
  bool hang = false;
};

TEST_F(BatchGoalTest, ReportsEachStatusWithTheExitFlag) {
  // The space after \xff also ends the hex escape; a letter b directly behind it would be read as
  // a further hex digit.
  root_.write("goal.txt", "Line one\r\n# ===GOAL===\rbad\xff byte\n");
  struct Case {
    std::optional<std::string> status;
    const char* line;  // on standard error, nullptr: nothing
    bool closes;
    std::optional<int> exit_status;
  };
  // A missing status counts as a failure but has its own wording. "cancelled" writes nothing and
  // leaves the application open, yet the exit status is still 1.
  const std::vector<Case> cases{
      {"success", "CLI goal completed successfully.\n", true, 0},
      {"failure", "CLI goal failed.\n", true, 1},
      {std::nullopt, "CLI goal did not complete successfully.\n", true, 1},
      {"cancelled", nullptr, false, 1},
  };
  for (const auto& c : cases) {
    received.clear();
    app.exits = 0;
    batch_goal::reset_for_tests();
    sign_in();
    options((root_ / "goal.txt").string(), true);
    status = c.status;
    Outcome out = run();
    ASSERT_EQ(out.goals.size(), 1u);
    // The whole file is one goal: markers stay, CR LF and CR become LF, bad bytes are dropped.
    EXPECT_EQ(out.goals[0], "Line one\n# ===GOAL===\nbad byte\n");
    // A null line must be replaced by "" first, since comparing a string with a null pointer is
    // undefined.
    EXPECT_EQ(out.stderr_text, c.line ? c.line : "");
    EXPECT_EQ(out.exits, c.closes ? 1 : 0);
    EXPECT_EQ(out.exit_status, c.exit_status);
    EXPECT_EQ(app.events.front(), "disable_input:Running goal from CLI");
  }
}

TEST_F(BatchGoalTest, WithoutTheExitFlagNothingIsWrittenOrClosed) {
  root_.write("goal.txt", "Do it");
  sign_in();
  options((root_ / "goal.txt").string(), false);
  session().cli_options["yolo"] = true;
  // A failing goal is the stronger case: even that stays silent without the exit flag.
  status = "failure";
  Outcome out = run();
  EXPECT_EQ(out.goals, std::vector<std::string>{"Do it"});
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.exits, 0);
  // The command-line grant ended with its goal.
  EXPECT_FALSE(session().cli_options.contains("yolo"));
}

// sign_in() is not called either, so the read error also has to win over the sign-in check.
TEST_F(BatchGoalTest, UnreadableFileIsReportedBeforeTheSignIn) {
  options((root_ / "missing.txt").string(), true);
  // A sign-in that never ends is not waited for.
  session().tasks.auto_login_task = rt::spawn(rt::sleep(std::chrono::hours(1)), "login");
  Outcome out = run();
  session().tasks.auto_login_task.cancel();
  EXPECT_TRUE(out.goals.empty());
  EXPECT_EQ(app.texts_in("red"), std::vector<std::string>{"\nFailed to read goal file: " + (root_ / "missing.txt").string()});
  // Only the start of the line is compared, because the reason after the last colon is not fixed
  // here.
  EXPECT_THAT(out.stderr_text, HasSubstr("Error: failed to read goal file " + (root_ / "missing.txt").string() + ": "));
  EXPECT_THAT(log_text(), HasSubstr("Error reading CLI goal file"));
  EXPECT_EQ(out.exits, 1);
  EXPECT_EQ(out.exit_status, batch_goal::kExitUnreadableFile);
}

TEST_F(BatchGoalTest, WaitsForTheAutomaticSignInThenChecksIt) {
  root_.write("goal.txt", "Do it");
  options((root_ / "goal.txt").string(), true);
  // Not signed in after the sign-in task failed: the message on screen and on standard error.
  session().tasks.auto_login_task = rt::spawn(
      []() -> rt::awaitable<void> {
        co_await rt::sleep(std::chrono::milliseconds(5));
        throw std::runtime_error("no network");
      },
      "login");
  Outcome out = run();
  const std::string message = "\nAutomatic login failed; aborting CLI goal: " + (root_ / "goal.txt").string();
  EXPECT_TRUE(out.goals.empty());
  EXPECT_EQ(app.texts_in("red"), std::vector<std::string>{message});
  // Standard error gets the screen text unchanged, leading line feed included, plus a closing line
  // feed.
  EXPECT_EQ(out.stderr_text, message + "\n");
  EXPECT_EQ(out.exit_status, batch_goal::kExitNotSignedIn);

  // A sign-in that succeeds late is waited for.
  received.clear();
  app.exits = 0;
  session().tasks.auto_login_task = rt::spawn(
      [this]() -> rt::awaitable<void> {
        co_await rt::sleep(std::chrono::milliseconds(20));
        sign_in();
      },
      "login");
  // The options are still those of the first half. Without the wait, the check would run before
  // sign_in() at 20 ms and no goal would be received.
  out = run();
  EXPECT_EQ(out.goals.size(), 1u);
  EXPECT_EQ(out.exit_status, 0);
}

TEST_F(BatchGoalTest, ResetDuringTheGoalKeepsTheApplicationOpen) {
  root_.write("goal.txt", "Do it");
  sign_in();
  options((root_ / "goal.txt").string(), true);
  hang = true;
  // The exit flag is set, but a cancelled goal still writes its line without closing the
  // application.
  Outcome out = run();
  EXPECT_EQ(app.texts_in("yellow"), std::vector<std::string>{"\nCLI goal cancelled by user."});
  EXPECT_EQ(out.stderr_text, "CLI goal cancelled by user.\n");
  EXPECT_EQ(out.exits, 0);
  EXPECT_EQ(out.exit_status, batch_goal::kExitGoalFailed);
}

TEST_F(BatchGoalTest, NoGoalOptionDoesNothing) {
  for (const char* goal : std::vector<const char*>{"", nullptr}) {
    if (goal) session().cli_options["goal"] = goal;
    Outcome out = run();
    EXPECT_TRUE(out.goals.empty());
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_TRUE(app.printed.empty());
    EXPECT_FALSE(out.exit_status);
  }
}

// The command-line grant belongs to the command-line goal whatever becomes of it, so a goal typed
// later never inherits it.
TEST_F(BatchGoalTest, CommandLineYoloEndsWithEveryOutcome) {
  root_.write("goal.txt", "Do it");
  struct Case {
    const char* name;
    bool readable;
    bool signed_in;
  };
  for (const Case c : {Case{"unreadable goal file", false, true}, Case{"failed sign-in", true, false},
                       Case{"goal ran", true, true}}) {
    SCOPED_TRACE(c.name);
    received.clear();
    // The round before may have signed in; without this the "failed sign-in" case would run the
    // goal.
    session().auth = {};
    if (c.signed_in) sign_in();
    options((root_ / (c.readable ? "goal.txt" : "missing.txt")).string(), false);
    // Set again in each round, because the previous round is expected to have removed it.
    session().cli_options["yolo"] = true;
    ::testing::internal::CaptureStderr();
    rt::run_until_complete(batch_goal::batch_goal());
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(session().cli_options.contains("yolo"));
  }
}

}  // namespace
