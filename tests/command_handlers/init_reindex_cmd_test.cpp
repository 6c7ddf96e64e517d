// /init and /reindex: each runs its work as the session's tracked task, /reindex refuses a second
// run, /init takes over an older one, and the reset key stops either quietly.
#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_handlers/init_cmd.hpp"
#include "command_handlers/reindex_cmd.hpp"
#include "ai/llm.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "platform/rt.hpp"
#include "foundation/state.hpp"
#include "support/model_fixtures.hpp"
#include "support/summaries_fixture.hpp"
#include "app/task_board.hpp"
#include "support/waits.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kPromptBack = "enable_input:Enter a command (/help for help)";

class InitReindexCmdTest : public testkit::ModelCallFixture {
 protected:
  // The project's own ignore file keeps the summary database out of the file list.
  void ignore_the_zembra_folder() {
    root_.write(".zembraignore", ".zembra/\n");
    session().project.project_config = Json{{"ignore_files", Json::array({(root() / ".zembraignore").string()})}};
  }
  // A task that runs until it is cancelled.
  static rt::Task endless() {
    return rt::spawn([]() -> rt::awaitable<void> { co_await rt::sleep(std::chrono::hours(1)); }, "endless");
  }
};

TEST_F(InitReindexCmdTest, ReindexRefusesWhileARefreshRuns) {
  rt::Task running = endless();
  session().tasks.current_reindex_task = running;
  run(reindex_cmd());
  EXPECT_THAT(styled_ui.printed, ElementsAre(testkit::RecordingUi::Printed{
                                     "\nCodebase index update already in progress.", "yellow"}));
  EXPECT_THAT(styled_ui.events, IsEmpty());  // no spinner, no hand-back
  EXPECT_EQ(session().tasks.current_reindex_task, running);
  EXPECT_FALSE(running.done());
  running.cancel();
  run(rt::wait_done(running, testkit::kConditionLimit));
}

TEST_F(InitReindexCmdTest, ReindexRebuildsTheListThenTheIndex) {
  testkit::SummariesDb db(root());
  ignore_the_zembra_folder();
  root_.write("src/a.py", "x = 1\n");
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "FILE CONTENTS"}, "times": -1,
     "final_reply": {"summaries": [
       {"filepath": ".zembraignore", "summary": "Ignore rules.", "short_summary": "Ignore rules.", "dependencies": [], "functions": []},
       {"filepath": "src/a.py", "summary": "Sets x.", "short_summary": "Sets x.", "dependencies": [], "functions": []}]}},
    {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/."}, "text": "Source.", "times": -1}
  ])"));
  run(reindex_cmd());
  EXPECT_THAT(session().project.project_files, Contains("src/a.py"));
  EXPECT_THAT(styled_ui.texts_in("green"), ElementsAre("\nCodebase index is up-to-date."));
  EXPECT_THAT(styled_ui.texts_in("white"),
              ElementsAre("[1/2] Analysed: .zembraignore", "[2/2] Analysed: src/a.py", "Indexed: src/"));
  EXPECT_EQ(styled_ui.events.front(), "disable_input:Updating codebase index");
  EXPECT_EQ(styled_ui.events.back(), kPromptBack);
  EXPECT_FALSE(session().tasks.current_reindex_task);

  // Nothing changed: the second run asks no model.
  server().clear_requests();
  styled_ui.clear();
  run(reindex_cmd());
  EXPECT_THAT(relay_bodies("openai_relay"), IsEmpty());
  EXPECT_THAT(styled_ui.texts_in("green"), ElementsAre("\nCodebase index is up-to-date."));
}

// Summaries that could not be made are not reported as an up-to-date index: the count and the
// first cause, in red when none was made, in yellow when some were.
TEST_F(InitReindexCmdTest, ReindexSaysWhichSummariesCouldNotBeMade) {
  testkit::SummariesDb db(root());
  ignore_the_zembra_folder();
  root_.write("src/a.py", "x = 1\n");
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "fault": {"status": 500}, "times": -1}])"));
  run(reindex_cmd());
  EXPECT_THAT(styled_ui.texts_in("green"), IsEmpty());
  const auto red = styled_ui.texts_in("red");
  ASSERT_EQ(red.size(), 1u);
  EXPECT_THAT(red[0], ::testing::StartsWith("\nNo file summaries could be made (2 files): "));

  // One of two made: yellow.
  server().clear_requests();
  styled_ui.clear();
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "Filepath: src/a.py\n"}, "times": -1,
     "final_reply": {"summary": "Sets x.", "short_summary": "Sets x.", "dependencies": [], "functions": []}},
    {"relay": "openai_relay", "fault": {"status": 500}, "times": -1}
  ])"));
  run(reindex_cmd());
  EXPECT_THAT(styled_ui.texts_in("green"), IsEmpty());
  EXPECT_THAT(styled_ui.texts_in("yellow"), Contains(::testing::StartsWith("\n1 of 2 file summaries could not be made: ")));
}

// Every summary call of a small /reindex fails on every model. Each failed attempt is logged and
// sent as it happens, its fail_count the attempt's place within its own call; each call that failed
// on every model is logged and sent once; each failed file or group gets its error line. All of it
// is in the log at the level the program runs with.
TEST_F(InitReindexCmdTest, AFailingReindexReportsEveryFailedAttempt) {
  testkit::SummariesDb db(root());
  ignore_the_zembra_folder();
  for (const char* name : {"a.py", "b.py", "c.py"}) root_.write(name, std::string(name, 1) + " = 1\n");
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "fault": {"status": 500}, "times": -1}])"));
  auto root_logger = logger::root();
  const auto level = root_logger->level();
  root_logger->set_level(env::LOGGING_LEVEL);
  run(reindex_cmd());
  root_logger->set_level(level);
  EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre(::testing::StartsWith("\nNo file summaries could be made (4 files): ")));

  // Four files (the ignore file too) in one group: the group's call, then one call per file.
  const std::size_t calls = 5;
  const auto candidates = ai::get_model_catalog(LlmPurpose::SUMMARIES);
  const auto failovers = events_named("zc_model_failover", calls * candidates.size());
  ASSERT_EQ(failovers.size(), calls * candidates.size());
  std::map<std::size_t, std::size_t> attempts_by_place;
  for (const auto& e : failovers) {
    const auto place = e["fail_count"].get<std::size_t>();
    ASSERT_GE(place, 1u);
    ASSERT_LE(place, candidates.size());
    EXPECT_EQ(e["model_name"], std::string(candidates[place - 1].name()));
    EXPECT_EQ(e["model_family"], std::string(enum_name(candidates[place - 1].family())));
    ++attempts_by_place[place];
  }
  for (std::size_t place = 1; place <= candidates.size(); ++place) EXPECT_EQ(attempts_by_place[place], calls) << place;
  EXPECT_EQ(events_named("zc_all_models_fail", calls).size(), calls);

  const std::string log = sink->text();
  auto count = [&log](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("warning|LLM call with "), calls * candidates.size());
  for (const auto& candidate : candidates)
    EXPECT_EQ(count("warning|LLM call with " + std::string(candidate.name()) + " failed: "), calls) << candidate.name();
  EXPECT_EQ(count("error|All configured LLM models failed."), calls);
  EXPECT_EQ(count("error|Exception processing group with files "), 1u);
  EXPECT_EQ(count("error|Exception summarising file "), 4u);
}

TEST_F(InitReindexCmdTest, TheResetKeyStopsAReindexAndTheNextRunFinishesTheWork) {
  testkit::SummariesDb db(root());
  ignore_the_zembra_folder();
  root_.write("src/a.py", "x = 1\n");
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "text": "Slow.", "fault": {"delay_ms": 20000}, "times": -1}
  ])"));
  rt::Task handler = rt::spawn(reindex_cmd(), "reindex handler");
  ASSERT_TRUE(settle([&] { return !relay_bodies("openai_relay").empty(); }));
  run(abort_process());
  ASSERT_TRUE(settle([&] { return handler.done(); }));
  EXPECT_FALSE(handler.cancelled());  // the handler absorbs the reset
  EXPECT_FALSE(session().tasks.current_reindex_task);
  EXPECT_THAT(styled_ui.all_text(), Not(HasSubstr("An error occurred")));
  EXPECT_THAT(styled_ui.all_text(), Not(HasSubstr("up-to-date")));
  EXPECT_EQ(styled_ui.events.back(), kPromptBack);

  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/."}, "text": "Source.", "times": -1}
  ])"));
  styled_ui.clear();
  run(reindex_cmd());
  EXPECT_THAT(styled_ui.texts_in("white"), ElementsAre("Indexed: src/"));
}

TEST_F(InitReindexCmdTest, InitTakesOverAnOlderSetUpAndAlwaysHandsThePromptBack) {
  rt::Task older = endless();
  session().tasks.current_init_task = older;
  session().auth.user_id.reset();  // the set-up refuses at once
  run(init_cmd());
  EXPECT_TRUE(older.cancelled() || !older.done());
  run(rt::wait_done(older, testkit::kConditionLimit));
  EXPECT_TRUE(older.cancelled());
  EXPECT_THAT(sink->text(), HasSubstr("init_cmd called while a previous init task was active. Cancelling old task."));
  EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre("\nYou must be logged in to execute /init command."));
  EXPECT_FALSE(session().tasks.current_init_task);
  EXPECT_EQ(styled_ui.events.back(), kPromptBack);
}

TEST_F(InitReindexCmdTest, TheResetKeyAtTheReviewEndsInitQuietly) {
  set_billing(billing_fields(5'000'000, false));
  root_.write("a.py", "x");
  // The choice never comes: the reset key cancels the pending prompt and the set-up task.
  styled_ui.choice_responder = [](const std::vector<std::string>&) -> std::optional<std::string> {
    throw rt::Cancelled{};
  };
  run(init_cmd());
  EXPECT_FALSE(session().tasks.current_init_task);
  EXPECT_THAT(styled_ui.all_text(), Not(HasSubstr("An error occurred")));
  EXPECT_EQ(styled_ui.events.back(), kPromptBack);
}

}  // namespace
}  // namespace zembra::command_handlers
