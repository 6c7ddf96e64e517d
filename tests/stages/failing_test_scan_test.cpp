// The failing-test scan against real commands in a temporary project, with the model side
// scripted in the stand-in.
#include "stages/failing_test_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/llm.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/state.hpp"
#include "stages/stage_commands.hpp"
#include "support/stage_fixtures.hpp"

namespace zembra::failing_test_scan {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The scan has three outcomes that callers must keep apart: nullopt when there is no usable run,
// an empty array when the command passes, and the model's list when it fails. The commands really
// run, so exit codes and output are genuine; only the model's answers are scripted.
class FailingTestScanTest : public testkit::StageFixture {
 protected:
  std::optional<Json> scan(std::string cmd, bool filter = true) {
    return run(failing_test_scan(std::move(cmd), filter));
  }
};

TEST_F(FailingTestScanTest, NoCommandRunsNothing) {
  EXPECT_EQ(scan(""), std::nullopt);
  EXPECT_THAT(sink->text(), Not(HasSubstr("Running test command")));
  EXPECT_TRUE(openai_requests().empty());
}

// The trailing "true" makes the shell exit with 0 whatever was echoed before it. The exit code
// alone decides, so no model request is made.
TEST_F(FailingTestScanTest, PassingCommandGivesAnEmptyListWithoutAModel) {
  // Failure words in the output of a passing run are not examined.
  auto result = scan("echo FAILED test_x; true");
  // Must be a fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Json::array());
  EXPECT_THAT(sink->text(), HasSubstr("No failing tests"));
  EXPECT_TRUE(openai_requests().empty());
}

TEST_F(FailingTestScanTest, CommandThatTimesOutGivesNone) {
  // The command sleeps ten times longer than the limit allows. The result is nullopt and not an
  // empty array, which would claim that the tests passed.
  stage_commands::set_stage_command_timeout(0.5);
  EXPECT_EQ(scan("sleep 5"), std::nullopt);
  EXPECT_THAT(sink->text(), HasSubstr("warning|Failed to run tests"));
  EXPECT_TRUE(openai_requests().empty());
}

TEST_F(FailingTestScanTest, FailingRunAsksTheModelForTheFailingFiles) {
  // add() subtracts, so add(1, 2) gives -1 where the test wants 3, and the run exits with 1. The
  // test needs python3 on the machine.
  write_project_file("calc.py", "def add(a, b):\n    return a - b\n");
  write_project_file("test_calc.py",
                     "import unittest\nfrom calc import add\n\nclass T(unittest.TestCase):\n"
                     "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n\n"
                     "if __name__ == '__main__':\n    unittest.main()\n");
  Json& issue = new_issue("Make add() right");
  // Feeds the prompt's "Modified Files" section, where the explanation is indented under its path.
  issue["deltas"] = Json::parse(R"([{"filepath": "calc.py", "deleted": false, "explanation": "Changed add."}])");
  // test_other.py is not in the project, yet both entries are expected back: the model's list is
  // not checked against the disk.
  set_model_script(Json::array({final_turn(Json::parse(R"({"test_files": [
      {"filepath": "test_calc.py", "why_failed": "- test_add: -1 != 3"},
      {"filepath": "test_other.py", "why_failed": "- test_x"}]})"))}));

  auto result = scan("python3 -m unittest -q test_calc");
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0]["filepath"], "test_calc.py");
  EXPECT_THAT(sink->text(), HasSubstr("info|Found 2 relevant failing tests."));

  auto requests = openai_requests();
  ASSERT_EQ(requests.size(), 1u);
  // With final_reply as the only tool, the model has to work from the output in the prompt and
  // cannot look at the project.
  EXPECT_EQ(offered_tools(requests[0]), std::vector<std::string>{"final_reply"});
  const std::string prompt = first_user_text(requests[0]);
  EXPECT_THAT(prompt, StartsWith("\n# Task\nExtract the list of failing test files"));
  EXPECT_THAT(prompt, HasSubstr("Executed Test Command: `python3 -m unittest -q test_calc`\n\n# Test Output\n```json\n{\n"
                                "  \"command\": \"python3 -m unittest -q test_calc\",\n"));
  EXPECT_THAT(prompt, HasSubstr("\"returncode\": 1,\n"));
  EXPECT_THAT(prompt, HasSubstr("AssertionError"));
  EXPECT_THAT(prompt, HasSubstr("## Modified Files\n- calc.py\n  Changed add.\n\n## Goal\nMake add() right\n"));
  EXPECT_EQ(requests[0]["llm_model_name"],
            std::string(ai::get_model_catalog(LlmPurpose::FAILING_TESTS, std::nullopt, LlmFamily::OPENAI)[0].name()));
}

// The unfiltered text is fixed, while the filtered one is built from the session's issue. With no
// deltas it says that no files were modified, and an empty clarified goal falls back to the
// original goal.
TEST_F(FailingTestScanTest, FilterSections) {
  EXPECT_EQ(detail::build_filter_section(false),
            "No filtering required, return the complete list of all test files with failing tests. Do not include "
            "test files where all the tests in the file pass.");
  Json& issue = new_issue("Goal text");
  issue["clarified_goal"] = "";
  const std::string section = detail::build_filter_section(true);
  EXPECT_THAT(section, StartsWith("\nFilter the list of test files based on the following logic:\n\n  - If the "));
  EXPECT_THAT(section, HasSubstr("  - Never include test files if all the tests in the file pass.\n\n## Modified "
                                 "Files\nNo files were modified.\n\n## Goal\nGoal text\n"));
  // issue is a reference into the session, so this assignment reaches the next call without being
  // passed in.
  issue["clarified_goal"] = "Clarified";
  EXPECT_THAT(detail::build_filter_section(true), HasSubstr("## Goal\nClarified\n"));
}

TEST_F(FailingTestScanTest, PromptShowsTheRecordWithAsciiEscapes) {
  Json record = Json::object();
  record["command"] = "t";
  record["stdout"] = "caf\xc3\xa9";
  // Added after stdout on purpose: the prompt must keep insertion order, while sorted keys would
  // put returncode first.
  record["returncode"] = 1;
  const std::string prompt = detail::build_prompt("t", record, false);
  EXPECT_THAT(prompt, HasSubstr("```json\n{\n  \"command\": \"t\",\n  \"stdout\": \"caf\\u00e9\",\n  \"returncode\": 1\n}\n```"
                                "\n\n# Filtering Instructions\nNo filtering required"));
  EXPECT_THAT(prompt, HasSubstr("set `test_files` to an empty array.\n"));
}

TEST_F(FailingTestScanTest, ModelFailureIsRaisedWithThePrefix) {
  Json fault = Json::parse(R"({"relay": "openai_relay", "times": -1, "fault": {"status": 500}})");
  // Both relays answer with status 500, so switching from one to the other cannot rescue the call.
  // "false" exits with 1, which is enough to reach the model.
  Json generic = fault;
  generic["relay"] = "generic_relay";
  set_model_script(Json::array({fault, generic}));
  try {
    scan("false");
    FAIL() << "no error";
  } catch (const ZembraError& e) {
    EXPECT_THAT(e.what(), StartsWith("LLM call failed while extracting failing tests: "));
    // The original error must stay attached to the prefixed one, so that callers can still inspect
    // it.
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_THAT(sink->text(), HasSubstr("error|LLM call failed while extracting failing tests: "));
}

TEST_F(FailingTestScanTest, ExhaustedToolLoopIsAnErrorNotAnEmptyList) {
  // The script never gives a final reply, so one tool call uses up the limit. An empty list here
  // would be taken for a passing run.
  ai::set_default_max_tool_calls(1);
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "times": -1,
      "tool_calls": [{"name": "dir_listing", "arguments": {"folder_path": "."}}]}])"));
  EXPECT_THROW(scan("false"), ZembraError);
}

}  // namespace
}  // namespace zembra::failing_test_scan
