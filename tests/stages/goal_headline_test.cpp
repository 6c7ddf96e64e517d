// The goal headline stage and its fallbacks against the stand-in's scripted model.
#include "stages/goal_headline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::goal_headline {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Runs the headline stage against scripted model replies and checks the returned line, the request
// and the log. Each test edits the issue first, scripts a reply where a call is expected, then
// awaits goal_headline() through run(). The results follow a fallback order: the stripped reply,
// then the goal with its directives removed, then the original goal.
class GoalHeadlineTest : public testkit::PlanningStageFixture {};

TEST_F(GoalHeadlineTest, SendsThePlainPromptAndReturnsTheStrippedReply) {
  issue()["goal"] = "Fix it";
  issue()["clarified_goal"] = "Fix the login #yolo";
  set_model_script(Json::array({text_turn("  Fix the login flow\n")}));

  // Only the returned value is stripped; the log assertion below expects the raw reply, with its
  // two leading spaces and the line break.
  EXPECT_EQ(run(goal_headline()), "Fix the login flow");
  EXPECT_EQ(sent_prompt(), expected_prompt("goal_headline.txt"));
  EXPECT_TRUE(offered_tools().empty());
  EXPECT_EQ(first_model(), "GPT_6_LUNA_LOW");
  EXPECT_THAT(sink->text(), HasSubstr("info|==GOAL_HEADLINE=="));
  EXPECT_THAT(sink->text(), HasSubstr("info|Generated one-line goal:   Fix the login flow\n"));
}

TEST_F(GoalHeadlineTest, RepliesAndTheirFallbacks) {
  issue()["goal"] = "original goal";
  // Removing the directive leaves the two spaces on either side of it, so the processed goal holds
  // four in a row.
  issue()["clarified_goal"] = "Use  #commit  spaces";
  const std::string long_reply(120, 'x');
  struct Case {
    std::string reply;
    std::string expected;
    std::string log;
  };
  // A reply of whitespace and an empty reply give the same result but different warnings. An inner
  // line break and a 120-character reply pass through uncut.
  const Case cases[] = {
      {"line one\nline two", "line one\nline two", ""},
      {long_reply, long_reply, ""},
      {" \n\t ", "Use    spaces",
       "warning|LLM returned an empty or invalid summary after optimization. Using processed goal."},
      {"", "Use    spaces", "warning|LLM did not return a valid summary. Using processed goal."},
  };
  for (const Case& c : cases) {
    sink->clear();
    set_model_script(Json::array({text_turn(c.reply)}));
    EXPECT_EQ(run(goal_headline()), c.expected) << c.reply;
    // An empty log field means that the log is not checked for that case.
    if (!c.log.empty()) {
      EXPECT_THAT(sink->text(), HasSubstr(c.log));
    }
  }
}

TEST_F(GoalHeadlineTest, DirectivesOnlyMakesNoCall) {
  issue()["goal"] = "original goal";
  // Directives match in either letter case, and what remains here is whitespace, which counts as
  // empty. No reply is scripted because no request may be sent.
  issue()["clarified_goal"] = " #commit #YOLO\n";
  EXPECT_EQ(run(goal_headline()), "original goal");
  EXPECT_THAT(sink->text(), HasSubstr("warning|Processed goal is empty. Using original goal."));
  EXPECT_TRUE(relay_bodies("openai_relay").empty());
}

TEST_F(GoalHeadlineTest, EmptyClarifiedGoalFallsBackToTheGoal) {
  issue()["goal"] = "Fix the login";
  issue()["clarified_goal"] = "";
  set_model_script(Json::array({text_turn("Fix login")}));
  EXPECT_EQ(run(goal_headline()), "Fix login");
  EXPECT_EQ(sent_prompt(), expected_prompt("goal_headline.txt"));
}

TEST_F(GoalHeadlineTest, EveryCandidateFailingGivesTheOriginalGoal) {
  issue()["goal"] = "original goal";
  issue()["llm_family"] = "OPENAI";
  // Both relays answer with status 500, so moving from one to the other cannot rescue the call.
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1, "fault": {"status": 500}},
                                   {"relay": "generic_relay", "times": -1, "fault": {"status": 500}}])"));
  EXPECT_EQ(run(goal_headline()), "original goal");
  EXPECT_THAT(sink->text(), HasSubstr("error|Error calling LLM for one-line goal summary: "));
}

TEST_F(GoalHeadlineTest, MissingGoalIsCaughtWhileBuildingThePrompt) {
  // Without the goal key there is no original goal to return, so the stage logs the error and
  // gives an empty string instead of throwing.
  issue().erase("goal");
  EXPECT_EQ(run(goal_headline()), "");
  EXPECT_THAT(sink->text(), HasSubstr("error|Error building prompt for one-line goal summary: "));
}

}  // namespace
}  // namespace zembra::goal_headline
