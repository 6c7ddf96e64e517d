/*
 * Runs the epic command with both of its neighbours replaced: the goal command, which would ask
 * for the epic, and the goal pipeline, which would work on a goal. The fake goal command writes
 * the status and epic record that the command then reads from the workflow state, and the fake
 * pipeline notes which goals it was given. The tests check when the user is asked, which goals
 * run, how the epic file is marked and that the prompt is handed back exactly once. The service
 * tables are shared state, so they are filled in SetUp and emptied in TearDown.
 */
#include "command_handlers/epic_cmd.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "pipelines/goal_cycle.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace {

using namespace zembra;
using namespace zembra::command_handlers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// The goal command in epic mode is replaced by one that ends the way the test says and leaves an
// epic goal file behind; the goal pipeline of the cycle is a fake that records the goals it ran.
class EpicCmdTest : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    epic_cmd_services().goal_cmd = [this](Params params, bool epic) -> rt::awaitable<void> {
      return fake_goal_cmd(std::move(params), epic);
    };
    goal_cycle::cycle_services().goal_pipeline = [this](std::string goal,
                                                        std::optional<std::string> epic) -> rt::awaitable<void> {
      return pipeline(std::move(goal), std::move(epic));
    };
  }
  // The installed lambdas capture this fixture, so both tables are reset before it goes away.
  void TearDown() override {
    epic_cmd_services() = {};
    goal_cycle::cycle_services() = {};
    LoggingSessionFixture::TearDown();
  }

  rt::awaitable<void> fake_goal_cmd(Params params, bool epic) {
    EXPECT_TRUE(epic);
    // The list must be present but empty: /epic takes no parameters, and the goal command has to
    // ask for the text itself.
    EXPECT_TRUE(params && params->empty());
    // Ownership must be taken before the goal command starts. Otherwise that command would hand
    // the prompt back too early and the hand-back count would be two.
    EXPECT_TRUE(get_workflow_state().epic_input_restoration_owned);
    // Returning here leaves the status and epic of an earlier run in place, which lets a test
    // check that such leftovers are not mistaken for a new result.
    if (!epic_runs) co_return;  // empty epic text: no pipeline run
    WorkflowState& wf = get_workflow_state();
    wf.goal_status = epic_status;
    // The goals array is empty although tests expect "One" and "Two" to run, so the goals have to
    // come from the file named here.
    wf.epic = Json{{"text", "E"}, {"goals", Json::array()}, {"slug", "s"}, {"file", file.string()}};
    wf.issue = Json{{"full_auto", full_auto}};
    co_return;
  }
  rt::awaitable<void> pipeline(std::string goal, std::optional<std::string> epic) {
    ran.push_back(goal);
    // A real suspension, so the cycle has to wait for the pipeline. If it did not, the status set
    // on the next line would come too late.
    co_await rt::sleep(std::chrono::milliseconds(1));
    get_workflow_state().goal_status = "success";
  }

  void run(Params params = std::vector<std::string>{}) {
    // The lambda captures by reference, which is sound because the temporary and params both live
    // until run_until_complete returns.
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      rt::Task task = rt::spawn(epic_cmd(std::move(params)), "epic");
      co_await rt::join(task);
    }());
  }

  // Red lines other than the question's "(N)" option.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& t : ui.texts_in("red"))
      if (t != "  (N) Return to command input") out.push_back(t);
    return out;
  }

  // Counts only hand-backs with the command placeholder; other enable_input events do not match.
  std::size_t hand_backs() const {
    return std::count(ui.events.begin(), ui.events.end(), "enable_input:" + std::string(COMMAND_PLACEHOLDER));
  }

  std::filesystem::path file;
  bool epic_runs = true;
  // An empty optional stands for a run that stopped before any status was set, as in the sign-in
  // case.
  std::optional<std::string> epic_status = "success";
  bool full_auto = false;
  std::vector<std::string> ran;
};

// Two open goals. Marking rewrites "- [ ]" as " - [X]" with a leading space, so the expected text
// in the test below differs by more than the cross.
constexpr std::string_view kEpicFile =
    "# ===EPIC===\n\nE\n\n# ===GOAL===\n- [ ] **Complete**\n\nOne\n\n# ===GOAL===\n- [ ] **Complete**\n\nTwo\n";

TEST_F(EpicCmdTest, ParametersAreRefused) {
  run(std::vector<std::string>{"x"});
  EXPECT_EQ(ui.texts_in("red"), std::vector<std::string>{"\nError: /epic does not accept parameters. Usage: /epic"});
  EXPECT_EQ(hand_backs(), 1u);
  // A refusal must not leave the ownership flag set, or a later /goal would keep the prompt to
  // itself.
  EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned);
}

TEST_F(EpicCmdTest, AnsweringYesRunsTheGoalsAndMarksThem) {
  file = root_.write(".zembra/s.md", std::string(kEpicFile));
  ui.choice_script = {"y"};
  run();
  EXPECT_EQ(ui.choice_requests, (std::vector<std::vector<std::string>>{{"y", "n"}}));
  EXPECT_THAT(ui.texts_in("green"), ElementsAre("  (Y) Start working on these goals"));
  EXPECT_THAT(ui.events, ::testing::Contains("disable_input:Working on goals"));
  EXPECT_THAT(ran, ElementsAre("One", "Two"));
  EXPECT_EQ(root_.read(".zembra/s.md"),
            "# ===EPIC===\n\nE\n\n# ===GOAL===\n - [X] **Complete**\n\nOne\n\n# ===GOAL===\n - [X] **Complete**\n\nTwo\n");
  EXPECT_EQ(hand_backs(), 1u);
  EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned);
  EXPECT_FALSE(get_workflow_state().current_goals_iteration_task);
}

TEST_F(EpicCmdTest, FullAutoStartsWithoutAsking) {
  file = root_.write(".zembra/s.md", std::string(kEpicFile));
  full_auto = true;
  run();
  EXPECT_TRUE(ui.choice_requests.empty());
  // The input is disabled with this text only after a yes to the question; here no question was
  // asked.
  EXPECT_THAT(ui.events, ::testing::Not(::testing::Contains("disable_input:Working on goals")));
  EXPECT_THAT(ran, ElementsAre("One", "Two"));
  EXPECT_EQ(hand_backs(), 1u);
}

TEST_F(EpicCmdTest, PathsThatRunNoGoals) {
  struct Case {
    const char* name;
    bool epic_runs;
    std::optional<std::string> status;
    const char* answer;  // nullptr: no question expected
    bool remove_file;
    const char* red;
  };
  // Except in the fourth case a status is given, and only a fresh "success" leads to the question.
  // The last case answers yes, but the file is gone by then, so the failure comes from the
  // iteration itself.
  const std::vector<Case> cases{
      {"answer n", true, "success", "n", false, nullptr},
      {"epic failed", true, "failure", nullptr, false, nullptr},
      {"epic cancelled", true, "cancelled", nullptr, false, nullptr},
      {"stopped at sign-in", true, std::nullopt, nullptr, false, nullptr},
      {"empty epic text with an old record", false, "success", nullptr, false, nullptr},
      {"file removed", true, "success", "y", true, "\nAn error occurred during epic goal iteration."},
  };
  for (const auto& c : cases) {
    ui.clear();
    ui.choice_requests.clear();
    ran.clear();
    // Written anew in each round because the last case deletes it and the content is compared at
    // the end of the others.
    file = root_.write(".zembra/s.md", std::string(kEpicFile));
    epic_runs = c.epic_runs;
    epic_status = c.status;
    // What an earlier, successful epic left behind.
    get_workflow_state().goal_status = "success";
    // The old record names the same file, so a command that trusted it would ask the question and
    // fail the count below.
    get_workflow_state().epic = Json{{"goals", Json::array()}, {"file", file.string()}};
    if (c.remove_file) {
      std::filesystem::remove(file);
      get_workflow_state().epic = std::nullopt;
    }
    if (c.answer) ui.choice_script = {c.answer};
    run();
    EXPECT_EQ(ui.choice_requests.size(), c.answer ? 1u : 0u) << c.name;
    EXPECT_TRUE(ran.empty()) << c.name;
    EXPECT_EQ(errors(), c.red ? std::vector<std::string>{c.red} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(hand_backs(), 1u) << c.name;
    EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned) << c.name;
    if (!c.remove_file) EXPECT_EQ(root_.read(".zembra/s.md"), kEpicFile) << c.name;
  }
  // Checked once after the loop; the case with the removed file is the one expected to report this
  // error.
  EXPECT_THAT(log_text(), HasSubstr("Unexpected error during epic goal iteration"));
}

TEST_F(EpicCmdTest, ResetWhileAskingEndsQuietly) {
  file = root_.write(".zembra/s.md", std::string(kEpicFile));
  // Throwing rt::Cancelled from the responder imitates a reset that arrives while the question is
  // open.
  ui.choice_responder = [](const std::vector<std::string>&) -> std::optional<std::string> { throw rt::Cancelled(); };
  run();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(hand_backs(), 1u);
  EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned);
}

}  // namespace
