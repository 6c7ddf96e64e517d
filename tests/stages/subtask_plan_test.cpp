// The subtask plan stage against the stand-in's scripted model.
#include "stages/subtask_plan.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::subtask_plan {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Runs the subtask plan stage against scripted model replies and checks both ends of it: the
// request that goes out and the value that comes back. Each test shapes the issue or project held
// by the fixture, or loads a model script, before the run, because the stage reads them while it
// runs. Two tests stop at detail::build_prompt() and load no script.
class SubtaskPlanTest : public testkit::PlanningStageFixture {};

TEST_F(SubtaskPlanTest, PlansAtMoreWhateverTheGoalLevelAndReturnsTheTasks) {
  // Differs from the level the stage is to plan at, so the model name checked below would show the
  // goal's level leaking through.
  issue()["thinking"] = "MAX";
  const Json tasks = Json::parse(R"J([{"task_id": "ST-1", "short_desc": "Greet", "instructions": "Add greet()",
    "dev_time": 3, "modify_files": ["src/app.py"], "context_files": [], "file_removes": []}])J");
  set_model_script(Json::array({final_reply_turn(Json{{"tasks", tasks}})}));

  // The bare array comes back, without the "tasks" wrapper of the final reply.
  EXPECT_EQ(run(subtask_plan()), tasks);
  EXPECT_EQ(sent_prompt(), expected_prompt("subtask_plan_no_proposal.txt", sections()));
  EXPECT_EQ(first_model(), "GPT_6_1_SOL_MEDIUM");
  EXPECT_EQ(offered_builtin_tools(), (std::set<std::string>{"final_reply", "dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search"}));
  EXPECT_TRUE(offered_mcp_finder());
  EXPECT_THAT(sink->text(), HasSubstr("info|==SUBTASK_PLAN=="));
}

TEST_F(SubtaskPlanTest, PromptWithAgentsTestingAndPlan) {
  root_.write("AGENTS.md", "Use tabs.");
  session().project.project_config = Json::parse(R"({"testing": {"command": "make test"}})");
  issue()["clarified_goal"] = "Add greet() printing hello";
  issue()["proposal"] = Json{{"text", "Edit app.py"}};
  issue()["files"] = Json::array({"src/app.py"});
  EXPECT_EQ(run(detail::build_prompt()), expected_prompt("subtask_plan_full.txt", sections()));
}

TEST_F(SubtaskPlanTest, ProposalsWithoutTextSayNoProposalAvailable) {
  // Four ways to lack usable text: no fields, other fields, an empty text, and a string instead of
  // an object.
  for (const Json& proposal : {Json::object(), Json{{"dev_time", 3}}, Json{{"text", ""}}, Json("just text")}) {
    issue()["proposal"] = proposal;
    EXPECT_THAT(run(detail::build_prompt()), HasSubstr("# Plan\n```markdown\nNo proposal available\n```\n"))
        << proposal.dump();
  }
}

TEST_F(SubtaskPlanTest, ExhaustedToolLoopIsAnError) {
  // With one call allowed and a script that keeps answering in plain text, no final reply ever
  // arrives.
  ai::set_default_max_tool_calls(1);
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1, "text": "hmm"}])"));
  EXPECT_ANY_THROW(run(subtask_plan()));
}

}  // namespace
}  // namespace zembra::subtask_plan
