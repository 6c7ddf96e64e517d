/*
 * Tests the loop that runs an epic's incomplete goals one by one, and the write-back that ticks
 * finished goals in the goal file. The first fixture replaces the goal pipeline and the epic
 * digest with fakes, and the loop learns how a goal ended from goal_status in the workflow state.
 * Loader and write-back are joined by a zero-based ordinal for each goal marker, so both must
 * count markers alike. The second fixture calls the write-back directly and compares whole files
 * byte for byte.
 */
#include "pipelines/goal_cycle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/goal_loader.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace {

using namespace zembra;
using goal_cycle::Json;
using ::testing::HasSubstr;

// The arguments of one pipeline run. epic_text is empty when the goal set has no usable epic.
struct PipelineCall {
  std::string goal;
  std::optional<std::string> epic_text;
};

// A goal pipeline that ends each goal with the status its script gives (by goal text), and a
// summariser that counts its calls.
class GoalCycleTest : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    goal_cycle::cycle_services().goal_pipeline = [this](std::string goal, std::optional<std::string> epic)
        -> rt::awaitable<void> { return fake_pipeline(std::move(goal), std::move(epic)); };
    goal_cycle::cycle_services().epic_digest = [this](std::string text) -> rt::awaitable<std::string> {
      return fake_digest(std::move(text));
    };
  }
  void TearDown() override {
    // The services outlive the test and their lambdas hold this, so they are cleared before the
    // fixture goes.
    goal_cycle::cycle_services() = {};
    LoggingSessionFixture::TearDown();
  }

  rt::awaitable<void> fake_pipeline(std::string goal, std::optional<std::string> epic) {
    calls.push_back({goal, epic});
    // Clearing the status first means that a goal which hangs or is cancelled cannot pass with the
    // success left by the goal before it.
    get_workflow_state().goal_status = std::nullopt;
    co_await rt::sleep(std::chrono::milliseconds(1));
    // Long enough that only cancellation ends it. The default hang_on is empty and so matches no
    // goal with text.
    if (hang_on == goal) co_await rt::sleep(std::chrono::hours(1));
    auto it = outcome.find(goal);
    // A goal without an entry succeeds. An entry may itself hold no value, which stands for a
    // pipeline that ended without setting a status.
    get_workflow_state().goal_status = it == outcome.end() ? std::optional<std::string>("success") : it->second;
  }
  rt::awaitable<std::string> fake_digest(std::string text) {
    digests.push_back(text);
    co_return "SUMMARY";
  }

  // The set is shared so that a test can look at the complete flags the cycle sets in it.
  EpicIterationStatus run(std::shared_ptr<Json> set, std::optional<std::filesystem::path> file) {
    return rt::run_until_complete(goal_cycle::goal_cycle(std::move(set), std::move(file)));
  }

  std::vector<PipelineCall> calls;
  std::vector<std::string> digests;
  std::map<std::string, std::optional<std::string>> outcome;
  std::string hang_on;
};

// One goal of each kind: already ticked, with a blank box, and with no completion line at all.
constexpr std::string_view kThreeGoals =
    "# ===EPIC===\n\nShip it.\n\n"
    "# ===GOAL===\n- [x] **Complete**\n\nAlready done\n\n"
    "# ===GOAL===\n- [ ] **Complete**\n\nFirst\n\n"
    "# ===GOAL===\nSecond\n";

TEST_F(GoalCycleTest, RunsIncompleteGoalsInOrderAndMarksEachInTheFile) {
  auto file = root_.write(".zembra/plan.md", std::string(kThreeGoals));
  auto set = std::make_shared<Json>(goal_loader::goal_loader(file));
  EXPECT_EQ(run(set, file), EpicIterationStatus::SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].goal, "First");
  EXPECT_EQ(calls[1].goal, "Second");
  EXPECT_EQ(calls[0].epic_text, "Ship it.");
  EXPECT_EQ((*set)["goals"][1]["complete"], true);
  EXPECT_EQ((*set)["goals"][2]["complete"], true);
  // The blank box is replaced where it stands, and the third goal gets a new line right below its
  // marker. The line written has a leading space and a capital X, while the existing "- [x]" is
  // left as it was.
  EXPECT_EQ(root_.read(".zembra/plan.md"),
            "# ===EPIC===\n\nShip it.\n\n"
            "# ===GOAL===\n- [x] **Complete**\n\nAlready done\n\n"
            "# ===GOAL===\n - [X] **Complete**\n\nFirst\n\n"
            "# ===GOAL===\n - [X] **Complete**\nSecond\n");
  // Read back, nothing is left to do.
  auto again = std::make_shared<Json>(goal_loader::goal_loader(file));
  calls.clear();
  EXPECT_EQ(run(again, file), EpicIterationStatus::SUCCESS);
  EXPECT_TRUE(calls.empty());
}

TEST_F(GoalCycleTest, StopsAtTheFirstGoalThatDoesNotSucceed) {
  // CR LF file: the first goal's mark keeps its break, every other byte stays.
  std::string crlf;
  for (char c : std::string_view("# ===GOAL===\n- [ ] **Complete**\nOne\n# ===GOAL===\nTwo\n# ===GOAL===\nThree\n"))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto file = root_.write("goals.md", crlf);
  struct Case {
    std::optional<std::string> status;
  };
  // Only the exact text "success" counts, so "SUCCESS" stops the cycle just as a missing status
  // does.
  for (const auto& c : std::vector<Case>{{"failure"}, {"cancelled"}, {std::nullopt}, {"SUCCESS"}}) {
    // Each pass ticks goal One in the file, so the file has to be put back before the next status
    // is tried.
    root_.write("goals.md", crlf);
    calls.clear();
    outcome = {{"Two", c.status}};
    auto set = std::make_shared<Json>(goal_loader::goal_loader(file));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(set, file), EpicIterationStatus::FAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to complete goal: Two\n");
    // Goal Three must not have been started, and its section stays unmarked below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ((*set)["goals"][0]["complete"], true);
    EXPECT_EQ((*set)["goals"][1]["complete"], false);
    EXPECT_EQ(root_.read("goals.md"),
              "# ===GOAL===\r\n - [X] **Complete**\r\nOne\r\n# ===GOAL===\r\nTwo\r\n# ===GOAL===\r\nThree\r\n");
  }
}

TEST_F(GoalCycleTest, EpicTextIsSummarisedOnceWhenLong) {
  struct Case {
    Json set;
    std::optional<std::string> expected_epic;
    std::size_t digests;
  };
  std::string at_limit(2000, 'e');
  std::string over(1999, 'e');
  over += "\u00e9\u00e9";  // 2001 code points, more bytes
  // The limit is 2000 code points: 2000 pass unchanged, 2001 are digested. The first two rows have
  // two goals, so a digest made per goal would count 2. Text that fits is passed on untrimmed and
  // a blank epic becomes none. A non-blank "text" wins over "epic".
  const std::vector<Case> cases{
      {Json{{"goals", {{{"text", "a"}}, {{"text", "b"}}}}, {"epic", at_limit}}, at_limit, 0},
      {Json{{"goals", {{{"text", "a"}}, {{"text", "b"}}}}, {"epic", over}}, "SUMMARY", 1},
      {Json{{"goals", {{{"text", "a"}}}}, {"epic", "  padded  "}}, "  padded  ", 0},
      {Json{{"goals", {{{"text", "a"}}}}, {"epic", "   "}}, std::nullopt, 0},
      {Json{{"goals", {{{"text", "a"}}}}, {"text", " \n"}, {"epic", "from epic"}}, "from epic", 0},
      {Json{{"goals", {{{"text", "a"}}}}, {"text", "from text"}, {"epic", "from epic"}}, "from text", 0},
  };
  for (const auto& c : cases) {
    calls.clear();
    digests.clear();
    EXPECT_EQ(run(std::make_shared<Json>(c.set), std::nullopt), EpicIterationStatus::SUCCESS);
    EXPECT_EQ(digests.size(), c.digests);
    for (const auto& call : calls) EXPECT_EQ(call.epic_text, c.expected_epic);
  }
}

TEST_F(GoalCycleTest, NothingToDoTouchesNothing) {
  auto file = root_.write("done.md", "# ===GOAL===\n- [x] **Complete**\nA\n");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);  // even reading it would fail and log
  // At 3000 characters the epic would need a digest if any goal were left to run, so the empty
  // digests list shows that the cycle stopped before that.
  auto set = std::make_shared<Json>(Json{{"goals", {{{"text", "A"}, {"complete", true}}}}, {"epic", std::string(3000, 'x')}});
  EXPECT_EQ(run(set, file), EpicIterationStatus::SUCCESS);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(digests.empty());
  EXPECT_EQ(log_text(), "");
  ::chmod(file.c_str(), 0644);
  // An invalid goal set fails before anything runs.
  auto bad = std::make_shared<Json>(Json{{"goals", {{{"text", ""}}}}});
  // The goal has empty text, which validation rejects by throwing instead of returning FAILED.
  EXPECT_THROW(run(bad, file), goal_loader::GoalValidationError);
  EXPECT_TRUE(calls.empty());
}

TEST_F(GoalCycleTest, CancellationKeepsEarlierMarks) {
  auto file = root_.write("goals.md", "# ===GOAL===\nOne\n# ===GOAL===\nTwo\n");
  auto set = std::make_shared<Json>(goal_loader::goal_loader(file));
  hang_on = "Two";
  bool cancelled = false;
  // The lambda is called in place. Its closure lives until the full expression ends, which is
  // after the coroutine using its captures has finished.
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task task = rt::spawn(
        [&]() -> rt::awaitable<void> { co_await goal_cycle::goal_cycle(set, file); }, "cycle");
    // The second call shows that goal One is over and its mark written. Cancelling sooner could
    // hit the first goal.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return calls.size() >= 2; }));
    task.cancel();
    try {
      // Joining a cancelled task throws Cancelled here, which shows that the cycle let the
      // cancellation through.
      co_await rt::join(task);
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ((*set)["goals"][1]["complete"], false);
  EXPECT_EQ(root_.read("goals.md"), "# ===GOAL===\n - [X] **Complete**\nOne\n# ===GOAL===\nTwo\n");
}

TEST_F(GoalCycleTest, GoalsWithoutOrdinalsUseTheirPosition) {
  auto file = root_.write("g.md", "# ===GOAL===\nA\n# ===GOAL===\nB\n# ===GOAL===\nC\n");
  // None of these ordinals is usable: one is negative, one a float, one a string. Were 2.0
  // accepted for B, the mark would go to C's section and B's would stay bare. A is complete from
  // the start, yet its section gets the mark too.
  auto set = std::make_shared<Json>(Json::parse(
      R"({"goals": [{"text": "A", "complete": true, "_source_ordinal": -1}, {"text": "B", "_source_ordinal": 2.0},
                    {"text": "C", "_source_ordinal": "x"}]})"));
  EXPECT_EQ(run(set, file), EpicIterationStatus::SUCCESS);
  EXPECT_EQ(root_.read("g.md"),
            "# ===GOAL===\n - [X] **Complete**\nA\n# ===GOAL===\n - [X] **Complete**\nB\n"
            "# ===GOAL===\n - [X] **Complete**\nC\n");
}

// The write-back on its own: which line changes, and that nothing else does.
class CompletionWriteBackTest : public zembra::testkit::LoggingSessionFixture {};

TEST_F(CompletionWriteBackTest, MarksTheRightLineByteForByte) {
  // ordinals are zero-based counts of goal markers, in the order they stand in before.
  struct Case {
    std::string before;
    std::vector<std::size_t> ordinals;
    std::string after;
  };
  const std::vector<Case> cases{
      // Blank lines before a blank box stay; the box is replaced where it stands.
      {"# ===GOAL===\n\n  - [ ]  **complete** \nA\n", {0}, "# ===GOAL===\n\n - [X] **Complete**\nA\n"},
      // No completion line: inserted directly below the marker, above blank lines.
      {"# ===GOAL===\n\nA\n", {0}, "# ===GOAL===\n - [X] **Complete**\n\nA\n"},
      // Already x in any form: untouched.
      {"# ===GOAL===\n-[ X ] **COMPLETE**\nA\n", {0}, "# ===GOAL===\n-[ X ] **COMPLETE**\nA\n"},
      // Epic markers do not count; an ordinal past the end changes nothing; duplicates apply once.
      {"# ===EPIC===\nE\n# ===GOAL===\nA\n# ===EPIC===\n# ===GOAL===\nB\n", {1, 1, 7},
       "# ===EPIC===\nE\n# ===GOAL===\nA\n# ===EPIC===\n# ===GOAL===\n - [X] **Complete**\nB\n"},
      // A last marker line without a break takes the file's first break; the file still ends without one.
      {"A\r\n# ===GOAL===", {0}, "A\r\n# ===GOAL===\r\n - [X] **Complete**"},
      {"# ===GOAL===", {0}, "# ===GOAL===\n - [X] **Complete**"},
      // Mixed breaks: each line keeps its own.
      {"# ===GOAL===\r- [ ] **Complete**\r\nA\n", {0}, "# ===GOAL===\r - [X] **Complete**\r\nA\n"},
      // An ill-formed box is not replaced: the canonical line goes above it.
      {"# ===GOAL===\n- [] **Complete**\nA\n", {0}, "# ===GOAL===\n - [X] **Complete**\n- [] **Complete**\nA\n"},
      // A marker after a form feed on the same physical line counts for both the reader and here.
      {"intro\f# ===GOAL===\nA\n# ===GOAL===\nB\n", {1}, "intro\f# ===GOAL===\nA\n# ===GOAL===\n - [X] **Complete**\nB\n"},
      // A byte-order mark does not hide the first marker.
      {"\xEF\xBB\xBF# ===GOAL===\nA\n", {0}, "\xEF\xBB\xBF# ===GOAL===\n - [X] **Complete**\nA\n"},
  };
  for (const auto& c : cases) {
    auto file = root_.write("w.md", c.before);
    goal_cycle::_update_completion_file(file, c.ordinals);
    EXPECT_EQ(root_.read("w.md"), c.after) << c.before;
  }
}

TEST_F(CompletionWriteBackTest, ReaderAndWriteBackAgreeOnOrdinals) {
  // Whatever line breaks a file uses, the goal the reader numbers n is the one marked for n.
  const std::string text = "x\v# ===GOAL===\nA\u2028# ===GOAL===\u2029B\x1c# ===GOAL===\r\nC\u0085";
  // The text mixes vertical tab, Unicode line and paragraph separators, a file separator, CR LF
  // and NEL. If one side did not take one of them for a line break, it would miss a marker and
  // number the later goals differently.
  auto file = root_.write("o.md", text);
  Json set = goal_loader::goal_loader(file);
  ASSERT_EQ(set["goals"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Restoring the text leaves exactly one mark per pass, so goal j must read as complete only
    // when j equals i.
    root_.write("o.md", text);
    goal_cycle::_update_completion_file(file, {set["goals"][i]["_source_ordinal"].get<std::size_t>()});
    Json after = goal_loader::goal_loader(file);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(after["goals"][j]["complete"], i == j) << i << " " << j;
  }
}

TEST_F(CompletionWriteBackTest, UnchangedFilesAreNotWrittenAndFailuresOnlyWarn) {
  auto file = root_.write("s.md", "# ===GOAL===\n- [x] **Complete**\nA\n");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ::usleep(20000);
  goal_cycle::_update_completion_file(file, {0});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Replacing the file would give it a new inode, and rewriting it in place a new time. The pause
  // before the call keeps two writes from sharing a timestamp.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  goal_cycle::_update_completion_file(root_ / "missing.md", {0});
  EXPECT_THAT(log_text(), HasSubstr("Unable to read completion file " + (root_ / "missing.md").string() + ": "));
  // The byte 0xFF cannot occur in UTF-8. The file counts as unreadable and must keep its bytes.
  auto bad = root_.write("bad.md", "# ===GOAL===\nA\xff\n");
  goal_cycle::_update_completion_file(bad, {0});
  EXPECT_EQ(root_.read("bad.md"), "# ===GOAL===\nA\xff\n");
  EXPECT_THAT(log_text(), HasSubstr("Unable to read completion file " + bad.string()));

  // Root ignores folder permissions, so the write would succeed and the check could not hold.
  if (::geteuid() != 0) {
    auto dir = root_ / "locked";
    std::filesystem::create_directories(dir);
    auto locked = root_.write("locked/l.md", "# ===GOAL===\nA\n");
    // Only the folder is read-only, not the file. The write still has to fail, which shows that
    // the write-back needs to create an entry beside the file.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    goal_cycle::_update_completion_file(locked, {0});
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(root_.read("locked/l.md"), "# ===GOAL===\nA\n");
    EXPECT_THAT(log_text(), HasSubstr("Unable to write completion file " + locked.string() + ": "));
  }
  // No ordinals: the file is not even read.
  sink->clear();
  // A read of the missing file would log a warning, as above, so an empty log shows that none was
  // tried.
  goal_cycle::_update_completion_file(root_ / "missing.md", {});
  EXPECT_EQ(log_text(), "");
}

}  // namespace
