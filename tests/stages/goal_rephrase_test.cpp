// The goal rephrase stage against the stand-in's scripted model.
#include "stages/goal_rephrase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::goal_rephrase {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Checks that the rephrase stage sends the goal and its clarifications and returns the
// clarified_goal field of the model's final_reply. Tests change the issue, script the reply, run
// the stage and then inspect the recorded request.
class GoalRephraseTest : public testkit::PlanningStageFixture {};

TEST_F(GoalRephraseTest, SendsTheOriginalGoalAndEveryAnswerWithoutTools) {
  // The whole-prompt comparison below fails if this text slips into the request.
  issue()["clarified_goal"] = "An earlier rewrite that must not be sent";
  issue()["clarification"] = Json::parse(R"([{"question": "Which file?", "answer": "app.py"}])");
  issue()["thinking"] = "MORE";
  set_model_script(Json::array({final_reply_turn(Json{{"clarified_goal", "Add greet() to app.py"}})}));

  EXPECT_EQ(run(goal_rephrase(issue())), "Add greet() to app.py");
  EXPECT_EQ(sent_prompt(), expected_prompt("goal_rephrase.txt"));
  EXPECT_EQ(offered_tools(), std::vector<std::string>{"final_reply"});  // no MCP toolbox either
  EXPECT_EQ(first_model(), "GPT_6_LUNA_LOW");
  EXPECT_THAT(sink->text(), HasSubstr("info|==GOAL_REPHRASE=="));
}

TEST_F(GoalRephraseTest, RepliesAreReturnedAsWrittenButAModelYoloIsDropped) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // An empty reply stays empty with no fallback to the goal, and outer spaces are kept. Dropping
  // the directive also drops the space before it.
  for (const Case& c : {Case{"", ""}, Case{"  spaced  ", "  spaced  "}, Case{"Do it all #YOLO", "Do it all"}}) {
    // Starts each case without the requests of the one before.
    server().clear_requests();
    set_model_script(Json::array({final_reply_turn(Json{{"clarified_goal", c.reply}})}));
    EXPECT_EQ(run(goal_rephrase(issue())), c.expected) << c.reply;
  }
}

TEST_F(GoalRephraseTest, WithoutClarificationTheFenceIsEmpty) {
  // The fence stays in place around one blank line when there are no answers to list.
  EXPECT_THAT(detail::build_prompt(issue()), HasSubstr("### Clarifications\n```\n\n```\n\n## Notes"));
}

TEST_F(GoalRephraseTest, ExhaustedToolLoopIsAnError) {
  ai::set_default_max_tool_calls(1);
  // Plain text does not count as a final_reply, so the loop ends at its limit with an exception.
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1, "text": "no final reply"}])"));
  EXPECT_ANY_THROW(run(goal_rephrase(issue())));
}

}  // namespace
}  // namespace zembra::goal_rephrase
