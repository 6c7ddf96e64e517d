// The goal runs that once crashed the optimised build right after the coding stage, each repeated
// in fresh processes so that a fault that strikes only now and then cannot pass by luck: the
// command-line goal, a goal file loaded with /load-goals, a #full-auto goal, and a coding call that
// fails over to the next candidate after the first one's writes. Every run must end in its commit
// and a clean exit; a crash fails at once with its signal (see TmuxSession).
#include <chrono>
#include <filesystem>
#include <memory>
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

constexpr int kRuns = 5;

const std::string kGoalText = "Add a greet(name) function to app.py";
const std::string kCommitMessage =
    "Add greet(name) to app.py\n\nModified files:\n  - app.py\n    Added greet(name).\n";

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

// The first candidate writes app.py and reports it.
Json happy_coding_turns() {
  return Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
                      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}})});
}

// The first candidate writes junk and a stray file, then its relay fails; the next candidate (the
// OpenRouter twin, through the generic relay) does the work.
Json failover_coding_turns() {
  Json turns = Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", "junk\n"),
                                                                     file_write_call("notes.txt", "stray\n")})}}),
                            coding_turn({{"fault", {{"status", 500}}}})});
  for (Json turn : happy_coding_turns()) {
    turn["relay"] = "generic_relay";
    turns.push_back(std::move(turn));
  }
  return turns;
}

class RepeatedGoalRunsInTmux : public GoalInTmux {
 protected:
  // The goal's commit on top of the first one, with app.py as the goal wants it, and nothing
  // left over in the tree.
  void expect_goal_committed() {
    EXPECT_EQ(rstrip_lines(git({"rev-list", "--count", "HEAD"})), "2");
    EXPECT_EQ(rstrip_lines(git({"log", "-1", "--format=%B"})), rstrip_lines(kCommitMessage));
    EXPECT_EQ(git({"show", "HEAD:app.py"}), kGoalAppGreet);
    EXPECT_EQ(git({"status", "--porcelain"}), "");
  }

  // Waits for the end of the goal and the prompt back in command mode.
  void wait_for_goal_end(TmuxSession& app) {
    ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", std::chrono::seconds(120))) << app.last_screen() << script_state().dump(2);
    ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  }

  // /quit, and the program ends normally.
  void quit(TmuxSession& app) {
    app.type("/quit");
    app.send_keys({"Enter"});
    ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
    EXPECT_EQ(app.exit_status(), 0) << app.last_screen();
  }

  // /goal with the goal text, typed at the prompt.
  void enter_goal(TmuxSession& app, const std::string& text) {
    app.type("/goal");
    app.send_keys({"Enter"});
    ASSERT_TRUE(app.wait_for_text("Please enter your goal.")) << app.last_screen();
    app.type(text);
    app.send_keys({"C-s"});
  }
};

TEST_F(RepeatedGoalRunsInTmux, CommandLineGoalCommitsAndExitsEveryRun) {
  const fs::path goal_file = home_.path() / "goal.md";
  write_text(goal_file, kGoalText + "\n");
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    reset_project();
    load_script(happy_coding_turns());
    TmuxSession app({zembra_binary().string(), "--goal", goal_file.string(), "--exit", "--no-index", "--full-auto"},
                    project(), env_, 150, 60);
    ASSERT_TRUE(app.wait_for_exit(std::chrono::seconds(120))) << app.last_screen() << script_state().dump(2);
    EXPECT_EQ(app.exit_status(), 0) << app.last_screen();
    EXPECT_TRUE(contains(app.last_screen(), "CLI goal completed successfully.")) << app.last_screen();
    expect_goal_committed();
    if (HasFailure()) return;
  }
}

TEST_F(RepeatedGoalRunsInTmux, LoadedGoalFileCommitsEveryRun) {
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    reset_project();
    // A bare file name is looked up in the project's .zembra folder.
    const fs::path goal_file = project() / ".zembra" / "goals.md";
    write_text(goal_file, "# === GOAL ===\n- [ ] **complete**\n" + kGoalText + "\n");
    load_script(happy_coding_turns());
    auto app = start();
    app->type("/load-goals goals.md");
    app->send_keys({"Enter"});
    answer_questions_and_accept(*app);
    if (HasFatalFailure()) return;
    wait_for_goal_end(*app);
    if (HasFatalFailure()) return;
    expect_goal_committed();
    // Marked once the goal's run has ended, after its last words on the screen.
    EXPECT_TRUE(testkit::wait_until([&] { return goal_loader::goal_loader(goal_file)["goals"][0]["complete"] == true; }))
        << read_text(goal_file);
    quit(*app);
    if (HasFailure()) return;
  }
}

TEST_F(RepeatedGoalRunsInTmux, FullAutoGoalCommitsEveryRun) {
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    reset_project();
    load_script(happy_coding_turns());
    auto app = start();
    enter_goal(*app, kGoalText + " #full-auto");
    if (HasFatalFailure()) return;
    wait_for_goal_end(*app);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(contains(app->capture(), "#full-auto directive detected. Skipping clarification step."))
        << app->capture();
    expect_goal_committed();
    quit(*app);
    if (HasFailure()) return;
  }
}

TEST_F(RepeatedGoalRunsInTmux, FailoverAfterTheFirstCandidatesWritesCommitsEveryRun) {
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    reset_project();
    load_script(failover_coding_turns());
    auto app = start();
    run_goal_to_acceptance(*app);
    if (HasFatalFailure()) return;
    wait_for_goal_end(*app);
    if (HasFatalFailure()) return;
    expect_goal_committed();
    EXPECT_FALSE(fs::exists(project() / "notes.txt"));
    // Both candidates answered: the failover really happened.
    EXPECT_EQ(relay_bodies("generic_relay").size(), static_cast<std::size_t>(2 * run));
    quit(*app);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zembra::test
