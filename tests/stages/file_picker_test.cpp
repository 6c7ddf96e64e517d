// The file picker stage against the stand-in's scripted model.
#include "stages/file_picker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/tool_loop.hpp"
#include "index/project_index.hpp"
#include "support/planning_fixtures.hpp"

namespace zembra::file_picker {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::ordered_json;

// Expected prompts embed the index text from overview(), which reads the issue when it is called.
// Finish changing the issue's files or user lists before calling it, or the expected text will
// differ from what the stage builds.
class FilePickerTest : public testkit::PlanningStageFixture {
 protected:
  std::string overview() {
    const Json& lists = issue()["user_lists"];
    return run(project_index::project_index(session().project.project_files,
                                            issue()["files"].get<std::vector<std::string>>(),
                                            lists["focus"].get<std::vector<std::string>>(),
                                            lists["ignore"].get<std::vector<std::string>>()));
  }
};

TEST_F(FilePickerTest, SendsItsPromptAndToolsAndCleansTheSelection) {
  issue() = issue_builder::issue_builder("Add a greet() function #ignore(build/**) #thinking(max)");
  issue()["clarified_goal"] = "";
  // The file has to exist, so that dropping it from the selection is due to the ignore rule and
  // not to a missing path.
  add_project_file("build/out.txt", "x");
  // Of the four paths, the repeat, the missing file and the ignored one are dropped, which leaves
  // one.
  set_model_script(Json::array(
      {final_reply_turn(Json{{"files", Json::array({"src/app.py", "src/app.py", "missing.py", "build/out.txt"})}})}));

  const auto selected = run(file_picker(issue()));

  EXPECT_THAT(selected, UnorderedElementsAre("src/app.py"));
  EXPECT_EQ(sent_prompt(), expected_prompt("file_picker_goal_only.txt", {{"OVERVIEW", overview()}}));
  // Comparing sets makes this exact: a tool added to the stage fails the test until it is listed
  // here.
  EXPECT_EQ(offered_builtin_tools(),
            (std::set<std::string>{"final_reply", "dir_listing", "digest_lookup", "file_view", "shell_guarded"}));
  EXPECT_FALSE(offered_mcp_finder());
  // The file-selection list, whatever the goal's thinking level.
  EXPECT_EQ(first_model(), "GPT_6_LUNA_LOW");
  EXPECT_THAT(sink->text(), HasSubstr("info|==FILE_PICKER=="));
  EXPECT_THAT(sink->text(), HasSubstr("info|file_picker returning 1 files."));
}

TEST_F(FilePickerTest, PromptCarriesClarificationProposalAndPreviousContext) {
  issue()["clarified_goal"] = "Add greet() that prints hello";
  issue()["clarification"] = Json::parse(R"([{"question": "Which file?", "answer": "app.py"}])");
  issue()["proposal"] = Json{{"text", "Edit app.py"}, {"dev_time", 1}};
  issue()["prev_goal_context"] = "Earlier work";
  // Both the built prompt and overview() read this list, so it must be set before either runs.
  issue()["files"] = Json::array({"src/app.py"});
  EXPECT_EQ(run(detail::build_prompt(issue())), expected_prompt("file_picker_full.txt", {{"OVERVIEW", overview()}}));
}

TEST_F(FilePickerTest, ProposalsWithoutTextGiveNoProposalSection) {
  const std::string plain = expected_prompt("file_picker_goal_only.txt", {{"OVERVIEW", overview()}});
  // A missing proposal, an empty object, a bare string, an object without text and one with empty
  // text must all give the same prompt as no proposal. Null stands for leaving the key out.
  for (const Json& proposal : {Json(nullptr), Json::object(), Json("Edit app.py"), Json{{"dev_time", 3}},
                               Json{{"text", ""}}}) {
    // A copy per round keeps one proposal shape from leaking into the next.
    Json with = issue();
    if (!proposal.is_null()) with["proposal"] = proposal;
    EXPECT_EQ(run(detail::build_prompt(with)), plain) << proposal.dump();
  }
}

TEST_F(FilePickerTest, EmptyFilesReplyAndExhaustedToolLoop) {
  // An empty list is a valid answer. The exhausted loop below also returns an empty selection, so
  // only the log tells the two apart.
  set_model_script(Json::array({final_reply_turn(Json{{"files", Json::array()}})}));
  EXPECT_TRUE(run(file_picker(issue())).empty());
  EXPECT_THAT(sink->text(), HasSubstr("info|file_picker returning 0 files."));

  // A tool loop that never ends with a final reply: no selection, no error.
  ai::set_default_max_tool_calls(2);
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1,
    "tool_calls": [{"name": "dir_listing", "arguments": {"folder_path": "src{n}"}}]}])"));
  sink->clear();
  EXPECT_TRUE(run(file_picker(issue())).empty());
  EXPECT_THAT(sink->text(), HasSubstr("warning|No response from AI; returning empty selection."));
}

TEST_F(FilePickerTest, MissingUserListsFailTheBuild) {
  // Breaks a copy, which leaves the fixture's issue whole. The check requires a failure but does
  // not fix the exception type.
  Json broken = issue();
  broken.erase("user_lists");
  EXPECT_ANY_THROW(run(detail::build_prompt(broken)));
}

}  // namespace
}  // namespace zembra::file_picker
