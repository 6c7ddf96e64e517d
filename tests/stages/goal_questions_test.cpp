// The goal questions stage against the stand-in's scripted model.
#include "stages/goal_questions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/file_manifest.hpp"
#include "support/planning_fixtures.hpp"

namespace zembra::goal_questions {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Checks how the questions stage turns a planning issue into a prompt and the model's final_reply
// into a list of question objects. SetUp gives the tests one file, two answered questions and
// earlier context, which single tests then override. The scripted reply must be set before the
// stage runs, and the prompt and tools are read from the recorded request afterwards.
class GoalQuestionsTest : public testkit::PlanningStageFixture {
 protected:
  void SetUp() override {
    // The base SetUp comes first, so the keys below are set on top of whatever it prepares.
    PlanningStageFixture::SetUp();
    issue()["files"] = Json::array({"src/app.py"});
    issue()["clarification"] = Json::parse(R"([{"question": "Which file?", "answer": "app.py"},
                                               {"question": "Tests?", "answer": "No"}])");
    issue()["prev_goal_context"] = "Earlier work";
  }
  // Builds the expected manifest with the real function for the same file as in the issue, so the
  // prompt comparison follows its current format.
  std::string manifest() { return run(file_manifest::file_manifest({"src/app.py"})); }
};

TEST_F(GoalQuestionsTest, GoalPromptToolsAndTheCatchAllQuestion) {
  issue()["thinking"] = "MAX";
  set_model_script(Json::array({final_reply_turn(Json{{"questions", Json::array({"Which greeting?", "Where?"})}})}));

  const Json questions = run(goal_questions(issue()));

  // Each string is wrapped in an object, and the catch-all follows the model's own questions: two
  // in, three out.
  EXPECT_EQ(questions, Json::parse(R"([{"question": "Which greeting?"}, {"question": "Where?"},
                                       {"question": "Is there anything else you'd like to add?"}])"));
  EXPECT_EQ(sent_prompt(), expected_prompt("goal_questions_goal.txt", {{"MANIFEST", manifest()}}));
  EXPECT_EQ(offered_builtin_tools(), (std::set<std::string>{"final_reply", "dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search"}));
  EXPECT_TRUE(offered_mcp_finder());
  EXPECT_EQ(first_model(), "GPT_6_LUNA_MEDIUM");
  EXPECT_THAT(sink->text(), HasSubstr("info|==GOAL_QUESTIONS=="));
}

TEST_F(GoalQuestionsTest, EpicPromptLeavesOutThePreviousContextAndAddsTheMcpParagraph) {
  set_model_script(Json::array({final_reply_turn(Json{{"questions", Json::array()}})}));
  // With true as the second argument an empty list stays empty: no catch-all is added, unlike for
  // a plain goal.
  EXPECT_EQ(run(goal_questions(issue(), true)), Json::array());
  EXPECT_EQ(sent_prompt(), expected_prompt("goal_questions_epic.txt", {{"MANIFEST", manifest()}}));
}

TEST_F(GoalQuestionsTest, CatchAllIsAppendedEvenWhenTheModelAskedIt) {
  set_model_script(
      Json::array({final_reply_turn(Json{{"questions", Json::array({"Is there anything else you'd like to add?"})}})}));
  // One question from the model plus the appended one gives two; duplicates are not merged.
  EXPECT_EQ(run(goal_questions(issue())).size(), 2u);
}

TEST_F(GoalQuestionsTest, EmptyHistoryAndNoContextKeepTheSeparators) {
  issue()["clarification"] = Json::array();
  issue().erase("prev_goal_context");
  issue()["files"] = Json::array();
  const std::string prompt = run(detail::build_goal_prompt(issue()));
  // Empty sections vanish but their blank lines stay, so the run of line breaks is part of the
  // expected prompt.
  EXPECT_THAT(prompt, HasSubstr("# Goal\nAdd a greet() function\n\n\n\n\n\n# Relevant Files Manifest\n\n\n# Task"));
}

TEST_F(GoalQuestionsTest, ExhaustedToolLoopIsAnError) {
  ai::set_default_max_tool_calls(1);
  // The script keeps asking for dir_listing and holds no final_reply, so a limit of one tool call
  // runs out and the stage throws.
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1,
    "tool_calls": [{"name": "dir_listing", "arguments": {"folder_path": "src{n}"}}]}])"));
  EXPECT_ANY_THROW(run(goal_questions(issue())));
}

}  // namespace
}  // namespace zembra::goal_questions
