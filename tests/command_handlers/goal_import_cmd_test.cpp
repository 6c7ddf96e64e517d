/*
 * Runs the goal-loading command against a temporary project folder, with the real goal pipeline
 * swapped for a coroutine that records its input and decides the outcome by goal text. A test
 * writes a goal file, runs the command to its end, then compares the goals that ran, the coloured
 * messages and the file as rewritten. The command, the stub and the tests share the workflow
 * state, which holds the goal status, the input mode and two task handles. The path functions
 * behind the command are also called directly, and the last test cancels the work at two levels.
 */
#include "command_handlers/goal_import_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "pipelines/goal_cycle.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace {

using namespace zembra;
using namespace zembra::command_handlers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class GoalImportCmdTest : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    // The stub holds a pointer to this fixture, so TearDown has to empty the services before the
    // fixture goes away; otherwise a later goal run would call into a destroyed object.
    goal_cycle::cycle_services().goal_pipeline = [this](std::string goal,
                                                        std::optional<std::string> epic) -> rt::awaitable<void> {
      return pipeline(std::move(goal), std::move(epic));
    };
  }
  void TearDown() override {
    goal_cycle::cycle_services() = {};
    LoggingSessionFixture::TearDown();
  }

  // Stands in for a goal run. The goal is recorded before the first suspension, so a waiting test
  // can use the size of `ran` to tell that a goal has started.
  rt::awaitable<void> pipeline(std::string goal, std::optional<std::string> epic) {
    ran.push_back(goal);
    epics.push_back(epic);
    // Cleared first, so the "success" of the previous goal cannot be read as the result of this
    // one when it throws or is cancelled before the last line.
    get_workflow_state().goal_status = std::nullopt;
    co_await rt::sleep(std::chrono::milliseconds(1));
    // The three selectors are compared with the whole goal text. Left empty, they match no goal
    // used here, so a goal succeeds by default.
    if (goal == throw_on) throw std::runtime_error(throw_message);
    if (goal == hang_on) co_await rt::sleep(std::chrono::hours(1));
    get_workflow_state().goal_status = goal == fail_on ? "failure" : "success";
  }

  // Runs the command as the dispatcher does (a task of its own) and waits for its end.
  void run(Params params) {
    // The coroutine reads `params` through the temporary lambda, which lives until the end of this
    // full expression; run_until_complete has to finish within it.
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      rt::Task task = rt::spawn(goal_import_cmd(std::move(params)), "load-goals");
      co_await rt::join(task);
    }());
  }

  // The prompt came back once, in command mode, and both task fields are empty.
  void expect_handed_back() {
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(get_workflow_state().current_goal_loader_task);
    EXPECT_FALSE(get_workflow_state().current_goals_iteration_task);
    EXPECT_FALSE(ui.input_disabled);
    // This is the first event since `ui` was last cleared, so a test that runs the command again
    // must clear `ui` in between or it checks the old run's event.
    EXPECT_EQ(ui.events.front(), "disable_input:Loading goals");
  }

  // Both lists grow together, but the tests clear only `ran`; the indexes of `epics` match it only
  // until then.
  std::vector<std::string> ran;
  std::vector<std::optional<std::string>> epics;
  std::string fail_on, throw_on, hang_on, throw_message = "boom";
};

TEST_F(GoalImportCmdTest, UsageErrors) {
  // No parameters, an empty list and two words: only exactly one word is accepted.
  for (Params params : {Params(), Params(std::vector<std::string>{}), Params(std::vector<std::string>{"a", "b"})}) {
    ui.clear();
    run(params);
    EXPECT_EQ(ui.texts_in("red"), std::vector<std::string>{"\nError: /load-goals requires one filename or filepath. "
                                                             "Usage: /load-goals <filename-or-path>"});
    // A usage error also comes after the input was disabled, so the hand-back matters here too.
    expect_handed_back();
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(GoalImportCmdTest, RunsTheOpenGoalsAndMarksThem) {
  // One goal is already ticked, one has no checkbox and one has an open checkbox. The checkbox
  // line is not part of the goal text: the pipeline gets "Third" alone.
  const std::string text =
      "# ===EPIC===\nThe epic\n"
      "# ===GOAL===\n- [x] **Complete**\nDone before\n"
      "# ===GOAL===\nSecond\n"
      "# ===GOAL===\n- [ ] **Complete**\nThird\n";
  root_.write(".zembra/plan.md", text);
  run(std::vector<std::string>{"plan"});
  EXPECT_THAT(ran, ElementsAre("Second", "Third"));
  EXPECT_EQ(epics[0], "The epic");
  // The goal ticked beforehand keeps its own spelling, "- [x]". The other two end with the same "
  // - [X]" line, inserted for Second and put in place of the open box for Third.
  EXPECT_EQ(root_.read(".zembra/plan.md"),
            "# ===EPIC===\nThe epic\n"
            "# ===GOAL===\n- [x] **Complete**\nDone before\n"
            "# ===GOAL===\n - [X] **Complete**\nSecond\n"
            "# ===GOAL===\n - [X] **Complete**\nThird\n");
  expect_handed_back();

  // Run again: nothing is left, and the message names the file as typed.
  ran.clear();
  ui.clear();
  // This run depends on the ticks the first one wrote to the file.
  run(std::vector<std::string>{"plan"});
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(ui.texts_in("yellow"), std::vector<std::string>{"\nNo incomplete goals remain in 'plan'."});
}

TEST_F(GoalImportCmdTest, AFailingGoalStopsTheRunAndLeavesTheRestOfTheFile) {
  const std::string text = "# ===GOAL===\nOne\n\n# ===GOAL===\nTwo\n\n# ===GOAL===\nThree\n";
  root_.write("docs/goals.md", text);
  fail_on = "Two";
  ::testing::internal::CaptureStdout();
  run(std::vector<std::string>{"docs/goals.md"});
  // The whole captured output is compared, so an extra line on stdout would fail the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to complete goal: Two\n");
  EXPECT_THAT(ran, ElementsAre("One", "Two"));
  // One keeps its tick although the run stopped at Two, and the blank lines between the sections
  // survive the rewrite.
  EXPECT_EQ(root_.read("docs/goals.md"), "# ===GOAL===\n - [X] **Complete**\nOne\n\n# ===GOAL===\nTwo\n\n# ===GOAL===\nThree\n");
  expect_handed_back();
}

TEST_F(GoalImportCmdTest, LoadOutcomes) {
  root_.write(".zembra/empty.md", "just notes\n");
  root_.write(".zembra/bad.md", "# ===GOAL===\n- [done] **Complete**\nA\n");
  // The byte 0xE9 followed by a newline is not valid UTF-8.
  root_.write(".zembra/latin1.md", "# ===GOAL===\ncaf\xe9\n");
  root_.write("docs/plan.md", "# ===GOAL===\nFrom docs\n");
  root_.write(".zembra/.plan.md", "# ===GOAL===\nHidden\n");
  root_.write("old.docs/plan.md", "# ===GOAL===\nOld docs\n");
  // The goal text alone is 4 * 1,048,576 + 1 = 4,194,305 bytes, so the file is over 4 MiB with or
  // without its heading.
  root_.write(".zembra/big.md", "# ===GOAL===\n" + std::string((std::size_t{4} << 20) + 1, 'x'));
  fs::create_directories(root_ / ".zembra/folder.md");
  // A blocking open for reading would wait for a writer that never comes. The assertion matters
  // because without the FIFO the case would pass as a missing file.
  ASSERT_EQ(::mkfifo((root_ / ".zembra/fifo.md").c_str(), 0600), 0);
  zembra::testkit::TempDir outside;
  outside.write("plan.md", "# ===GOAL===\nOutside\n");
  // Both links lead to a goal file that exists and is well formed, so a refusal cannot come from a
  // missing target.
  fs::create_symlink(outside.path(), root_ / "out");
  fs::create_symlink(outside / "plan.md", root_ / ".zembra/linked.md");

  struct Case {
    const char* name;
    const char* red;       // nullptr: none
    const char* yellow;    // nullptr: none
    const char* ran;       // nullptr: no goal ran
  };
  // A bare name is looked up in .zembra, one with a slash from the project root, and a missing .md
  // is supplied. The dot in ".plan" or in the folder "old.docs" does not count as an extension.
  const std::vector<Case> cases{
      {"empty", nullptr, "\nNo goals found in the file", nullptr},
      {"bad.md", "\nInvalid goal file", nullptr, nullptr},
      {"latin1", "\nUnable to load goals", nullptr, nullptr},
      {"plan.txt", "\nUnable to load goals", nullptr, nullptr},
      {"docs/plan", nullptr, nullptr, "From docs"},
      {".plan", nullptr, nullptr, "Hidden"},
      {"old.docs/plan", nullptr, nullptr, "Old docs"},
      {"folder.md", "\nUnable to load goals", nullptr, nullptr},
      {"fifo.md", "\nUnable to load goals", nullptr, nullptr},
      {"../plan.md", "\nUnable to load goals", nullptr, nullptr},
      {"/tmp/plan.md", "\nUnable to load goals", nullptr, nullptr},
      {"C:\\plan.md", "\nUnable to load goals", nullptr, nullptr},
      {"out/plan.md", "\nUnable to load goals", nullptr, nullptr},
      {"linked.md", "\nUnable to load goals", nullptr, nullptr},
      {"missing", "\nUnable to load goals", nullptr, nullptr},
      {"docs/none.md", "\nUnable to load goals", nullptr, nullptr},
      {"big.md", "\nUnable to load goals", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ui.clear();
    ran.clear();
    run(std::vector<std::string>{c.name});
    // A nullptr turns into an empty list, so a case also fails on a message in the colour it does
    // not expect.
    EXPECT_EQ(ui.texts_in("red"), c.red ? std::vector<std::string>{c.red} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(ui.texts_in("yellow"), c.yellow ? std::vector<std::string>{c.yellow} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(ran, c.ran ? std::vector<std::string>{c.ran} : std::vector<std::string>{}) << c.name;
    expect_handed_back();
  }
  EXPECT_EQ(outside.read("plan.md"), "# ===GOAL===\nOutside\n");
  // The path rules' own messages travel only inside the error.
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("project root")));
}

TEST_F(GoalImportCmdTest, PathRules) {
  struct Abs {
    const char* text;
    bool absolute;
  };
  // Windows forms are judged by their text on this platform too: a drive needs a separator after
  // it, and a single leading backslash is not enough.
  for (const auto& c : std::vector<Abs>{{"/tmp/plan.md", true},
                                        {"C:\\plan.md", true},
                                        {"C:/plan.md", true},
                                        {"\\\\server\\share\\plan.md", true},
                                        {"//server/share/plan.md", true},
                                        {"C:plan.md", false},
                                        {"\\plan.md", false},
                                        {"plan.md", false}})
    EXPECT_EQ(_is_absolute_path(c.text), c.absolute) << c.text;

  const fs::path root = fs::canonical(root_.path());
  // Nothing exists at this path, and it still resolves, with the name as typed and no .md added.
  EXPECT_EQ(_resolve_goal_file("plan", root), root / ".zembra/plan");
  EXPECT_EQ(_resolve_goal_file("C:plan.md", root), root / ".zembra/C:plan.md");
  // The backslash makes this more than a bare name, so it starts at the root instead of .zembra,
  // yet it stays an ordinary character in the result.
  EXPECT_EQ(_resolve_goal_file("a\\b.md", root), root / "a\\b.md");
  EXPECT_EQ(_resolve_goal_file("docs/../plan.md", root), root / "plan.md");
  try {
    _resolve_goal_file("C:/x.md", root);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "absolute paths are not permitted");
  }
  try {
    _resolve_goal_file("../x.md", root);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the path must remain within the project root");
  }
  // A state folder that is a link out of the project refuses every bare name.
  zembra::testkit::TempDir outside;
  outside.write("plan.md", "# ===GOAL===\nA\n");
  // create_symlink throws if .zembra already exists, so nothing earlier in this test may create
  // that folder.
  fs::create_symlink(outside.path(), root / ".zembra");
  EXPECT_THROW(_resolve_goal_file("plan.md", root), std::invalid_argument);
}

TEST_F(GoalImportCmdTest, GoalRunErrorsAndCancellation) {
  root_.write(".zembra/g.md", "# ===GOAL===\nOne\n# ===GOAL===\nTwo\n");
  throw_on = "One";
  throw_message = "";
  run(std::vector<std::string>{"g.md"});
  // With an empty exception text the line still appears and ends after the colon and space.
  EXPECT_EQ(ui.texts_in("red"), std::vector<std::string>{"\nAn error occurred during loaded goal iteration: "});
  EXPECT_THAT(log_text(), HasSubstr("Unexpected error during loaded goal iteration"));
  expect_handed_back();

  // The reset cancels the goal run stored in the workflow: nothing shown, the prompt comes back.
  throw_on.clear();
  hang_on = "Two";
  ui.clear();
  ran.clear();
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task task = rt::spawn(goal_import_cmd(std::vector<std::string>{"g.md"}), "load-goals");
    // One threw in the first run and was not ticked, so this run starts with it again; a size of
    // two means that Two has begun.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return ran.size() >= 2; }));
    EXPECT_EQ(get_workflow_state().current_goal_loader_task, task);
    get_workflow_state().current_goals_iteration_task.cancel();
    co_await rt::join(task);
  }());
  EXPECT_TRUE(ui.texts_in("red").empty());
  EXPECT_EQ(root_.read(".zembra/g.md"), "# ===GOAL===\n - [X] **Complete**\nOne\n# ===GOAL===\nTwo\n");
  expect_handed_back();

  // Cancelling the command's own task ends the goal run too; a task someone else stored stays.
  ui.clear();
  ran.clear();
  root_.write(".zembra/h.md", "# ===GOAL===\nTwo\n");
  rt::Task other;
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task task = rt::spawn(goal_import_cmd(std::vector<std::string>{"h.md"}), "load-goals");
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return !ran.empty(); }));
    // Keep the handle now, because the field is overwritten two lines below and the goal run could
    // not be checked afterwards.
    rt::Task cycle = get_workflow_state().current_goals_iteration_task;
    other = rt::spawn([]() -> rt::awaitable<void> { co_return; }, "other");
    get_workflow_state().current_goals_iteration_task = other;
    task.cancel();
    co_await rt::join(task);
    // Joining the command does not by itself show that the goal run has ended, so wait for that
    // separately, with a limit.
    co_await rt::wait_done(cycle, testkit::kConditionLimit);
    EXPECT_TRUE(cycle.done());
  }());
  // The command empties this field only while it holds its own goal run. That is why
  // expect_handed_back, which wants both fields empty, is not used here.
  EXPECT_EQ(get_workflow_state().current_goals_iteration_task, other);
  EXPECT_FALSE(get_workflow_state().current_goal_loader_task);
}

}  // namespace
