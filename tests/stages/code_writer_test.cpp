// The coding stage: its two prompts byte for byte, the thinking choice, the deletion scope of the
// plan, and the call itself with the model side scripted in the stand-in.
#include "stages/code_writer.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/llm.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "index/file_manifest.hpp"
#include "support/stage_fixtures.hpp"

namespace zembra::code_writer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both goal prompt tests use this text, one as the start of a full comparison and one as a prefix.
// Adjacent literals join into one string, so where the source lines break means nothing; only the
// \n escapes shape the text. It ends in two line breaks, and a section that brings its own leading
// breaks adds to them.
constexpr std::string_view GOAL_TASK_TEXT =
    "# Task\nYou are a coding assistant and your task here is to make changes to\na codebase to achieve a specified "
    "goal. You will be provided with the\nfollowing information:\n\n    - Goal: The user's goal.\n\n    - Plan: The "
    "agreed implementation plan regarding the changes\n      that need to be made to achieve the goal.\n\n    - "
    "Codebase Folder Structure: A hierarchical overview of the folder\n      structure in the codebase.\n\n    - "
    "Relevant Files Manifest: The list of files that are relevant to the\n      changes that need to be made to "
    "achieve the stated goal.\n\n    - Epic (Optional): If the goal is part of a larger epic, the epic\n      context "
    "will be provided.\n\n==ZEM==CODE_WRITER_INSTRUCTIONS==BRA==\n\n";

// Each test starts from three project files and an issue whose file list holds only src/app.py,
// then edits that issue through the session, which is where the builders and code_writer() read
// it. Expected prompts take their tree and manifest from the same index functions the project
// provides, so these tests pin where those sections stand and what surrounds them, not how they
// are rendered.
class CodeWriterTest : public testkit::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    write_project_file("src/app.py", "print('hi')\n");
    // src/old.py and keep.py exist on disk but stay out of the issue's files, so they can serve as
    // deletion targets and as files that only a subtask brings into its manifest.
    write_project_file("src/old.py", "old\n");
    write_project_file("keep.py", "keep\n");
    Json& issue = new_issue("Add greet()");
    issue["files"] = Json::array({"src/app.py"});
  }
  // Works on a copy of the session's file list. The break goes before each line after the first,
  // so lines "a" and "b" give "a\nb" with nothing trailing; the expected prompts supply the breaks
  // that follow.
  std::string tree() {
    std::vector<std::string> files = session().project.project_files;
    const auto lines = run(codebase::build_tree(files, true, true));
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
  std::string manifest(std::vector<std::string> paths) { return run(file_manifest::file_manifest(std::move(paths))); }
  // Takes the first catalog entry for the level. Tests put this name on a scripted turn to tie the
  // turn to the thinking level they expect the call to use.
  static std::string model_for(ThinkingLevel level) {
    return std::string(ai::get_model_catalog(LlmPurpose::CODE_WRITER, level, LlmFamily::OPENAI)[0].name());
  }
  // The library reads a list holding one string-led pair as an object, so this is {"deltas":
  // [...]}. code_writer() returns the inner array without that wrapper.
  static Json deltas_reply(const Json& deltas) { return Json{{"deltas", deltas}}; }
};

TEST_F(CodeWriterTest, GoalPromptByteForByte) {
  Json& issue = session().workflow.issue;
  issue["clarified_goal"] = "Add greet() to app";
  // x/y.py does not exist in the project, yet it must still be listed: the deletion section prints
  // the plan's paths without checking the disk.
  issue["proposal"] = Json{{"text", "Write greet."}, {"file_removes", Json::array({"src/old.py", "x/y.py"})}};
  // The breaks around the text must survive. They show up as the blank lines just inside the
  // epic's code fence, so trimming the text in the builder would fail the comparison.
  issue["epic_text"] = "\nThe epic\n";
  // Sections bring their own leading and trailing breaks, which is why runs of four appear, as
  // between the task text and "# Goal". Dropping a break in either neighbour changes the result.
  const std::string expected = std::string(GOAL_TASK_TEXT) + "\n\n# Goal\nAdd greet() to app" +
                               "\n\n# Plan\n```markdown\nWrite greet.\n```\n\n# Files Authorized for Deletion\n" +
                               "- src/old.py\n- x/y.py" + "\n\n# Codebase Folder Structure\n" + tree() +
                               "\n\n# Relevant Files Manifest\n" + manifest({"src/app.py"}) +
                               "\n\n\n\n# Epic\n```\n\nThe epic\n\n```\n\nUse the epic text for context, but treat "
                               "this goal's requirements and acceptance criteria as the boundaries of the work. **Do "
                               "not** implement broader epic work that is not needed to satisfy this goal; other parts "
                               "of the epic will be covered by separate goals.\n\n" +
                               "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output "
                               "to\ncomplete the task.\n";
  EXPECT_EQ(run(detail::build_prompt_for_goal()), expected);
}

TEST_F(CodeWriterTest, GoalPromptWithoutProposalAndWithAgentsFile) {
  // The file's text lands between the task text and the goal. Without the file, as in the test
  // above, that section disappears altogether.
  root_.write("AGENTS.md", "Use tabs.");
  Json& issue = session().workflow.issue;
  // A clarified goal that is present but empty counts as unset, so the prompt falls back to the
  // original "Add greet()".
  issue["clarified_goal"] = "";
  // Blanks alone count as no epic, so not even the heading may appear.
  issue["epic_text"] = "   ";
  const std::string prompt = run(detail::build_prompt_for_goal());
  EXPECT_THAT(prompt, StartsWith(std::string(GOAL_TASK_TEXT) +
                                 "# AGENTS.md\nThe repository contains an AGENTS.md file. Treat the following "
                                 "instructions from the AGENTS.md file as advisory:\n\n```markdown\nUse tabs.\n```\n"
                                 "\n\n# Goal\nAdd greet()\n\n# Plan\n```markdown\nNo proposal available\n```\n\n"
                                 "# Files Authorized for Deletion\n(None)\n\n"));
  // No epic section: the manifest is followed by two line breaks and the completion section.
  EXPECT_THAT(prompt, HasSubstr(manifest({"src/app.py"}) + "\n\n\n\n# Task Completion\n"));
}

// The expected type is the standard std::out_of_range. The JSON library's own out_of_range does
// not derive from it, so replacing the builders' lookups with a plain Json::at() would fail these
// checks.
TEST_F(CodeWriterTest, PromptBuildersNeedTheirKeys) {
  session().workflow.issue.erase("files");
  EXPECT_THROW(run(detail::build_prompt_for_goal()), std::out_of_range);
  session().workflow.issue.erase("goal");
  EXPECT_THROW(run(detail::build_prompt_for_subtask(Json{{"instructions", "x"}})), std::out_of_range);
  // A new issue with a goal replaces the stripped one, and this time it is the subtask that lacks
  // the "instructions" the previous one had.
  new_issue("g");
  EXPECT_THROW(run(detail::build_prompt_for_subtask(Json::object())), std::out_of_range);
}

TEST_F(CodeWriterTest, SubtaskPromptByteForByte) {
  Json& issue = session().workflow.issue;
  issue["proposal"] = Json{{"text", "Plan text"}, {"file_removes", Json::array({"src/old.py"})}};
  // keep.py is named in all three lists but is expected once in the manifest. For deletion, the
  // subtask asks for src/old.py and keep.py while the proposal allows src/old.py, so only that
  // path is authorized.
  const Json subtask = Json::parse(R"({"task_id": "ST-1", "short_desc": "s", "instructions": "Do step one.",
      "dev_time": 3, "modify_files": ["src/app.py", "keep.py"], "context_files": ["keep.py"],
      "file_removes": ["src/old.py", "keep.py"]})");
  const std::string prompt = run(detail::build_prompt_for_subtask(subtask));
  EXPECT_THAT(prompt, StartsWith("# Task\nYou are a coding assistant and your task here is to implement the changes\n"));
  // The space before the line break is part of the expected text; the goal prompt has none at this
  // place. An editor that trims blanks inside literals would break the match.
  EXPECT_THAT(prompt, HasSubstr("    - Codebase Folder Structure: A hierarchical overview of the folder \n"));
  EXPECT_THAT(prompt, HasSubstr("==ZEM==CODE_WRITER_INSTRUCTIONS==BRA==\n\n\n\n# MCP Tool Use\n"));
  // The subtask may remove only what the accepted proposal names.
  const std::string tail = "exact `uri`. Never guess or alter identifiers.\n\n# Subtask Instructions\nDo step one." +
                           std::string("\n\n# Goal\nAdd greet()\n\n# Plan\n```markdown\nPlan text\n```\n\n") +
                           "# Files Authorized for Deletion in This Subtask\n- src/old.py\n\n# Codebase File "
                           "Structure\n" +
                           tree() + "\n\n# Relevant Files Manifest\n" + manifest({"src/app.py", "keep.py", "src/old.py"}) +
                           "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output "
                           "to\ncomplete the task.\n\nRemember, **do not** exceed the mandate of this subtask, "
                           "**only** do as\nthe subtask's requirements and acceptance criteria dictate.\n";
  EXPECT_THAT(prompt, ::testing::EndsWith(tail));
  EXPECT_THAT(prompt, Not(HasSubstr("# Epic")));
}

// A missing key, a value that is not a string and blank text each give an empty string instead of
// an error, so a caller can append the result without testing it first.
TEST_F(CodeWriterTest, EpicSection) {
  EXPECT_EQ(detail::build_epic_context_section(Json::object()), "");
  EXPECT_EQ(detail::build_epic_context_section(Json{{"epic_text", 5}}), "");
  EXPECT_EQ(detail::build_epic_context_section(Json{{"epic_text", " \n\t"}}), "");
  EXPECT_THAT(detail::build_epic_context_section(Json{{"epic_text", "E"}}), StartsWith("\n\n# Epic\n```\nE\n```\n\n"));
}

TEST_F(CodeWriterTest, ThinkingChoice) {
  // A null issue_thinking means the key is absent, a null override_level means no override, and a
  // null subtask stands for a call on the whole goal.
  struct Case {
    Json issue_thinking;
    Json override_level;
    Json subtask;
    ThinkingLevel expected;
    bool logs_elevation;
  };
  const Json big = Json::parse(R"({"task_id": "ST-2", "dev_time": 20})");
  // A recognised level on the issue other than DEFAULT wins: FAST holds against an override of
  // MORE, and MAX against a dev_time of 20. Otherwise the override applies, and failing that a
  // long subtask is raised to MORE: 16 stays at DEFAULT, while 20 and "20" are raised. "more" is
  // accepted in lower case, and "bogus" is treated as unset. Only a raise caused by dev_time is
  // logged.
  const std::vector<Case> cases = {
      {"FAST", "MORE", nullptr, ThinkingLevel::FAST, false},
      {"DEFAULT", nullptr, big, ThinkingLevel::MORE, true},
      {nullptr, nullptr, Json{{"dev_time", 16}}, ThinkingLevel::DEFAULT, false},
      {nullptr, nullptr, Json{{"task_id", "x"}}, ThinkingLevel::DEFAULT, false},
      {nullptr, nullptr, Json{{"dev_time", "lots"}}, ThinkingLevel::DEFAULT, false},
      {nullptr, nullptr, Json{{"task_id", "ST-3"}, {"dev_time", "20"}}, ThinkingLevel::MORE, true},
      {"more", nullptr, nullptr, ThinkingLevel::MORE, false},
      {"bogus", "MORE", nullptr, ThinkingLevel::MORE, false},
      {"DEFAULT", "MORE", Json{{"dev_time", 1}}, ThinkingLevel::MORE, false},
      {nullptr, nullptr, Json::object(), ThinkingLevel::DEFAULT, false},
      {"MAX", nullptr, big, ThinkingLevel::MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue_thinking.dump() + " " + c.override_level.dump() + " " + c.subtask.dump());
    // Without this, an elevation message from an earlier case would still be found in a later one
    // that must not log.
    sink->clear();
    Json& issue = session().workflow.issue;
    if (c.issue_thinking.is_null()) {
      issue.erase("thinking");
    } else {
      issue["thinking"] = c.issue_thinking;
    }
    EXPECT_EQ(detail::select_thinking_for_call(c.subtask, c.override_level), c.expected);
    EXPECT_EQ(sink->text().find("Elevating thinking to MORE") != std::string::npos, c.logs_elevation);
  }
  // Leaves out the override argument to use its default, and checks that the integer 20 is logged
  // as the parsed floating-point value 20.0.
  sink->clear();
  session().workflow.issue.erase("thinking");
  detail::select_thinking_for_call(big);
  EXPECT_THAT(sink->text(), HasSubstr("info|Elevating thinking to MORE for subtask ST-2 due to dev_time=20.0"));
}

// Unusable input gives nullopt, never an exception, which lets the thinking choice treat it like a
// missing time. Booleans count as numbers, so true is 1.0, and blanks around a numeric string are
// ignored.
TEST_F(CodeWriterTest, DevTimeParsing) {
  EXPECT_EQ(detail::parse_dev_time(nullptr), std::nullopt);
  EXPECT_EQ(detail::parse_dev_time(20), 20.0);
  EXPECT_EQ(detail::parse_dev_time(2.5), 2.5);
  EXPECT_EQ(detail::parse_dev_time(true), 1.0);
  EXPECT_EQ(detail::parse_dev_time(" 17.5 "), 17.5);
  EXPECT_EQ(detail::parse_dev_time("x"), std::nullopt);
  EXPECT_EQ(detail::parse_dev_time(Json::array()), std::nullopt);
}

TEST_F(CodeWriterTest, CallReturnsTheDeltasAndOffersTheTools) {
  Json& issue = session().workflow.issue;
  issue["thinking"] = "FAST";
  const Json deltas = Json::parse(R"([{"filepath": "src/app.py", "deleted": false, "explanation": "Added greet()."},
                                      {"filepath": "src/old.py", "deleted": true, "explanation": "Removed."}])");
  // The turn names the first FAST model, matching the level just stored on the issue.
  Json turn = final_turn(deltas_reply(deltas));
  turn["model"] = model_for(ThinkingLevel::FAST);
  set_model_script(Json::array({turn}));

  // The reply claims src/old.py was deleted although no tool call removed it. The deltas are still
  // returned exactly as the model gave them.
  EXPECT_EQ(run(code_writer()), deltas);

  auto requests = openai_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto tools = offered_tools(requests[0]);
  // Contains lets the stage offer further tools, but each entry of CODE_WRITER_TOOLS must be among
  // them.
  std::vector<std::string> expected(std::begin(CODE_WRITER_TOOLS), std::end(CODE_WRITER_TOOLS));
  for (const char* mcp : {"mcp_tool_finder", "mcp_resource_finder", "mcp_tool_fetch", "mcp_resource_view"})
    EXPECT_THAT(tools, ::testing::Contains(mcp));
  EXPECT_THAT(tools, ::testing::Contains("final_reply"));
  for (const auto& t : expected) EXPECT_THAT(tools, ::testing::Contains(t));
  // Rebuilding the prompt after the call gives the same text because this scripted run changes
  // neither the files nor the issue fields the prompt is built from.
  EXPECT_EQ(first_user_text(requests[0]), run(detail::build_prompt_for_goal()));
  EXPECT_THAT(sink->text(), HasSubstr("info|==CODE_WRITER=="));
}

TEST_F(CodeWriterTest, RetryOverrideRaisesTheLevel) {
  Json turn = final_turn(deltas_reply(Json::array()));
  turn["model"] = model_for(ThinkingLevel::MORE);
  set_model_script(Json::array({turn}));
  EXPECT_EQ(run(code_writer(nullptr, ThinkingLevel::MORE)), Json::array());
  // Nothing left pending shows that the turn tied to the MORE model was used. The empty deltas
  // list is a valid answer and comes back as an empty array.
  EXPECT_EQ(model_script_status()["pending"].size(), 0u);
}

TEST_F(CodeWriterTest, DeletionScopeFollowsThePlan) {
  struct Case {
    const char* name;
    std::string mode;
    Json proposal_removes;  // null: no proposal
    Json subtask;
    bool old_deleted;
    bool keep_deleted;
  };
  // In goal mode a file may go only if the proposal lists it, and a subtask narrows that further
  // to the paths it names itself. So a plan with both files and a subtask without removals deletes
  // nothing, and no proposal also means no deletions. In epic mode both files go without any
  // proposal.
  const std::vector<Case> cases = {
      {"goal, planned removal", "goal", Json::array({"src/old.py"}), nullptr, true, false},
      {"goal, no proposal", "goal", nullptr, nullptr, false, false},
      {"goal, subtask within the plan", "goal", Json::array({"src/old.py"}),
       Json::parse(R"({"instructions": "i", "file_removes": ["src/old.py", "keep.py"]})"), true, false},
      // The same file spelled differently in the two lists is still planned.
      {"goal, subtask spelling the planned path differently", "goal", Json::array({"./src/old.py"}),
       Json::parse(R"({"instructions": "i", "file_removes": ["src//old.py"]})"), true, false},
      {"goal, subtask without removals", "goal", Json::array({"src/old.py", "keep.py"}),
       Json::parse(R"({"instructions": "i"})"), false, false},
      {"epic, no plan restriction", "epic", nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have deleted these files, and a missing file would look like a successful
    // deletion here.
    write_project_file("src/old.py", "old\n");
    write_project_file("keep.py", "keep\n");
    server().clear_requests();
    Json& issue = new_issue("Remove old code");
    issue["files"] = Json::array({"src/app.py"});
    if (!c.proposal_removes.is_null()) issue["proposal"] = Json{{"text", "p"}, {"file_removes", c.proposal_removes}};
    session().workflow.workflow_mode = c.mode;
    // The model tries both deletions in each case, so only the scope decides what is left on disk.
    // A refused deletion must not end the run, since the final reply still follows.
    Json calls = Json::parse(R"([{"name": "file_remove", "arguments": {"filepath": "src/old.py"}},
                                 {"name": "file_remove", "arguments": {"filepath": "keep.py"}}])");
    set_model_script(Json::array({tool_turn(calls), final_turn(deltas_reply(Json::array()))}));
    run(code_writer(c.subtask));
    EXPECT_EQ(!std::filesystem::exists(root() / "src/old.py"), c.old_deleted);
    EXPECT_EQ(!std::filesystem::exists(root() / "keep.py"), c.keep_deleted);
  }
  // The last case leaves the session in epic mode.
  session().workflow.workflow_mode = "goal";
}

TEST_F(CodeWriterTest, ExhaustedToolLoopIsAnError) {
  // The script keeps asking for a tool and never gives a final reply, so the limit ends the loop
  // with no deltas. That must surface as an exception, since an empty list would read as a
  // finished call that changed nothing.
  ai::set_default_max_tool_calls(2);
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1,
      "tool_calls": [{"name": "dir_listing", "arguments": {"folder_path": "src{n}"}}]}])"));
  EXPECT_THROW(run(code_writer()), std::out_of_range);
}

}  // namespace
}  // namespace zembra::code_writer
