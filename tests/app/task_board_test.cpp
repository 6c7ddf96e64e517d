/*
 * Runs abort_process against a recorded user interface and checks what it stops, what it leaves
 * alone and what it prints. A table drives most of it: each case sets an input mode, an optional
 * prompt and tasks of a chosen temper in the session's fields, then compares fields, prompt, log
 * and hand-back after one reset. Three single tests cover what a table cannot express: a field
 * refilled during the wait, the order of the two cancellations, and a second reset. Tasks move
 * only while the test drives the event loop, so several steps run it for a few milliseconds first.
 */
#include "app/task_board.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "app/prompt_editor.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Collects log lines of every logger while it is installed, as "level: message" lines.
class LogCapture {
 public:
  // Capture starts at construction, so create it after the set-up whose lines should not count.
  LogCapture() : sink_(std::make_shared<testkit::RecordingSink>()) { logger::add_sink(sink_); }
  // Detaching in the destructor also covers a test that a failed ASSERT leaves early.
  ~LogCapture() { logger::remove_sink(sink_); }
  std::string all() const {
    std::string out;
    for (auto& l : sink_->level_lines()) out += l + "\n";
    return out;
  }

 private:
  std::shared_ptr<testkit::RecordingSink> sink_;
};

// The recording Ui plus the input box the reset reads and empties.
class BoxUi : public testkit::RecordingUi, public PromptHost {
 public:
  // Starts with text so that an emptied box can be told from one the reset never touched.
  std::string box = "half-typed";
  std::string input_text() const override { return box; }
  void set_input_text(std::string_view text) override { box = std::string(text); }
  bool is_input_disabled() const override { return input_disabled; }
  // Counts only the hand-backs that show the command placeholder; enabling the box with another
  // text is not one.
  int receive_commands() const {
    int n = 0;
    for (auto& e : events)
      if (e == "enable_input:" + std::string(COMMAND_PLACEHOLDER)) ++n;
    return n;
  }
};

// How a task behaves when the reset cancels it.
enum class Kind {
  None,      // the field holds no task
  Finished,  // the task has already ended
  Running,   // ends at once when cancelled
  Stubborn,  // ignores the cancellation for longer than the bound
  Failing,   // raises an error while stopping
};

// Builds a task in the state its kind names. The one-hour sleeps outlast the tests, so a Running,
// Stubborn or Failing task moves on only through a cancellation.
rt::Task start(Kind kind) {
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::Finished: {
      auto t = rt::spawn([]() -> asio::awaitable<void> { co_return; }(), "finished");
      // The loop has to turn once for the task to end, so that the caller receives a handle that
      // is already done.
      rt::run_until_complete(rt::sleep(1ms));
      return t;
    }
    case Kind::Running:
      return rt::spawn([]() -> asio::awaitable<void> { co_await rt::sleep(1h); }(), "running");
    case Kind::Stubborn:
      return rt::spawn(
          []() -> asio::awaitable<void> {
            // The first cancellation is swallowed here. The second sleep must come after the
            // handler, because C++ does not allow co_await inside a catch block.
            try {
              co_await rt::sleep(1h);
            } catch (const rt::Cancelled&) {
            }
            co_await rt::sleep(1h);  // only a second cancel ends it
          }(),
          "stubborn");
    case Kind::Failing:
      return rt::spawn(
          []() -> asio::awaitable<void> {
            try {
              co_await rt::sleep(1h);
            } catch (const rt::Cancelled&) {
            }
            // Thrown after the cancellation was caught, so the task ends with an error instead of
            // ending as cancelled.
            throw std::runtime_error("stop failed");
          }(),
          "failing");
  }
  return {};
}

// The values index kFieldNames, so both must keep the same order.
enum Field { Chat, Goal, Iteration, Loader, Init, Reindex, Mcp, kFields };
// These are the names the reset uses in its log lines, which is why the first one is "chat task"
// and not the name of its field.
const char* kFieldNames[] = {"chat task",          "current_goal_task",  "current_goals_iteration_task",
                             "current_goal_loader_task", "current_init_task", "current_reindex_task",
                             "current_mcp_settings_task"};

// Returns a reference, so the same call places a task before the reset and reads what is left
// after it. The handles are spread over three parts of the session.
rt::Task& field(SessionStore& s, Field f) {
  switch (f) {
    case Chat: return s.chat.current_chat_task;
    case Goal: return s.workflow.current_goal_task;
    case Iteration: return s.workflow.current_goals_iteration_task;
    case Loader: return s.workflow.current_goal_loader_task;
    case Init: return s.tasks.current_init_task;
    case Reindex: return s.tasks.current_reindex_task;
    default: return s.tasks.current_mcp_settings_task;
  }
}

// Done means that the answer was set before the reset, so there is nothing left to cancel.
enum class Prompt { None, Pending, Done };
// What a field holds after the reset.
enum class After { Same, Empty };

// The table fills this by position, so a new member belongs at the end with a default, as
// quiet_log has.
struct Case {
  const char* name;
  InputMode mode;
  bool disabled;
  Prompt prompt;
  std::map<Field, Kind> tasks;
  // Expectations.
  bool hands_back;             // receive_command called
  // Only compared when the case has a prompt.
  bool prompt_cancelled;
  // Empty is listed for the fields the reset clears itself; a finished task that it left in place
  // counts as Same.
  std::map<Field, After> after;  // fields not listed keep what they held
  std::map<Field, bool> cancelled;  // task asked to stop (still running or ended cancelled)
  std::vector<std::string> log;     // substrings expected among the log lines
  bool quiet_log = false;           // no warning or error at all
};

class AbortProcess : public testkit::SessionFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The session keeps a plain pointer to the box, which lives as long as the fixture.
    session().tui = &box;
  }
  void TearDown() override {
    // End stubborn tasks so nothing outlives the test.
    for (auto& t : started)
      if (t && !t.done()) t.cancel();
    // A cancellation takes effect only when the loop runs, and that has to happen before the
    // session is taken down.
    rt::run_until_complete(rt::sleep(10ms));
    SessionFixture::TearDown();
  }
  BoxUi box;
  // Separate handles are needed because the reset may empty the fields that held the tasks.
  std::vector<rt::Task> started;
};

// Sets the session up from the case, runs one reset and compares. The greeting and the cleared
// issue are expected in each mode; the emptied box and the default thinking level belong to chat
// mode alone.
TEST_P(AbortProcess, ResetsAsTheModeAndTasksAsk) {
  const Case& c = GetParam();
  SessionStore& s = session();
  s.workflow.input_mode = c.mode;
  box.input_disabled = c.disabled;
  if (c.prompt != Prompt::None) {
    box.input_future = rt::make_input_future();
    if (c.prompt == Prompt::Done) box.input_future->set_result("y");
  }
  // Keeps its own handle, so the prompt can still be asked about its end whatever the reset does
  // with the box's one.
  rt::InputFuturePtr future = box.input_future;
  std::map<Field, rt::Task> tasks;
  for (auto [f, kind] : c.tasks) {
    tasks[f] = start(kind);
    field(s, f) = tasks[f];
    started.push_back(tasks[f]);
  }
  // Any level but the default would do: it makes the return to DEFAULT visible in chat mode and
  // its absence visible elsewhere.
  s.chat.thinking_level = ThinkingLevel::MAX;
  LogCapture logs;

  rt::run_until_complete(abort_process());

  // The next lines call front(), which is undefined on an empty list.
  ASSERT_FALSE(box.printed.empty());
  EXPECT_EQ(box.printed.front().text, "\nZembra has been reset, enter a command to continue.");
  EXPECT_EQ(box.printed.front().style, "yellow");
  EXPECT_EQ(s.workflow.issue, Json({{"yolo", false}}));
  // An exact count, so handing the box back twice is a failure as well.
  EXPECT_EQ(box.receive_commands(), c.hands_back ? 1 : 0);
  if (c.hands_back) {
    EXPECT_EQ(s.workflow.input_mode, InputMode::COMMAND);
  }
  if (future) {
    EXPECT_EQ(future->cancelled(), c.prompt_cancelled);
  }

  if (c.mode == InputMode::CHAT) {
    EXPECT_EQ(s.workflow.input_mode, InputMode::COMMAND);
    EXPECT_EQ(s.chat.thinking_level, ThinkingLevel::DEFAULT);
    EXPECT_EQ(box.box, "");
  } else {
    EXPECT_EQ(s.chat.thinking_level, ThinkingLevel::MAX);
    EXPECT_EQ(box.box, "half-typed");
  }

  for (auto& [f, task] : tasks) {
    SCOPED_TRACE(kFieldNames[f]);
    auto want = c.after.count(f) ? c.after.at(f) : After::Same;
    if (want == After::Empty) {
      EXPECT_FALSE(field(s, f));
    } else {
      // Compares handles, so the field must hold this very task and not merely some task.
      EXPECT_EQ(field(s, f), task);
    }
    bool was_cancelled = c.cancelled.count(f) && c.cancelled.at(f);
    if (c.tasks.at(f) == Kind::Running) {
      // A Running task ends as soon as it is cancelled, so being done tells whether the reset
      // asked it to stop.
      EXPECT_EQ(task.done(), was_cancelled);
    }
    if (c.tasks.at(f) == Kind::Stubborn) {
      EXPECT_FALSE(task.done());  // the wait did not cancel twice
    }
  }
  std::string all = logs.all();
  for (auto& want : c.log) EXPECT_THAT(all, HasSubstr(want));
  if (c.quiet_log) {
    EXPECT_EQ(all, "");
  }
}

// In chat mode the reset stops only the chat task; in the other modes it stops the rest and spares
// that one. Fields of stopped iteration, loader and MCP tasks are emptied, while goal, init and
// reindex keep their ended task. The prompt is handed back when the mode was not COMMAND, the box
// was disabled or a task was stopped, so idle_command_mode gets none and every_task_running gets
// one. A pending prompt is left uncancelled in COMMAND and MULTI_LINE mode.
INSTANTIATE_TEST_SUITE_P(
    Table, AbortProcess,
    ::testing::Values(
        Case{"idle_command_mode", InputMode::COMMAND, false, Prompt::None, {}, false, false, {}, {}, {}, true},
        Case{"multi_line_leaves_the_future_but_hands_back", InputMode::MULTI_LINE, false, Prompt::Pending, {},
             true, false, {}, {}, {}, true},
        Case{"disabled_box_is_handed_back", InputMode::COMMAND, true, Prompt::None, {}, true, false, {}, {}, {},
             true},
        Case{"picker_already_answered", InputMode::PICKER, false, Prompt::Done, {}, true, false, {}, {}, {}, true},
        Case{"pending_text_prompt", InputMode::WAITING_FOR_TEXT, false, Prompt::Pending, {}, true, true, {}, {},
             {}, true},
        Case{"pending_goal_prompt_and_goal_task", InputMode::WAITING_FOR_GOAL, true, Prompt::Pending,
             {{Goal, Kind::Running}}, true, true, {}, {{Goal, true}}, {}, true},
        Case{"pending_prompt_in_command_mode_is_not_a_wait", InputMode::COMMAND, false, Prompt::Pending, {}, false,
             false, {}, {}, {}, true},
        Case{"chat_without_answer_task", InputMode::CHAT, false, Prompt::Pending, {{Goal, Kind::Running}}, true,
             true, {}, {{Goal, false}}, {}, true},
        Case{"chat_with_finished_answer", InputMode::CHAT, false, Prompt::None, {{Chat, Kind::Finished}}, true,
             false, {{Chat, After::Empty}}, {}, {}, true},
        Case{"chat_with_running_answer", InputMode::CHAT, true, Prompt::Done,
             {{Chat, Kind::Running}, {Init, Kind::Running}}, true, false, {{Chat, After::Empty}},
             {{Chat, true}, {Init, false}}, {}, true},
        Case{"chat_answer_that_ignores_the_cancel", InputMode::CHAT, false, Prompt::None, {{Chat, Kind::Stubborn}},
             true, false, {{Chat, After::Empty}}, {{Chat, true}},
             {"warning: Cancelled chat task did not stop within the cleanup bound."}},
        Case{"every_task_running", InputMode::COMMAND, true, Prompt::None,
             {{Chat, Kind::Running}, {Goal, Kind::Running}, {Iteration, Kind::Running}, {Loader, Kind::Running},
              {Init, Kind::Running}, {Reindex, Kind::Running}, {Mcp, Kind::Running}},
             true, false, {{Iteration, After::Empty}, {Loader, After::Empty}, {Mcp, After::Empty}},
             {{Chat, false}, {Goal, true}, {Iteration, true}, {Loader, true}, {Init, true}, {Reindex, true},
              {Mcp, true}},
             {}, true},
        Case{"finished_tasks_cost_nothing", InputMode::COMMAND, false, Prompt::None,
             {{Goal, Kind::Finished}, {Iteration, Kind::Finished}, {Init, Kind::Finished},
              {Reindex, Kind::Finished}, {Mcp, Kind::Finished}},
             false, false, {}, {}, {}, true},
        Case{"stubborn_goal_task_is_left_running", InputMode::COMMAND, false, Prompt::None,
             {{Goal, Kind::Stubborn}, {Iteration, Kind::Running}}, true, false, {{Iteration, After::Empty}},
             {{Goal, true}, {Iteration, true}},
             {"warning: Cancelled current_goal_task did not stop within the cleanup bound."}},
        Case{"stubborn_mcp_load_still_counts_as_aborted", InputMode::COMMAND, false, Prompt::None,
             {{Mcp, Kind::Stubborn}}, true, false, {{Mcp, After::Empty}}, {{Mcp, true}},
             {"warning: Cancelled current_mcp_settings_task did not stop within the cleanup bound."}},
        Case{"failing_reindex_then_mcp", InputMode::COMMAND, false, Prompt::None,
             {{Reindex, Kind::Failing}, {Mcp, Kind::Running}}, true, false, {{Mcp, After::Empty}},
             {{Reindex, true}, {Mcp, true}},
             {"error: Exception while awaiting cancelled current_reindex_task: stop failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

class AbortProcessTest : public testkit::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    session().tui = &box;
  }
  BoxUi box;
};

// The reset may clear a field only if it still holds the task that was cancelled. Here the old
// task, while stopping, stores its successor in that field, and clearing it blindly would lose a
// live task.
TEST_F(AbortProcessTest, KeepsANewTaskPutInTheFieldWhileWaiting) {
  SessionStore& s = session();
  rt::Task replacement;
  rt::Task old = rt::spawn(
      [&replacement]() -> asio::awaitable<void> {
        try {
          co_await rt::sleep(1h);
        } catch (const rt::Cancelled&) {
        }
        replacement = rt::spawn([]() -> asio::awaitable<void> { co_await rt::sleep(1h); }(), "next");
        // Runs inside abort_process, during its wait for the old task.
        get_workflow_state().current_goals_iteration_task = replacement;
      },
      "old");
  s.workflow.current_goals_iteration_task = old;

  rt::run_until_complete(abort_process());

  EXPECT_TRUE(old.done());
  ASSERT_TRUE(replacement);
  EXPECT_EQ(s.workflow.current_goals_iteration_task, replacement);
  EXPECT_FALSE(replacement.done());
  // This fixture does not end tasks by itself, so the survivor is stopped here and the loop is run
  // to let it finish.
  replacement.cancel();
  rt::run_until_complete(rt::sleep(10ms));
}

TEST_F(AbortProcessTest, WaitingWorkflowSeesThePromptEndBeforeItsTaskIsCancelled) {
  SessionStore& s = session();
  s.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  std::vector<std::string> seen;
  rt::Task goal = rt::spawn(
      [&]() -> asio::awaitable<void> {
        // The goal opens its own prompt, as a workflow does when it asks the user something.
        box.input_future = rt::make_input_future();
        try {
          co_await box.input_future->wait();
          seen.push_back("answered");
        } catch (const rt::Cancelled&) {
          seen.push_back("prompt cancelled");
        }
        try {
          co_await rt::sleep(1h);
        } catch (const rt::Cancelled&) {
          seen.push_back("task cancelled");
        }
      },
      "goal");
  s.workflow.current_goal_task = goal;
  rt::run_until_complete(rt::sleep(10ms));  // the goal now waits on its prompt

  rt::run_until_complete(abort_process());

  // Both entries need a cancellation of their own. Had only the task been cancelled, that would
  // have been spent on the prompt wait, and the goal would still be in its one-hour sleep.
  EXPECT_THAT(seen, ::testing::ElementsAre("prompt cancelled", "task cancelled"));
  EXPECT_TRUE(goal.done());
  EXPECT_EQ(s.workflow.current_goal_task, goal);  // the goal field keeps its task
}

TEST_F(AbortProcessTest, SecondResetFindsOnlyFinishedTasks) {
  SessionStore& s = session();
  s.workflow.current_goal_task = start(Kind::Running);
  s.tasks.current_init_task = start(Kind::Running);
  // Afterwards both fields still hold their ended tasks, which the second reset must recognise as
  // finished.
  rt::run_until_complete(abort_process());
  // Drops the first reset's output, so the checks below see the second one alone.
  box.clear();
  LogCapture logs;

  rt::run_until_complete(abort_process());

  EXPECT_EQ(logs.all(), "");
  EXPECT_TRUE(box.events.empty());  // nothing aborted, command mode, box enabled: no hand-back
  // The one print left is the reset message itself.
  EXPECT_EQ(box.printed.size(), 1u);
}

}  // namespace
}  // namespace zembra
