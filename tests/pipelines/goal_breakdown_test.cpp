// The goal breakdown stage against the stand-in's scripted model.
#include "pipelines/goal_breakdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::goal_breakdown {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

class GoalBreakdownTest : public testkit::PlanningStageFixture {};

// Removing #yolo ignores case and covers short_desc as well as text, while #commit stays. The two
// spaces in "Add greet()  #commit" are those that stood on either side of the removed word.
TEST_F(GoalBreakdownTest, FirstGoalSet) {
  const Json reply = Json::parse(R"({"slug": "greet", "goals": [
    {"short_desc": "Greet #yolo", "text": "Add greet() #YOLO #commit", "dev_time": 2}]})");
  set_model_script(Json::array({final_reply_turn(reply)}));

  const Json goals = run(goal_breakdown());

  // Goals a model wrote never carry blanket shell approval.
  EXPECT_EQ(goals, Json::parse(R"({"slug": "greet", "goals": [
    {"short_desc": "Greet", "text": "Add greet()  #commit", "dev_time": 2}]})"));
  // The whole prompt is compared with a stored text, so any change of wording or spacing in it
  // shows up here.
  EXPECT_EQ(sent_prompt(), expected_prompt("goal_breakdown_minimal.txt", sections()));
  EXPECT_EQ(first_model(), "GPT_6_1_SOL_MEDIUM");
  EXPECT_EQ(offered_builtin_tools(), (std::set<std::string>{"final_reply", "dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search"}));
  EXPECT_TRUE(offered_mcp_finder());
  EXPECT_THAT(sink->text(), HasSubstr("info|==GOAL_BREAKDOWN=="));
}

TEST_F(GoalBreakdownTest, RefinementPromptEscapesThePreviousGoals) {
  root_.write("AGENTS.md", "Use tabs.\n");
  issue()["clarified_goal"] = "Epic: a menu";
  // The accented letters are what puts the escaping to work, since plain ASCII goals would look
  // the same either way.
  const Json previous = Json::parse(R"([{"short_desc": "Café menu", "text": "Build é", "dev_time": 2}])");
  EXPECT_EQ(run(detail::build_prompt(previous, "Split more")),
            expected_prompt("goal_breakdown_refine.txt", sections()));
}

TEST_F(GoalBreakdownTest, RefinementSections) {
  const std::string instructions =
      "If previous goals and feedback are provided, revise the complete goal set in response to the feedback. "
      "Return every goal in the new set, not only changed goals. If the feedback contradicts the epic, prioritize "
      "the epic.";
  struct Case {
    std::optional<Json> previous;
    std::optional<std::string> feedback;
    std::string previous_section, feedback_section, instructions;
  };
  // Presence decides, not content: empty feedback still gets its heading, and an empty goal list
  // is printed as []. Either one alone brings in the instructions. Only when both are absent are
  // all three sections empty.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", "", ""},
      {std::nullopt, "More", "", "\n# User Feedback\nMore\n", instructions},
      {std::nullopt, "", "", "\n# User Feedback\n\n", instructions},
      {Json::array(), std::nullopt, "\n# Previous Goal Set\n```json\n[]\n```\n", "", instructions},
  };
  for (const Case& c : cases) {
    const auto s = detail::build_refinement_sections(c.previous, c.feedback);
    EXPECT_EQ(s.previous_goals, c.previous_section);
    EXPECT_EQ(s.feedback, c.feedback_section);
    EXPECT_EQ(s.instructions, c.instructions);
  }
}

TEST_F(GoalBreakdownTest, WithoutRefinementTheEpicIsFollowedByEightLineBreaks) {
  // An empty clarified_goal must not blank the epic, which still reads "Add a greet() function" in
  // the prompt.
  issue()["clarified_goal"] = "";
  // The count of line breaks is pinned because the empty refinement sections leave nothing but
  // breaks between the epic and the next heading.
  EXPECT_THAT(run(detail::build_prompt()),
              HasSubstr("==BRA==\n\n\n\n# Epic\nAdd a greet() function\n\n\n\n\n\n\n\n# Codebase Folder Structure"));
}

TEST_F(GoalBreakdownTest, ExhaustedToolLoopIsAnError) {
  ai::set_default_max_tool_calls(1);
  // The model answers with plain text and gives no final reply. Once the single allowed call is
  // used up, the stage has to throw rather than return an empty goal set.
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1, "text": "hmm"}])"));
  EXPECT_ANY_THROW(run(goal_breakdown()));
}

}  // namespace
}  // namespace zembra::goal_breakdown
