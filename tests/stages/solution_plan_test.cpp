// The solution plan stage against the stand-in's scripted model.
#include "stages/solution_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::solution_plan {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Checks the plan stage from the prompt it builds to the proposal it returns, and the rule that
// picks the thinking level. Tests that run the whole stage script a reply, mostly this proposal,
// and read the prompt, tools and model from the request. The others call the detail functions
// directly after editing the issue or the project configuration, which the stage reads from the
// session. Whole prompts are compared with stored texts, so a change in wording or blank lines
// shows up.
const Json kProposal = Json::parse(R"J({"text": "Add greet()", "dev_time": 2, "modify_files": ["src/app.py"],
                                      "context_files": [], "file_removes": []})J");

class SolutionPlanTest : public testkit::PlanningStageFixture {};

TEST_F(SolutionPlanTest, FirstProposalPromptToolsAndBoostReset) {
  // Set on purpose, so that the test can show the stage clearing it before its first request.
  issue()["thinking_boost"] = true;
  set_model_script(Json::array({final_reply_turn(kProposal)}));

  // The arguments of final_reply come back unchanged as the proposal.
  EXPECT_EQ(run(solution_plan()), kProposal);
  EXPECT_EQ(sent_prompt(), expected_prompt("solution_plan_minimal.txt", sections()));
  EXPECT_EQ(offered_builtin_tools(), (std::set<std::string>{"final_reply", "dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search", "dev_time_update"}));
  EXPECT_TRUE(offered_mcp_finder());
  EXPECT_EQ(issue()["thinking_boost"], false);
  // A boost left over from before does not carry into the call's first request.
  EXPECT_EQ(first_model(), "GPT_6_LUNA_HIGH");
  EXPECT_THAT(sink->text(), HasSubstr("info|==SOLUTION_PLAN=="));
}

TEST_F(SolutionPlanTest, RevisionPromptWithAgentsTestingAndPreviousContext) {
  root_.write("AGENTS.md", "\nUse tabs.\n");
  // The blanks around the command test that it is trimmed before it goes into the prompt.
  session().project.project_config = Json::parse(R"({"testing": {"command": "  pytest -q  "}})");
  issue()["clarified_goal"] = "Add greet() printing hello";
  issue()["prev_goal_context"] = "Earlier work";
  issue()["files"] = Json::array({"src/app.py"});
  EXPECT_EQ(run(detail::build_prompt("Old plan", "Use print")), expected_prompt("solution_plan_full.txt", sections()));
}

TEST_F(SolutionPlanTest, RevisionNeedsBothProposalAndFeedback) {
  const std::string plain = expected_prompt("solution_plan_minimal.txt", sections());
  using Opt = std::optional<std::string>;
  // A missing and an empty value count the same: if either half is absent, the prompt is the one
  // for a first proposal.
  const std::pair<Opt, Opt> cases[] = {{"Old plan", std::nullopt}, {"Old plan", ""}, {std::nullopt, "Use print"},
                                       {"", "Use print"}};
  for (const auto& [previous, feedback] : cases) EXPECT_EQ(run(detail::build_prompt(previous, feedback)), plain);
}

TEST_F(SolutionPlanTest, EmptyTestingCommandsGiveNoSection) {
  const std::string plain = expected_prompt("solution_plan_minimal.txt", sections());
  for (const char* config : {R"({"testing": {"command": "   "}})", R"({"testing": {}})", R"({"testing": {"x": 1}})",
                             "{}", "null"}) {
    const Json c = Json::parse(config);
    // The "null" entry becomes nullopt, which covers a project with no configuration at all, next
    // to an empty object.
    session().project.project_config = c.is_null() ? std::nullopt : std::optional<Json>(c);
    EXPECT_EQ(run(detail::build_prompt()), plain) << config;
  }
}

TEST_F(SolutionPlanTest, ThinkingLevelRisesOnlyForALongEstimateAtDefault) {
  struct Case {
    const char* level;  // nullptr: no key
    std::optional<double> dev_time;
    ThinkingLevel expected;
  };
  // The estimate must be above 16: 16 keeps DEFAULT, while 16.5 and 17 raise it to MORE. Other
  // levels stay as chosen, so FAST with 17 remains FAST. A missing key counts as DEFAULT and rises
  // with 20.
  const Case cases[] = {
      {"DEFAULT", 16, ThinkingLevel::DEFAULT}, {"DEFAULT", 17, ThinkingLevel::MORE},
      {"DEFAULT", 16.5, ThinkingLevel::MORE},  {"FAST", 17, ThinkingLevel::FAST},
      {"MAX", 40, ThinkingLevel::MAX},         {"MORE", std::nullopt, ThinkingLevel::MORE},
      {nullptr, std::nullopt, ThinkingLevel::DEFAULT}, {nullptr, 20, ThinkingLevel::MORE},
  };
  for (const Case& c : cases) {
    // The issue is shared by the cases, so the key has to be erased, not just left unset.
    if (c.level)
      issue()["thinking"] = c.level;
    else
      issue().erase("thinking");
    EXPECT_EQ(detail::set_thinking_level(c.dev_time), c.expected) << (c.level ? c.level : "none");
  }
}

TEST_F(SolutionPlanTest, LongPreviousEstimateAsksTheMoreList) {
  set_model_script(Json::array({final_reply_turn(kProposal)}));
  // The third argument is the earlier estimate; 17 lies above the limit and so selects a different
  // first model than 16 does below.
  run(solution_plan(std::nullopt, std::nullopt, 17.0));
  EXPECT_EQ(first_model(), "GPT_6_1_SOL_MEDIUM");
  // Clears the first run's request, so that first_model() reports on the second run.
  server().clear_requests();
  set_model_script(Json::array({final_reply_turn(kProposal)}));
  run(solution_plan(std::nullopt, std::nullopt, 16.0));
  EXPECT_EQ(first_model(), "GPT_6_LUNA_HIGH");
}

TEST_F(SolutionPlanTest, AClarifiedGoalNeedsTheGoalToo) {
  // An empty clarified goal is passed over and the prompt shows the goal from the fixture.
  issue()["clarified_goal"] = "";
  EXPECT_THAT(run(detail::build_prompt()), HasSubstr("# Goal\nAdd a greet() function\n"));
  issue()["clarified_goal"] = "Something";
  // The prompt needs the goal key even when a clarified goal is present, and building it throws
  // without one.
  issue().erase("goal");
  EXPECT_ANY_THROW(run(detail::build_prompt()));
}

TEST_F(SolutionPlanTest, ExhaustedToolLoopFails) {
  issue()["thinking_boost"] = true;
  ai::set_default_max_tool_calls(1);
  // The model answers with text and no final_reply, so the limit of one is used up and the stage
  // throws.
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1, "text": "thinking..."}])"));
  EXPECT_ANY_THROW(run(solution_plan()));
  // Each candidate attempt starts without the boost, so none is left behind either.
  EXPECT_EQ(issue()["thinking_boost"], false);
}

}  // namespace
}  // namespace zembra::solution_plan
