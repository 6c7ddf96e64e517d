// The goal pipeline's driver and steps with scripted stages: the order of a run, its gates and
// outcomes, the clarification rounds, the proposal menu, the code phase with its checkpoints, the
// goal-context file, the test/lint/build gates and the command-line directives. The auto-commit
// has its own tests (auto_commit_test.cpp).
#include "pipelines/goal_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoints.hpp"
#include "checkpoints/goal_command_note.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "pipelines/goal_checks.hpp"
#include "pipelines/goal_code_phase.hpp"
#include "pipelines/goal_context_file.hpp"
#include "pipelines/goal_planning.hpp"
#include "pipelines/goal_preparation.hpp"
#include "pipelines/goal_stages.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::goal_pipeline {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records the prefill of the input box and the styled lines as one text each.
class PipelineUi : public testkit::RecordingUi {
 public:
  // The text last placed in the input box, which shows what the user was given to edit.
  std::string box;
  std::vector<std::string> styled;
  void set_input_text(std::string_view text) override { box = std::string(text); }
  std::string input_text() const override { return box; }
  // Keeps one entry per call: the joined text, two spaces, then the styles in brackets with a bar
  // after each, as in "[white|green|default|]". The text also goes into printed under the style
  // "styled", so that searches there find it as well.
  void print_styled(const std::vector<StyledSegment>& segments) override {
    std::string all, styles;
    for (const auto& s : segments) {
      all += s.text;
      styles += s.style + "|";
    }
    styled.push_back(all + "  [" + styles + "]");
    printed.push_back({all, "styled"});
  }
};

// A goal record shaped as the issue builder makes it; words starting with "#" are directives.
Json fake_issue(const std::string& text) {
  // The record starts with the focus "**", and user_lists holds its own copy of focus and ignore,
  // apart from the top-level ones.
  Json issue = {{"goal", ""},         {"files", Json::array()},  {"focus", {"**"}},
                {"ignore", Json::array()}, {"modified_files", Json::array()}, {"deltas", Json::array()},
                {"directives", Json::array()}, {"user_lists", {{"focus", {"**"}}, {"ignore", Json::array()}}}};
  std::string goal;
  std::size_t i = 0;
  // Splits at single spaces. "Fix it #no-commit #yolo" gives the goal "Fix it", two directives and
  // the keys no_commit and yolo set to true. Empty words from doubled spaces are dropped, so the
  // goal is rejoined with one space between words.
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    const std::string word = text.substr(i, j - i);
    if (!word.empty() && word[0] == '#') {
      issue["directives"].push_back(word);
      std::string key = word.substr(1);
      // Hyphens become underscores but case is kept, so "#NO-CLARIFY" sets the key NO_CLARIFY and
      // not no_clarify.
      for (auto& c : key)
        if (c == '-') c = '_';
      issue[key] = true;
    } else if (!word.empty()) {
      goal += (goal.empty() ? "" : " ") + word;
    }
    // At the last word j is the text's size, so i goes one past it and the loop ends.
    i = j + 1;
  }
  issue["goal"] = goal;
  return issue;
}

// Runs the real driver and steps over scripted stages. The stages set in SetUp, is_initialised
// apart, add their name to calls and then return what the fields at the end of the class hold. A
// test shapes a run by changing those fields or replacing a stage, and judges it by the order of
// calls, the recorded output and the issue.
class GoalPipelineTest : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    // The session keeps a plain pointer, so pui has to be a member that lasts as long as the
    // session uses it.
    session().tui = &pui;
    // Starts from the default table, so a stage replaced by an earlier test cannot carry over.
    // TearDown does the same because the lambdas below capture this.
    reset_stages();
    Stages& s = stages();
    s.issue_builder = [this](const std::string& text) {
      calls.push_back("issue_builder");
      return fake_issue(text);
    };
    s.is_initialised = [] { return true; };
    s.set_project_files = [this]() -> rt::awaitable<void> {
      calls.push_back("set_project_files");
      // Fills the project state as a refresh would, since later steps compare planned files with
      // this list.
      get_project_state().project_files = project_files;
      co_return;
    };
    s.project_digests = [this]() -> rt::awaitable<void> {
      calls.push_back("project_digests");
      co_return;
    };
    s.ensure_balance = [this]() -> rt::awaitable<bool> {
      calls.push_back("ensure_balance");
      co_return balance_ok;
    };
    s.check_and_warn_low_balance = [this]() -> rt::awaitable<void> {
      calls.push_back("low_balance");
      co_return;
    };
    s.file_picker = [this](Json) -> rt::awaitable<std::vector<std::string>> {
      calls.push_back("file_picker");
      co_return picked;
    };
    s.goal_questions = [this](Json, bool) -> rt::awaitable<Json> {
      calls.push_back("goal_questions");
      // An empty array means the model has no more questions, which ends the clarification rounds.
      // Each queued round is used once.
      if (question_rounds.empty()) co_return Json::array();
      Json q = question_rounds.front();
      question_rounds.erase(question_rounds.begin());
      co_return q;
    };
    s.goal_rephrase = [this](Json issue) -> rt::awaitable<std::string> {
      calls.push_back("goal_rephrase");
      // With rephrased left empty the goal comes back as it was, which is the case of a rewrite
      // that changes nothing.
      co_return rephrased.empty() ? issue["clarified_goal"].get<std::string>() : rephrased;
    };
    s.solution_plan = [this](std::optional<std::string> prev, std::optional<std::string> feedback,
                             std::optional<double> dev_time) -> rt::awaitable<Json> {
      calls.push_back("solution_plan");
      // Absent arguments are stored as null, so a test can tell "not given" from an empty text.
      plan_args.push_back(Json{{"prev", prev ? Json(*prev) : Json(nullptr)},
                               {"feedback", feedback ? Json(*feedback) : Json(nullptr)},
                               {"dev_time", dev_time ? Json(*dev_time) : Json(nullptr)}});
      Json p = proposal;
      // Numbers the plans by call, so a test can see which plan was sent back with the feedback.
      p["text"] = "Plan " + std::to_string(plan_args.size());
      co_return p;
    };
    s.subtask_plan = [this]() -> rt::awaitable<Json> {
      calls.push_back("subtask_plan");
      if (subtasks_fail) throw std::runtime_error("no plan");
      co_return subtasks;
    };
    s.code_writer = [this](std::optional<Json> subtask, std::optional<ThinkingLevel> level) -> rt::awaitable<Json> {
      // The entry shows how the writer was called: "code_writer" for the whole goal,
      // "code_writer:one" for a subtask, with ":MORE" added when a thinking level was passed,
      // whichever level it is.
      calls.push_back(std::string("code_writer") + (subtask ? ":" + subtask->value("short_desc", std::string()) : "") +
                      (level ? ":MORE" : ""));
      if (subtask) writer_subtasks.push_back(*subtask);
      // A test's own body takes over here, after the call has been recorded. It can write files,
      // wait or throw, and its result replaces the default deltas.
      if (code_writer_body) co_return co_await code_writer_body(subtask);
      co_return deltas;
    };
    s.test_command_probe = [this]() -> rt::awaitable<std::optional<std::string>> {
      calls.push_back("test_command_probe");
      // A probe can fail in two ways, by throwing or by returning nothing, and the test phase has
      // to treat both as no command found.
      if (probe_fails) throw std::runtime_error("all candidates failed");
      co_return probed;
    };
    s.test_repair = [this](std::string cmd) -> rt::awaitable<void> {
      calls.push_back("test_repair:" + cmd);
      co_return;
    };
    s.lint_pass = [this]() -> rt::awaitable<void> {
      calls.push_back("lint_pass");
      co_return;
    };
    s.project_build = [this]() -> rt::awaitable<void> {
      calls.push_back("project_build");
      co_return;
    };
    s.goal_headline = [this]() -> rt::awaitable<std::string> {
      calls.push_back("goal_headline");
      co_return headline;
    };
    session().auth.user_id = "uid-1";
    // The token is what gets a run past the sign-in gate. A test that wants to be stopped there
    // resets it.
    session().auth.firebase_id_token = "token";
    // Keeps runs from committing unless the goal itself says #commit.
    get_project_state().project_config = Json{{"auto_commit", false}};
    fs::create_directories(root() / ".zembra");
  }
  void TearDown() override {
    reset_stages();
    LoggingSessionFixture::TearDown();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt::run_until_complete(std::move(op));
  }
  std::string text() const { return pui.all_text(); }
  bool printed(const std::string& t, const std::string& style) const { return pui.was_printed(t, style); }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  PipelineUi pui;
  std::vector<std::string> calls;
  std::vector<std::string> project_files{"app.py", "old.py", "tests/test_app.py"};
  std::vector<std::string> picked{"app.py"};
  std::vector<Json> question_rounds;
  std::string rephrased;
  // Three hours is below the limit for splitting into subtasks, and it gives the savings line its
  // 3h0m and $150.
  Json proposal = {{"text", "Plan"}, {"dev_time", 3}, {"modify_files", {"app.py"}}, {"context_files", Json::array()},
                   {"file_removes", Json::array()}};
  std::vector<Json> plan_args;
  Json subtasks = Json::array();
  bool subtasks_fail = false;
  std::vector<Json> writer_subtasks;
  // When empty, the writer stage returns deltas instead.
  std::function<rt::awaitable<Json>(std::optional<Json>)> code_writer_body;
  Json deltas = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Added greet()."}}});
  bool balance_ok = true;
  bool probe_fails = false;
  std::optional<std::string> probed;
  std::string headline = "Add greet";
};

// ---- The driver ------------------------------------------------------------------------------------

TEST_F(GoalPipelineTest, HappyRoadRunsTheStagesInOrderAndEndsAsSuccess) {
  // Answers the one menu of this run, the question whether to accept the plan.
  pui.choice_script = {"y"};
  session().cli_options = Json{{"no_index", true}};
  // An approval holds for a single goal, so this entry must be gone once the run ends.
  get_workflow_state().approved_shell_commands.insert("ls");
  run(goal_pipeline("Add greet #no-clarify"));
  // (A file-list refresh may follow in the background.)
  calls.resize(8);
  // The balance is checked before the issue is even built. No test or build stage appears because
  // neither is enabled, yet linting runs regardless, and the low-balance check closes the run.
  EXPECT_THAT(calls, ElementsAre("ensure_balance", "issue_builder", "set_project_files", "file_picker",
                                 "solution_plan", "code_writer", "lint_pass", "low_balance"));
  EXPECT_EQ(get_workflow_state().goal_status, "success");
  EXPECT_TRUE(printed("\nSkipping codebase indexing due to --no-index flag.", "yellow"));
  EXPECT_TRUE(printed("\n#no-clarify directive detected. Skipping clarification step.", "yellow"));
  EXPECT_TRUE(printed("\nTask completed! Zem on! \U0001F918", "green"));
  // Three hours at $50 an hour make the $150.
  EXPECT_THAT(pui.styled, ElementsAre("\nPS: You saved ~3h0m of developer time, saving you ~$150 [$50/h]  "
                                      "[white|green|default|]"));
  EXPECT_DOUBLE_EQ(session().usage.total_dev_time, 3.0);
  EXPECT_TRUE(get_workflow_state().approved_shell_commands.empty());
  // Shell approval by #yolo ends with the goal, and the checkpoint id is dropped with it, so the
  // next goal starts with neither.
  EXPECT_EQ(get_issue()["yolo"], false);
  EXPECT_FALSE(get_issue().contains("checkpoint_id"));
  EXPECT_EQ(pui.events.back(), "enable_input:Enter a command (/help for help)");
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  // The saved goal is the raw text with its directive, not the cleaned goal from the issue.
  EXPECT_EQ(testkit::read_file(root() / ".zembra/last_goal.md"), "Add greet #no-clarify");
  EXPECT_TRUE(fs::exists(root() / ".zembra/prev_goal_context.md"));
}

// A commit git refuses (no author identity) shows git's error and that the changes are not
// committed; the goal still ends in its success report: the commit never fails a goal.
TEST_F(GoalPipelineTest, ACommitGitRefusesStillEndsTheGoalAsSuccess) {
  auto git = [this](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root().string()});
    return test::run_command(args).output;
  };
  root_.write("app.py", "v0\n");
  // Keeps the state folder out of the repository, so that app.py is the only change in question.
  root_.write(".gitignore", ".zembra/\n");
  git({"init", "-q", "-b", "main"});
  git({"add", "."});
  // The identity is given for this one command only and is not stored in the repository, so the
  // later commit cannot pick it up.
  git({"-c", "user.email=t@example.com", "-c", "user.name=Tester", "commit", "-q", "-m", "init"});
  // Stops git from making up an identity from the user and host names. With the variables below
  // unset and the system configuration skipped, these sources offer it no author either.
  git({"config", "user.useConfigOnly", "true"});
  testkit::ScopedEnv e1("GIT_AUTHOR_EMAIL", std::nullopt), e2("GIT_COMMITTER_EMAIL", std::nullopt),
      e3("EMAIL", std::nullopt), e4("GIT_CONFIG_NOSYSTEM", "1");
  // Changes a tracked file and lists it as modified, so the commit step has something real to
  // commit.
  code_writer_body = [this](std::optional<Json>) -> rt::awaitable<Json> {
    root_.write("app.py", "v1\n");
    get_issue()["modified_files"] = Json::array({"app.py"});
    co_return deltas;
  };
  pui.choice_script = {"y"};
  run(goal_pipeline("Add greet #no-clarify #commit"));

  EXPECT_EQ(get_workflow_state().goal_status, "success") << text();
  std::vector<std::string> lines;
  // Keeps the lines about committing, the red ones and the final report. Each is cut after its
  // first colon because git's own wording follows there. Without a colon find returns npos, min
  // picks the last index and the whole text stays.
  for (const auto& p : pui.printed)
    if (p.text.find("committ") != std::string::npos || p.style == "red" || p.text.find("Task completed") != std::string::npos)
      lines.push_back(p.style + ": " + p.text.substr(0, std::min(p.text.find(':'), p.text.size() - 1) + 1));
  EXPECT_THAT(lines, ElementsAre("red: \nAn error occurred while committing:",
                                 "yellow: Your changes have been applied but not committed.",
                                 "green: \nTask completed! Zem on! \U0001F918"))
      << text();
  // History still holds just the first commit, while the new content remains in the working tree.
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  EXPECT_EQ(testkit::read_file(root() / "app.py"), "v1\n");
}

TEST_F(GoalPipelineTest, GatesStopBeforeAnyStageAndLeaveTheStatusNone) {
  struct Case {
    bool signed_in;
    bool balance;
    std::string message;
  };
  // One row per gate. The table keeps the other condition met, so each message can come only from
  // its own gate.
  for (const Case& c : {Case{false, true, "\nYou must be logged in to use Zembra."},
                        Case{true, false, "\nInsufficient balance, unable to continue."}}) {
    SCOPED_TRACE(c.message);
    calls.clear();
    pui.clear();
    balance_ok = c.balance;
    // The token is restored for every row before the signed-out row removes it, so the rows do not
    // depend on their order.
    session().auth.firebase_id_token = "token";
    if (!c.signed_in) session().auth.firebase_id_token.reset();
    run(goal_pipeline("Do it"));
    EXPECT_TRUE(printed(c.message, "red"));
    EXPECT_FALSE(get_workflow_state().goal_status.has_value());
    EXPECT_EQ(count("issue_builder"), 0);
    // Sign-in is checked first, so a signed-out user causes no balance request.
    EXPECT_EQ(count("ensure_balance"), c.signed_in ? 1 : 0);
    EXPECT_EQ(pui.events.back(), "enable_input:Enter a command (/help for help)");
    // The goal text is saved even though the run was stopped, so the user does not lose it.
    EXPECT_EQ(testkit::read_file(root() / ".zembra/last_goal.md"), "Do it");
  }
}

TEST_F(GoalPipelineTest, AFailingStageFailsTheGoalAndSkipsTheRest) {
  // The co_return after the throw is what makes this lambda a coroutine. Without it the exception
  // would leave the call itself instead of the awaited result.
  stages().solution_plan = [](auto, auto, auto) -> rt::awaitable<Json> {
    throw std::runtime_error("relay down");
    co_return Json();
  };
  run(goal_pipeline("Do it #no-clarify"));
  EXPECT_EQ(get_workflow_state().goal_status, "failure");
  EXPECT_TRUE(printed("\nFailed to complete goal: relay down", "red"));
  EXPECT_EQ(count("code_writer"), 0);
  EXPECT_THAT(log_text(), HasSubstr("relay down"));
  EXPECT_EQ(pui.events.back(), "enable_input:Enter a command (/help for help)");
}

TEST_F(GoalPipelineTest, CancellationEndsAsCancelledWithTheApprovalsClearedAndReachesTheCaller) {
  pui.choice_responder = [](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; };
  stages().solution_plan = [](auto, auto, auto) -> rt::awaitable<Json> {
    // Holds the goal in planning, the point at which the test cancels it.
    co_await rt::sleep(std::chrono::hours(1));
    co_return Json();
  };
  bool saw_cancel = false;
  std::string checkpoint;
  run([&]() -> rt::awaitable<void> {
    rt::Task t = rt::spawn(goal_pipeline("Do it #no-clarify #yolo"));
    // Planning comes right after file selection, so once the picker has run the goal is well past
    // its gates.
    EXPECT_TRUE(co_await testkit::co_wait_until(
        [&] { return std::count(calls.begin(), calls.end(), "file_picker") > 0; }, testkit::kConditionLimit,
        std::chrono::milliseconds(1)));
    // Added while the goal runs, together with a checkpoint, so that the clean-up on cancellation
    // has both to deal with.
    get_workflow_state().approved_shell_commands.insert("rm x");
    checkpoint = co_await create_new_checkpoint({});
    t.cancel();
    try {
      // The driver cleans up but must not swallow the cancellation, so the join has to throw.
      co_await rt::join(t);
    } catch (const rt::Cancelled&) {
      saw_cancel = true;
    }
  }());
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(get_workflow_state().goal_status, "cancelled");
  // A cancelled goal is not a failed one, and no failure line may be shown.
  EXPECT_THAT(text(), Not(HasSubstr("Failed")));
  EXPECT_TRUE(get_workflow_state().approved_shell_commands.empty());
  EXPECT_EQ(get_issue()["yolo"], false);
  EXPECT_EQ(pui.events.back(), "enable_input:Enter a command (/help for help)");
  // The stopped goal's checkpoints are marked ended: no later start offers them back.
  EXPECT_TRUE(fs::exists(root_.path() / ".zembra/checkpoints" / checkpoint / std::string(CHECKPOINT_CLOSED_FILE)));
}

TEST_F(GoalPipelineTest, ClarificationFollowsTheDirectiveTable) {
  struct Case {
    std::string directives;
    bool asks;
    std::string notice;
  };
  // An explicit #clarify wins over #full-auto and #no-clarify in either order. When both of the
  // others are given, the notice names #full-auto.
  const std::vector<Case> cases = {
      {"#full-auto #clarify", true, ""},
      {"#full-auto", false, "\n#full-auto directive detected. Skipping clarification step."},
      {"#full-auto #no-clarify", false, "\n#full-auto directive detected. Skipping clarification step."},
      {"#no-clarify", false, "\n#no-clarify directive detected. Skipping clarification step."},
      {"#no-clarify #clarify", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    calls.clear();
    pui.clear();
    pui.choice_script = {"y"};
    run(goal_pipeline("Do it " + c.directives));
    EXPECT_EQ(count("goal_questions"), c.asks ? 1 : 0);
    if (!c.notice.empty()) EXPECT_TRUE(printed(c.notice, "yellow"));
    // The #no-clarify notice must appear in the row that expects it and be absent from the rest,
    // including the row where #full-auto takes its place.
    EXPECT_EQ(printed("\n#no-clarify directive detected. Skipping clarification step.", "yellow"),
              c.notice.find("no-clarify") != std::string::npos);
    EXPECT_EQ(count("file_picker"), 1);  // no answers collected: one file selection
    EXPECT_EQ(get_workflow_state().goal_status, "success");
  }
}

TEST_F(GoalPipelineTest, SavingsLineFormsAndSkips) {
  // A whole rate is shown without decimals, any other with two. Dollar amounts are rounded before
  // the thousands are grouped, so 999.6 becomes 1,000.
  EXPECT_EQ(rate_text(50), "50");
  EXPECT_EQ(rate_text(50.0), "50");
  EXPECT_EQ(rate_text(42.5), "42.50");
  EXPECT_EQ(whole_dollars(1500), "1,500");
  EXPECT_EQ(whole_dollars(999.6), "1,000");
  EXPECT_EQ(whole_dollars(150), "150");
  EXPECT_EQ(whole_dollars(1234567.4), "1,234,567");
  // Without a positive estimate there is nothing to claim as saved: no line is printed and the
  // session total stays at zero.
  for (Json dev_time : {Json(nullptr), Json(0), Json(-2)}) {
    pui.clear();
    calls.clear();
    proposal["dev_time"] = dev_time;
    pui.choice_script = {"y"};
    run(goal_pipeline("Do it #no-clarify"));
    EXPECT_TRUE(pui.styled.empty() || pui.styled.back().find("PS:") == std::string::npos);
    EXPECT_EQ(session().usage.total_dev_time, 0.0);
    EXPECT_EQ(get_workflow_state().goal_status, "success");
  }
}

TEST_F(GoalPipelineTest, APaidGoalStaysASuccessWhenTheLowBalanceCheckFails) {
  // This check comes after the work is done, so its error goes to the log and leaves the status
  // alone.
  stages().check_and_warn_low_balance = []() -> rt::awaitable<void> {
    throw std::runtime_error("billing read failed");
    co_return;
  };
  pui.choice_script = {"y"};
  run(goal_pipeline("Do it #no-clarify"));
  EXPECT_EQ(get_workflow_state().goal_status, "success");
  EXPECT_THAT(log_text(), HasSubstr("billing read failed"));
}

// ---- Preparation ---------------------------------------------------------------------------------------

TEST_F(GoalPipelineTest, PreparationEchoesTheRawTextAndStoresThePreviousContextOnlyWhenContinuing) {
  // Finds no earlier context, which separates "not asked for" from "asked for and absent".
  stages().prior_goal_context = [](Json) -> rt::awaitable<std::optional<std::string>> { co_return std::nullopt; };
  run(prep_system("  Fix it #no-clarify \n", false));
  // The key is missing when the goal does not continue an earlier one. When it does, the key
  // exists and holds null if nothing was found.
  EXPECT_FALSE(get_issue().contains("prev_goal_context"));
  EXPECT_TRUE(printed("\nWorking on the following goal:\n", "green"));
  // The echo trims the outer whitespace but still shows the directives.
  EXPECT_TRUE(printed("---\n\nFix it #no-clarify\n\n---", "markdown"));
  EXPECT_EQ(count("project_digests"), 1);
  run(prep_system("Fix it", true));
  ASSERT_TRUE(get_issue().contains("prev_goal_context"));
  EXPECT_TRUE(get_issue()["prev_goal_context"].is_null());
}

TEST_F(GoalPipelineTest, AFirstRunSetsTheProjectUpAndStillRefreshes) {
  stages().is_initialised = [] { return false; };
  stages().project_setup = [this]() -> rt::awaitable<void> {
    calls.push_back("project_setup");
    co_return;
  };
  run(prep_system("Fix it", false));
  EXPECT_TRUE(printed("\nZembra has not been initialised for this codebase.", "default"));
  // Setup comes between building the issue and the refresh, and does not replace the refresh.
  EXPECT_THAT(calls, ElementsAre("issue_builder", "project_setup", "set_project_files", "project_digests"));
}

TEST_F(GoalPipelineTest, CommandLineDirectivesMergeOnlyWhatTheGoalTextDoesNotSet) {
  // The "goal" entry marks a run started with a goal on the command line. Without it nothing is
  // merged, as the second half shows.
  session().cli_options = Json{{"goal", "goals.md"},   {"commit", true},           {"no_test", false},
                               {"thinking", "MORE"},   {"focus", {"src/**", "lib/**"}},
                               {"ignore", Json::array()}, {"no_clarify", true}};
  // Capitals in the text still block the no_clarify option, so it is missing from the notice
  // below.
  get_workflow_state().issue = fake_issue("Fix it #NO-CLARIFY");
  merge_cli_directives_into_issue();
  // An option set to false is applied as well and shown as "--no-test=false". The thinking level
  // is printed in lower case but stored as given, and an empty ignore list is not mentioned.
  EXPECT_TRUE(printed("\nApplied CLI directives: thinking=more, --commit, --no-test=false, focus appended: src/**, lib/**",
                      "yellow"));
  EXPECT_EQ(get_issue()["commit"], true);
  EXPECT_EQ(get_issue()["no_test"], false);
  EXPECT_EQ(get_issue()["thinking"], "MORE");
  // The command-line patterns are added after the existing "**" and do not replace it.
  EXPECT_EQ(get_issue()["focus"], Json({"**", "src/**", "lib/**"}));
  EXPECT_FALSE(get_issue().contains("no_commit"));

  pui.clear();
  session().cli_options = Json{{"commit", true}};  // no command-line goal: nothing merged
  get_workflow_state().issue = fake_issue("Fix it");
  merge_cli_directives_into_issue();
  EXPECT_TRUE(pui.printed.empty());
  EXPECT_FALSE(get_issue().contains("commit"));
}

// ---- Clarification ---------------------------------------------------------------------------------------

TEST_F(GoalPipelineTest, BlankAnswersTakeTheDefaultsAndTheRewriteKeepsTheDirectives) {
  get_workflow_state().issue = fake_issue("Fix it #no-commit #yolo");
  // The catch-all question has a default of its own, "No", while an ordinary question left blank
  // is put down as "Implementer to decide".
  question_rounds = {Json::array({{{"question", "Which file?"}}, {{"question", std::string(env::CATCH_ALL_QUESTION)}}})};
  pui.input_script = {"   ", "\n"};
  rephrased = "Fix it well";
  run(run_goal_questions(false));
  EXPECT_EQ(get_issue()["clarification"],
            Json::array({{{"question", "Which file?"}, {"answer", "Implementer to decide"}},
                         {{"question", std::string(env::CATCH_ALL_QUESTION)}, {"answer", "No"}}}));
  EXPECT_TRUE(printed("A1: Implementer to decide", "blue"));
  EXPECT_TRUE(printed("A2: No", "blue"));
  EXPECT_EQ(get_issue()["clarified_goal"], "Fix it well");
  // The rewrite returns bare text, so the directives are added back one per line. Otherwise
  // running the saved goal again would lose them.
  EXPECT_EQ(get_workflow_state().last_goal, "Fix it well\n#no-commit\n#yolo");
  EXPECT_EQ(testkit::read_file(root() / ".zembra/last_goal.md"), "Fix it well\n#no-commit\n#yolo");
  EXPECT_TRUE(printed("\nNo further clarification needed.", "green"));
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  // The second call returned no questions, and that is what ended the rounds.
  EXPECT_EQ(count("goal_questions"), 2);
}

TEST_F(GoalPipelineTest, AModelThatKeepsAskingGetsFiveRoundsAndAnUnchangedRewriteSaysSo) {
  get_workflow_state().issue = fake_issue("Fix it");
  // Two rounds more than the limit are queued, so it is the limit that stops the loop and not an
  // empty queue.
  for (int i = 0; i < 7; ++i) question_rounds.push_back(Json::array({{{"question", "Q?"}}}));
  pui.input_responder = [] { return std::optional<std::string>(" yes "); };
  run(run_goal_questions(false));
  EXPECT_EQ(count("goal_questions"), 5);
  EXPECT_EQ(count("goal_rephrase"), 5);
  // Answers add up across the rounds, one for each round here, and are trimmed: " yes " is stored
  // as "yes".
  EXPECT_EQ(get_issue()["clarification"].size(), 5u);
  EXPECT_EQ(get_issue()["clarification"][0]["answer"], "yes");
  EXPECT_TRUE(printed("\nThe goal remains unchanged after clarification.", "yellow"));
  // Since no rewrite changed the goal, there is no new goal text to save.
  EXPECT_FALSE(get_workflow_state().last_goal.has_value());
}

TEST_F(GoalPipelineTest, FileSelectionRetriesOnceSilently) {
  get_workflow_state().issue = fake_issue("Fix it");
  // An empty selection gets exactly one more try. The second empty result is accepted, and the
  // user sees a single notice while the retry appears only in the log.
  picked.clear();
  run(run_file_picker());
  EXPECT_EQ(count("file_picker"), 2);
  EXPECT_EQ(get_issue()["files"], Json::array());
  EXPECT_TRUE(printed("\nNo relevant files identified.", "yellow"));
  EXPECT_THAT(log_text(), HasSubstr("No files selected in first attempt. Retrying file selection."));
}

// ---- Proposal menu and subtasks -------------------------------------------------------------------------

TEST_F(GoalPipelineTest, MenuRegeneratesAfterAGoalEditAndFeedbackThenAccepts) {
  get_project_state().project_files = project_files;
  get_workflow_state().issue = fake_issue("Fix it");
  get_issue()["clarified_goal"] = "Fix it";
  get_issue()["files"] = Json::array({"app.py"});
  proposal["file_removes"] = Json::array({"old.py"});
  proposal["modify_files"] = Json::array({"app.py", "new.py"});
  // "x" is refused and the menu shown again, "g" edits the goal and yields plan 2, the two "p"
  // yield plans 3 and 4, and "y" accepts. That is five menus for four plans.
  pui.choice_script = {"x", "g", "p", "p", "y"};
  pui.input_script = {"Fix it better", "shorter", "even shorter"};
  run(run_solution_plan(false));
  EXPECT_EQ(plan_args.size(), 4u);
  // A changed goal makes the old plan void, so no plan is sent along, but the first estimate of 3
  // hours is. Feedback, in contrast, goes together with the plan it is about.
  EXPECT_EQ(plan_args[1], Json({{"prev", nullptr}, {"feedback", nullptr}, {"dev_time", 3.0}}));
  EXPECT_EQ(plan_args[2], Json({{"prev", "Plan 2"}, {"feedback", "shorter"}, {"dev_time", 3.0}}));
  EXPECT_EQ(plan_args[3], Json({{"prev", "Plan 3"}, {"feedback", "even shorter"}, {"dev_time", 3.0}}));
  // The box was filled with the current goal, so the user edits it instead of typing it anew.
  EXPECT_EQ(pui.box, "Fix it");
  EXPECT_TRUE(printed("\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red"));
  // Deletions get a warning of their own before the user is asked to accept.
  EXPECT_TRUE(printed("\nThis plan deletes these files:", "yellow"));
  EXPECT_TRUE(printed("  - old.py", "red"));
  EXPECT_EQ(get_issue()["proposal"]["text"], "Plan 4");
  EXPECT_EQ(get_issue()["clarified_goal"], "Fix it better");
  // Answers given for the old goal wording no longer apply after the edit.
  EXPECT_EQ(get_issue()["clarification"], Json::array());
  EXPECT_EQ(testkit::read_file(root() / ".zembra/last_proposal.md"), "Plan 4");
  EXPECT_EQ(testkit::read_file(root() / ".zembra/last_goal.md"), "Fix it better");
  // The planned files join the selection when they are project files (new.py is not yet).
  std::vector<std::string> files = get_issue()["files"].get<std::vector<std::string>>();
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("app.py", "old.py"));
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_EQ(std::count(pui.printed.begin(), pui.printed.end(),
                       testkit::RecordingUi::Printed{"\nDo you accept the proposal?", "default"}),
            5);
}

TEST_F(GoalPipelineTest, AutoAcceptShowsNoMenu) {
  get_project_state().project_files = project_files;
  get_workflow_state().issue = fake_issue("Fix it");
  run(run_solution_plan(true));
  EXPECT_TRUE(printed("\nProposal auto-accepted in #full-auto mode.", "yellow"));
  EXPECT_TRUE(pui.choice_requests.empty());
  // The plan's estimate is copied to the issue, where the subtask gate reads it.
  EXPECT_EQ(get_issue()["dev_time"], 3);
}

TEST_F(GoalPipelineTest, SubtaskGateSplitsOnlyAbove16HoursAndSwallowsItsFailure) {
  struct Case {
    Json dev_time;
    bool fails;
    bool called;
    bool stored;
  };
  // Exactly 16 hours stays whole and 17 is split. No estimate means no split. In the last row the
  // stage is called and throws, but the run goes on with no task_sequence stored.
  for (const Case& c : {Case{16, false, false, false}, Case{17, false, true, true}, Case{nullptr, false, false, false},
                        Case{20, true, true, false}}) {
    SCOPED_TRACE(c.dev_time.dump());
    calls.clear();
    get_workflow_state().issue = fake_issue("Fix it");
    get_issue()["proposal"] = proposal;
    get_issue()["dev_time"] = c.dev_time;
    subtasks_fail = c.fails;
    run(run_subtask_plan());
    EXPECT_EQ(count("subtask_plan"), c.called ? 1 : 0);
    EXPECT_EQ(get_issue().contains("task_sequence"), c.stored);
  }
  EXPECT_THAT(log_text(), HasSubstr("subtask_plan failed"));
}

// ---- Code phase ---------------------------------------------------------------------------------------------

Json subtask(const std::string& desc, Json removes = Json::array()) {
  // The description doubles as the id, so an empty one makes a subtask without a description,
  // which the code phase handles differently.
  return {{"task_id", desc}, {"short_desc", desc}, {"instructions", "do"}, {"dev_time", 1},
          {"modify_files", {"app.py"}}, {"context_files", Json::array()}, {"file_removes", removes}};
}

// A file tool's change, as the real tools book it.
rt::awaitable<void> tool_write(testkit::TempDir& r, std::string path, std::string text) {
  // The checkpoint must have the file before it changes, or a revert would have no earlier content
  // to restore. The note is told of the text before the write and confirmed after it, and the
  // change is recorded last.
  ChangeNote note = co_await add_file_to_checkpoint(path);
  // A file that does not exist yet counts as empty.
  const std::string before = fs::exists(r.path() / path) ? r.read(path) : "";
  note.before_write(text);
  r.write(path, text);
  note.made();
  co_await record_file_change(path, before, text);
}

TEST_F(GoalPipelineTest, AFailedSubtaskRevertsAndCodesTheWholeGoalAtMore) {
  testkit::TempDir& r = root_;
  r.write("app.py", "v0\n");
  get_workflow_state().issue = fake_issue("Fix it");
  get_issue()["proposal"] = proposal;
  // The second subtask fails after writing, so the third must not be started.
  get_issue()["task_sequence"] = Json::array({subtask("one"), subtask("two"), subtask("three")});
  code_writer_body = [&r](std::optional<Json> st) -> rt::awaitable<Json> {
    if (st && (*st)["short_desc"] == "one") {
      co_await tool_write(r, "lib.py", "helper\n");
      co_return Json::array({{{"filepath", "./lib.py"}, {"deleted", false}, {"explanation", "sub"}}});
    }
    if (st && (*st)["short_desc"] == "two") {
      // Leaves one existing file changed and one new file behind. The revert has to restore the
      // first and remove the second.
      co_await tool_write(r, "app.py", "broken\n");
      co_await tool_write(r, "scratch.py", "half\n");
      throw std::runtime_error("candidate failed");
    }
    // The retry changes a file it does not explain.
    co_await tool_write(r, "app.py", "v2\n");
    co_await tool_write(r, "extra.py", "x\n");
    co_return Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "whole"}}});
  };
  run(run_code_writer());
  // After the failure the whole goal is coded in a single call, without a subtask and with a
  // thinking level.
  EXPECT_THAT(calls, ElementsAre("code_writer:one", "code_writer:two", "code_writer:MORE"));
  EXPECT_EQ(r.read("app.py"), "v2\n");
  // The revert reaches back only to the start of the failed subtask, so what the finished one
  // wrote is still there.
  EXPECT_EQ(r.read("lib.py"), "helper\n");
  EXPECT_FALSE(fs::exists(r.path() / "scratch.py"));
  // The completed subtask's record stays beside the retry's; the undeclared change is listed; the
  // failed subtask's file, reverted, is not.
  EXPECT_EQ(get_issue()["deltas"],
            Json::array({{{"filepath", "./lib.py"}, {"deleted", false}, {"explanation", "sub"}},
                         {{"filepath", "app.py"}, {"deleted", false}, {"explanation", "whole"}},
                         {{"filepath", "extra.py"},
                          {"deleted", false},
                          {"explanation", "Changed by a tool during the goal; the model gave no explanation."}}}));
  EXPECT_THAT(log_text(), HasSubstr("Error running subtasks"));
}

TEST_F(GoalPipelineTest, SubtasksRunInOrderMergeTheirDeltasAndMayDeleteOnlyPlannedFiles) {
  get_workflow_state().issue = fake_issue("Fix it");
  proposal["file_removes"] = Json::array({"old.py"});
  get_issue()["proposal"] = proposal;
  // The first subtask also asks to delete app.py, which the accepted plan does not list. The
  // writer must therefore be given old.py alone.
  get_issue()["task_sequence"] = Json::array({subtask("one", {"old.py", "app.py"}), subtask("", {}), subtask("three")});
  code_writer_body = [](std::optional<Json> st) -> rt::awaitable<Json> {
    // All three subtasks report the same path, and only the last one marks it deleted.
    co_return Json::array({{{"filepath", "src//a.py"}, {"deleted", (*st)["short_desc"] == "three"},
                            {"explanation", (*st)["short_desc"]}}});
  };
  run(run_code_writer());
  ASSERT_EQ(writer_subtasks.size(), 3u);
  EXPECT_EQ(writer_subtasks[0]["file_removes"], Json::array({"old.py"}));
  // The three records become one, and a single deleted flag is enough to set it. The explanations
  // are joined by blank lines, and the empty one in the middle is why four line breaks stand
  // between "one" and "three".
  EXPECT_EQ(get_issue()["deltas"],
            Json::array({{{"filepath", "src//a.py"}, {"deleted", true}, {"explanation", "one\n\n\n\nthree"}}}));
  // The form with nothing before the colon appears once among the three subtasks, one of which has
  // no description.
  EXPECT_EQ(std::count(pui.styled.begin(), pui.styled.end(), ": COMPLETED  [white|green|]"), 1);
}

TEST_F(GoalPipelineTest, ASingleDescribedSubtaskCodesTheWholeGoal) {
  get_workflow_state().issue = fake_issue("Fix it");
  get_issue()["proposal"] = proposal;
  // Just one of the three has a description, too few to split the work. The goal is coded in one
  // ordinary call, without the raised thinking level.
  get_issue()["task_sequence"] = Json::array({subtask("one"), subtask(""), subtask("")});
  run(run_code_writer());
  EXPECT_THAT(calls, ElementsAre("code_writer"));
  EXPECT_TRUE(printed("  \u2500 one", "default"));
  EXPECT_EQ(get_issue()["deltas"], deltas);
}

// A reset during coding puts the checkpoint back: what the goal's file tools wrote, and what one of
// its commands changed while it still ran (the goal's all the same, never kept as a change the
// revert cannot tell).
TEST_F(GoalPipelineTest, AResetDuringCodingPutsTheCheckpointBack) {
  // written is the content of app.py that tells the test the change has been made. change then
  // keeps waiting, so that the cancellation arrives in the middle of coding.
  struct Case {
    const char* what;
    const char* written;
    std::function<rt::awaitable<void>(testkit::TempDir&, ChangeNote&)> change;
  };
  const Case cases[] = {
      {"by a file tool", "half\n",
       [](testkit::TempDir& r, ChangeNote& note) -> rt::awaitable<void> {
         note.before_write("half\n");
         r.write("app.py", "half\n");
         note.made();
         co_await rt::sleep(std::chrono::hours(1));
       }},
      {"by a command of the goal that still runs", "by the command\n",
       [](testkit::TempDir&, ChangeNote&) -> rt::awaitable<void> {
         // The command writes the file and then turns into a long sleep, so it is still running
         // when the goal is cancelled. The limit of 7200 seconds is longer than the sleep and
         // cannot end it first.
         co_await run_goal_command("echo by the command > app.py; exec sleep 3600", 7200.0);
       }},
  };
  testkit::TempDir& r = root_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.write("app.py", "v0\n");
    get_workflow_state().issue = fake_issue("Fix it");
    get_issue()["proposal"] = proposal;
    code_writer_body = [&r, &c](std::optional<Json>) -> rt::awaitable<Json> {
      // Takes the file into the checkpoint while it still holds v0, which is what the reset has to
      // bring back.
      ChangeNote note = co_await add_file_to_checkpoint("app.py");
      co_await c.change(r, note);
      co_return Json::array();
    };
    bool cancelled = false;
    run([&]() -> rt::awaitable<void> {
      rt::Task t = rt::spawn(run_code_writer());
      // Cancelling before the file has changed would prove nothing, so the test waits for the new
      // content.
      EXPECT_TRUE(co_await testkit::co_wait_until([&] { return r.read("app.py") == c.written; },
                                                  testkit::kConditionLimit, std::chrono::milliseconds(1)));
      t.cancel();
      try {
        co_await rt::join(t);
      } catch (const rt::Cancelled&) {
        cancelled = true;
      }
    }());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r.read("app.py"), "v0\n");
    // The changes were undone, so no record of them may remain in the issue.
    EXPECT_EQ(get_issue()["deltas"], Json::array());
  }
}

TEST_F(GoalPipelineTest, NormpathAndCollateFollowPosixRules) {
  // Two leading slashes are kept, while three shrink to one. A ".." that climbs out of a relative
  // path stays, as in "a/../../b" to "../b", but directly below the root it has no effect.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/a.py", "src/a.py"}, {"./src/a.py", "src/a.py"}, {"src//a.py", "src/a.py"}, {"a/", "a"},
      {"", "."}, {"//a", "//a"}, {"///a", "/a"}, {"a/../../b", "../b"}, {"/../a", "/a"}, {"a/./b/..", "a"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(posix_normpath(in), out) << in;
  // Paths are matched in normalised form, so "./src/a.py" joins "src/a.py". The deleted flag holds
  // once any record sets it. The third record has no explanation: it is skipped with a logged
  // error and the ones after it are still merged.
  Json merged = collate_deltas(Json::array({{{"filepath", "src/a.py"}, {"deleted", true}, {"explanation", "x"}},
                                            {{"filepath", "./src/a.py"}, {"deleted", false}, {"explanation", "y"}},
                                            {{"filepath", "src/a.py"}, {"deleted", false}},
                                            {{"filepath", "b.py"}, {"deleted", false}, {"explanation", "z"}}}));
  EXPECT_EQ(merged, Json::array({{{"filepath", "src/a.py"}, {"deleted", true}, {"explanation", "x\n\ny"}},
                                 {{"filepath", "b.py"}, {"deleted", false}, {"explanation", "z"}}}));
  EXPECT_THAT(log_text(), HasSubstr("Error accumulating deltas"));
}

TEST_F(GoalPipelineTest, ExplanationsListEachChange) {
  get_workflow_state().issue = fake_issue("Fix it");
  // Without any deltas the step has to say so instead of printing nothing.
  print_explanations();
  EXPECT_TRUE(printed("No code changes were generated.", "yellow"));
  get_issue()["deltas"] = Json::array({{{"filepath", "a.py"}, {"deleted", true}, {"explanation", "Gone."}}});
  print_explanations();
  EXPECT_TRUE(printed("\na.py (DELETED)", "red"));
  EXPECT_TRUE(printed("Gone.", "markdown"));
}

// ---- Goal-context file --------------------------------------------------------------------------------------

TEST_F(GoalPipelineTest, GoalContextFileIsWrittenByteForByte) {
  // An empty clarified_goal gives way to the goal. The plan ends in a line break of its own, which
  // is kept and leaves one more blank line before the next heading.
  Json issue = {{"goal", "Add greet"},
                {"clarified_goal", ""},
                {"proposal", {{"text", "Plan\n"}}},
                {"deltas", Json::array({{{"filepath", "a.py"}, {"deleted", false}, {"explanation", "Added.\nTwice."}},
                                        {{"filepath", "b.py"}, {"deleted", true}, {"explanation", ""}}})},
                {"prev_goal_context", "Earlier"}};
  save_context(issue);
  EXPECT_EQ(testkit::read_file(root() / ".zembra/prev_goal_context.md"),
            "## Goal\n\nAdd greet\n\n## Implementation Plan\n\nPlan\n\n\n## Code changes\n\n- a.py\nAdded.\nTwice.\n\n"
            "- b.py (DELETED)\n\n\n## Previous Goal Context\n\n```markdown\nEarlier\n```");
  EXPECT_TRUE(printed("\nSaved goal context to .zembra/prev_goal_context.md", "blue"));
  // Only an empty clarified_goal is passed over: one made of spaces is printed as it is. A
  // proposal that is plain text and not an object counts as not provided.
  EXPECT_EQ(compose_goal_context(Json{{"clarified_goal", "  "}, {"proposal", "text"}}),
            "## Goal\n\n  \n\n## Implementation Plan\n\n(Not provided)\n\n## Code changes\n\nNo code changes were "
            "generated.\n\n## Previous Goal Context\n\n(Not provided)");
}

TEST_F(GoalPipelineTest, AnUnwritableContextFileIsOnlyLogged) {
  fs::remove_all(root() / ".zembra");
  fs::create_directories(root() / "elsewhere");
  // The state folder is a link here, even if it stays within the project. Saving must refuse it,
  // write nothing behind it and log the error without throwing.
  fs::create_directory_symlink(root() / "elsewhere", root() / ".zembra");
  save_context(Json{{"goal", "x"}});
  EXPECT_FALSE(fs::exists(root() / "elsewhere/prev_goal_context.md"));
  EXPECT_THAT(log_text(), HasSubstr("Error saving goal context to .zembra/prev_goal_context.md"));
  EXPECT_THAT(text(), Not(HasSubstr("Saved goal context")));
}

// ---- Test, lint and build -----------------------------------------------------------------------------------

TEST_F(GoalPipelineTest, TestAndBuildPhasesFollowTheirDecisionTables) {
  // One row sets the directives and both configuration sections. The test phase and the build
  // phase then run in turn, and expected_calls covers the two together.
  struct Case {
    std::string directives;
    Json testing;
    Json building;
    std::optional<std::string> probed;
    std::vector<std::string> expected_calls;
    std::vector<std::string> notices;
  };
  // A command is set but the phase is disabled, so only a directive can start it.
  const Json off = {{"enabled", false}, {"command", "make"}};
  // A "no" directive wins over its opposite, and a plain one overrides a disabled setting. A
  // command of only spaces counts as not set. The two phases differ there: a missing test command
  // is searched for, while a missing build command skips the build.
  const std::vector<Case> cases = {
      {"#no-test #test #no-build #build", off, off, {}, {}, {"\n#no-test directive detected; skipping testing.",
                                                             "\n#no-build directive detected; skipping build."}},
      {"#test #build", {{"enabled", false}, {"command", "pytest"}}, off, {}, {"test_repair:pytest", "project_build"}, {}},
      {"", {{"enabled", true}, {"command", "   "}}, {{"enabled", true}, {"command", ""}}, std::string("pytest -q"),
       {"test_command_probe", "test_repair:pytest -q"},
       {"\nTesting command not set (set with /testing); will attempt to discover the command.",
        "\nBuild command not set (set with /building); skipping build."}},
      {"#build", {{"enabled", true}}, {{"enabled", true}}, std::nullopt, {"test_command_probe"},
       {"\nUnable to find a testing command; skipping testing.",
        "\n#build directive detected but no build command set (set with /building); skipping build."}},
      {"", off, off, {}, {}, {"\nTesting not enabled (enable with /testing).", "\nBuilding not enabled (enable with /building)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives + " " + c.testing.dump());
    calls.clear();
    pui.clear();
    probed = c.probed;
    get_project_state().project_config = Json{{"testing", c.testing}, {"building", c.building}};
    get_workflow_state().issue = fake_issue("Fix " + c.directives);
    run(run_test_repair());
    run(run_project_build());
    EXPECT_EQ(calls, c.expected_calls);
    for (const auto& n : c.notices) EXPECT_TRUE(printed(n, "yellow")) << n;
  }
}

TEST_F(GoalPipelineTest, AFailedTestCommandSearchSkipsTestingWithoutFailingTheGoal) {
  probe_fails = true;
  get_project_state().project_config = Json{{"testing", {{"enabled", true}, {"command", ""}}}};
  pui.choice_script = {"y"};
  run(goal_pipeline("Fix it #no-clarify"));
  // A search that throws ends with the same notice as one that finds nothing, and linting still
  // follows.
  EXPECT_TRUE(printed("\nUnable to find a testing command; skipping testing.", "yellow"));
  EXPECT_EQ(count("lint_pass"), 1);
  EXPECT_EQ(get_workflow_state().goal_status, "success");
}

TEST_F(GoalPipelineTest, LintAlwaysRunsAfterACheckpointAndItsErrorIsOnlyLogged) {
  get_workflow_state().issue = fake_issue("Fix it");
  // Replaces the recorder with a stage that always throws. The step still has to return normally,
  // with the error logged and shown.
  stages().lint_pass = []() -> rt::awaitable<void> {
    throw std::runtime_error("lint exploded");
    co_return;
  };
  run(run_lint_pass());
  // The issue had no checkpoint before, so the step made one itself ahead of linting.
  EXPECT_TRUE(get_issue().contains("checkpoint_id"));
  EXPECT_THAT(log_text(), HasSubstr("Linter encountered an error"));
  EXPECT_TRUE(printed("\nLinting could not be checked: lint exploded", "red"));
}

// A check whose model call failed has no outcome: the user sees why, and the goal does not end as
// if every check had passed.
TEST_F(GoalPipelineTest, ChecksThatCouldNotBeJudgedAreShownAndQualifyTheEnd) {
  // Both phases are enabled and have commands, so neither is skipped and no search is made.
  get_project_state().project_config = Json{{"testing", {{"enabled", true}, {"command", "make test"}}},
                                            {"building", {{"enabled", true}, {"command", "make"}}}};
  // Builds a stage that fails with the given reason. The inner lambda keeps its own copy of the
  // pointer, because it runs long after fail has returned.
  auto fail = [](const char* why) {
    return [why]() -> rt::awaitable<void> {
      throw ZembraError(why);
      co_return;
    };
  };
  stages().test_repair = [](std::string) -> rt::awaitable<void> {
    throw ZembraError("LLM call failed while extracting failing tests: relay down");
    co_return;
  };
  stages().lint_pass = fail("relay down");
  stages().project_build = fail("reply too long for every model");
  pui.choice_script = {"y"};
  run(goal_pipeline("Fix it #no-clarify"));
  EXPECT_TRUE(printed("\nTests could not be checked: LLM call failed while extracting failing tests: relay down", "red"));
  EXPECT_TRUE(printed("\nLinting could not be checked: relay down", "red"));
  EXPECT_TRUE(printed("\nThe build could not be checked: reply too long for every model", "red"));
  // All three checks failed to give a verdict, and the closing line has to name each of them in
  // place of the usual success line.
  EXPECT_TRUE(printed("\nTask completed, but tests, linting and the build could not be checked (see above).", "yellow"))
      << text();
  EXPECT_THAT(text(), Not(HasSubstr("Task completed! Zem on!")));
}

}  // namespace
}  // namespace zembra::goal_pipeline
