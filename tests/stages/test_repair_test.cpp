// The test stage end to end: a real python3 unittest project with a failing test, the scan and
// the repair passes scripted in the stand-in, the check run as a real child process.
#include "stages/test_repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/llm.hpp"
#include "foundation/state.hpp"
#include "support/stage_fixtures.hpp"

namespace zembra::test_repair {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the test repair stage from a failing command to the printed result for each file. The
// command runs first; if it fails, a scripted scan reply names the failing files, and each file
// then gets a repair pass. The answer to a pass is either the DELETED mark or a check command
// whose exit status decides the result, and a pass that fails is followed by a second one at level
// MORE. Scripted turns find their request by text in its body: this mark stands for the scan,
// TEST_REPAIR_INSTRUCTIONS for a repair.
constexpr const char* SCAN_MARK = "Extract the list of failing test files";

class TestRepairTest : public testkit::StageFixture {
 protected:
  // A turn for the request whose body contains `mark`.
  static Json turn(const char* mark, Json payload) {
    // Relay and expect are overwritten here, so a caller that needs another relay or further
    // expectations has to set them on the returned turn, as repair_faults does with the relay.
    payload["relay"] = "openai_relay";
    payload["expect"] = Json{{"body_contains", mark}};
    return payload;
  }
  static Json scan_reply(const Json& files) {
    Json p = Json::object();
    p["final_reply"] = Json{{"test_files", files}};
    return turn(SCAN_MARK, p);
  }
  static Json repair_text(const std::string& text) { return turn("TEST_REPAIR_INSTRUCTIONS", Json{{"text", text}}); }
  // One failing reply for every candidate of a pass at `level`.
  static std::vector<Json> repair_faults(ThinkingLevel level) {
    std::vector<Json> out;
    // A pass falls back from one catalog model to the next, so it fails as a whole only when each
    // candidate has its own fault.
    for (const auto& m : ai::get_model_catalog(LlmPurpose::TEST_REPAIR, level, LlmFamily::OPENAI)) {
      Json t = turn("TEST_REPAIR_INSTRUCTIONS", Json{{"fault", Json{{"status", 500}}}});
      t["relay"] = m.family() == LlmFamily::OPENAI ? "openai_relay" : "generic_relay";
      // Naming the model pins the fault to that candidate, so it cannot be used up by another one.
      t["model"] = std::string(m.name());
      out.push_back(std::move(t));
    }
    return out;
  }
  static std::vector<Json> cat(std::vector<Json> a, const std::vector<Json>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The reason text is distinctive on purpose: a later check searches the repair prompt for it to
  // show that it was left out.
  static Json entry(const std::string& path) { return Json{{"filepath", path}, {"why_failed", "- test_a fails"}}; }

  // The repair requests, oldest first.
  std::vector<Json> repair_requests() {
    std::vector<Json> out;
    // Follow-up requests after a tool call still open with the same user text, so a pass with one
    // tool call counts as two requests here.
    for (auto& body : openai_requests())
      if (first_user_text(body).find("TEST_REPAIR_INSTRUCTIONS") != std::string::npos) out.push_back(body);
    return out;
  }
  std::vector<std::vector<StyledSegment>> result_lines() { return styled_ui.styled; }
  // The first catalog entry is the model a pass tries first, which makes it the sign of the level
  // a pass ran at.
  static std::string model_for(ThinkingLevel level) {
    return std::string(ai::get_model_catalog(LlmPurpose::TEST_REPAIR, level, LlmFamily::OPENAI)[0].name());
  }
};

bool same_segments(const std::vector<StyledSegment>& a, const std::vector<std::pair<std::string, std::string>>& b) {
  // Equal sizes are needed before the loop may index b by a's positions.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].text != b[i].first || a[i].style != b[i].second) return false;
  return true;
}

TEST_F(TestRepairTest, FailingUnittestIsRepairedThroughTheFileToolsAndRechecked) {
  // Subtracting makes add(1, 2) give -1 instead of 3, so the first run of the command really
  // fails.
  write_project_file("calc.py", "def add(a, b):\n    return a - b\n");
  write_project_file("test_calc.py",
                     "import unittest\nfrom calc import add\n\nclass T(unittest.TestCase):\n"
                     "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n");
  Json& issue = new_issue("Make add() add");
  // This delta is the source of the Modified Files section checked in the prompt below.
  issue["deltas"] = Json::parse(R"([{"filepath": "calc.py", "deleted": false, "explanation": "Wrote add."}])");

  Json write_call = Json::parse(R"([{"name": "file_write",
      "arguments": {"filepath": "calc.py", "contents": "def add(a, b):\n    return a + b\n"}}])");
  Json repair_write = turn("TEST_REPAIR_INSTRUCTIONS", Json{{"tool_calls", write_call}});
  // Added beside body_contains, which turn() has already set, so both conditions hold for this
  // turn.
  repair_write["expect"]["tool_offered"] = Json::array({"file_write", "shell_open", "mcp_tool_finder"});
  // The order follows the run: scan, file write, then the check command. That last answer is the
  // same unittest line, which now runs against the rewritten calc.py.
  set_model_script(Json::array({
      scan_reply(Json::array({entry("test_calc.py")})),
      repair_write,
      text_turn("python3 -m unittest -q test_calc", "calc.py"),
  }));

  run(test_repair("python3 -m unittest -q test_calc"));

  EXPECT_EQ(read_project_file("calc.py"), "def add(a, b):\n    return a + b\n");
  EXPECT_THAT(printed("yellow"), ElementsAre("\nThe following files have failing tests:"));
  EXPECT_THAT(printed("white"), ElementsAre("  test_calc.py"));
  EXPECT_THAT(printed("bold"), ElementsAre("\nFixing tests:"));
  ASSERT_EQ(result_lines().size(), 1u);
  // PASSED rests on the real exit status of the check, not on the model's word.
  EXPECT_TRUE(same_segments(result_lines()[0], {{"  test_calc.py: ", "white"}, {"PASSED", "green"}}));
  EXPECT_TRUE(session().workflow.issue.contains("checkpoint_id"));  // a checkpoint before the repair
  EXPECT_THAT(sink->text(), HasSubstr("info|==TEST_REPAIR=="));
  EXPECT_THAT(sink->text(), HasSubstr("info|Failing test file: test_calc.py"));
  EXPECT_THAT(sink->text(), HasSubstr("info|Fixed test: test_calc.py"));
  EXPECT_THAT(sink->text(), HasSubstr(": PASSED"));

  auto repairs = repair_requests();
  ASSERT_EQ(repairs.size(), 2u);  // the tool call, then the answer
  EXPECT_EQ(repairs[0]["llm_model_name"], model_for(ThinkingLevel::DEFAULT));
  const std::string prompt = first_user_text(repairs[0]);
  EXPECT_EQ(prompt, detail::build_prompt("test_calc.py", "python3 -m unittest -q test_calc"));
  EXPECT_THAT(prompt, HasSubstr("# Modified Files\n- calc.py\n  Wrote add.\n"));
  EXPECT_THAT(prompt, Not(HasSubstr("test_a fails")));  // the reasons never reach the model
  const auto tools = offered_tools(repairs[0]);
  for (const char* t : TEST_REPAIR_TOOLS) EXPECT_THAT(tools, ::testing::Contains(t));
  for (const char* mcp : {"mcp_tool_finder", "mcp_resource_finder", "mcp_tool_fetch", "mcp_resource_view"})
    EXPECT_THAT(tools, ::testing::Contains(mcp));
  // The count closes the set, since the Contains checks above would let an extra tool through.
  EXPECT_EQ(tools.size(), 14u);
  EXPECT_THAT(tools, Not(::testing::Contains("final_reply")));
}

TEST_F(TestRepairTest, ScanOutcomesWithoutRepairs) {
  // An empty command counts as a failure to run, not as a pass.
  run(test_repair(""));
  EXPECT_EQ(all_printed(), "\nFailed to run tests.");
  EXPECT_THAT(printed("red"), ElementsAre("\nFailed to run tests."));
  styled_ui.clear();
  // Exit status 0 ends the stage before the scan, so no model is asked and no checkpoint is made.
  run(test_repair("true"));
  EXPECT_EQ(all_printed(), "\nRelated tests have passed!");
  EXPECT_FALSE(session().workflow.issue.contains("checkpoint_id"));
  EXPECT_TRUE(openai_requests().empty());
}

TEST_F(TestRepairTest, ScanErrorEndsTheStageBeforeAnyOutput) {
  Json fault = Json::parse(R"({"relay": "openai_relay", "times": -1, "fault": {"status": 500}})");
  // The fault is repeated for the other relay so that the fallback fails as well.
  Json generic = fault;
  generic["relay"] = "generic_relay";
  set_model_script(Json::array({fault, generic}));
  // The command exits non-zero, which leads to the scan; its error reaches the caller instead of
  // becoming a printed outcome.
  EXPECT_THROW(run(test_repair("false")), std::exception);
  EXPECT_EQ(all_printed(), "");
  EXPECT_FALSE(session().workflow.issue.contains("checkpoint_id"));
}

TEST_F(TestRepairTest, OutcomeOfEachPassCombination) {
  // One row per course of the repair. The DELETED mark counts anywhere in a reply but only in
  // capitals: "rm x; echo DELETED" is a deletion, while "echo deleted" is run as a check, exits 0
  // and gives PASSED. An error in a pass weighs the same as a failed check: after the first pass
  // it leads to the second, after the second to FAILED.
  struct Case {
    const char* name;
    // Replies after the scan, in the order the passes use them.
    std::vector<Json> repair_turns;
    // Whether a request at level MORE is expected.
    bool second_pass;
    // Result word and its style, the second segment of the printed line.
    std::pair<std::string, std::string> word;
    const char* log_line;
  };
  // Check commands are allow-listed words, so the consent gate lets them run without asking.
  const std::vector<Case> cases = {
      {"deleted at once", {repair_text("DELETED")}, false, {"DELETED", "yellow"}, ": DELETED"},
      {"passes at once", {repair_text("true")}, false, {"PASSED", "green"}, ": PASSED"},
      {"DELETED inside a longer reply", {repair_text("rm x; echo DELETED")}, false, {"DELETED", "yellow"},
       ": DELETED"},
      {"lower-case deleted runs as a command", {repair_text("echo deleted")}, false, {"PASSED", "green"},
       ": PASSED"},
      {"second pass passes", {repair_text("false"), repair_text("true")}, true, {"PASSED", "green"}, ": PASSED"},
      {"second pass deletes", {repair_text("false"), repair_text("DELETED")}, true, {"DELETED", "yellow"},
       ": DELETED"},
      {"both fail", {repair_text("false"), repair_text("false")}, true, {"FAILED (unable to fix)", "red"},
       ": FAILED"},
      {"first pass error", cat(repair_faults(ThinkingLevel::DEFAULT), {repair_text("true")}), true,
       {"PASSED", "green"}, "First pass at fixing test file "},
      {"second pass error", cat({repair_text("false")}, repair_faults(ThinkingLevel::MORE)), true,
       {"FAILED (unable to fix)", "red"}, ": FAILED\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests, screen and log pile up across rows; without these resets an earlier row's second
    // pass or result line would count for this one.
    server().clear_requests();
    styled_ui.clear();
    sink->clear();
    new_issue();
    Json script = Json::array({scan_reply(Json::array({entry("tests/test_a.py")}))});
    for (const auto& t : c.repair_turns) script.push_back(t);
    set_model_script(script);

    run(test_repair("false"));

    bool ran_at_more = false;
    // This tells the passes apart only while DEFAULT and MORE start with different models.
    for (const auto& r : repair_requests()) ran_at_more = ran_at_more || r["llm_model_name"] == model_for(ThinkingLevel::MORE);
    EXPECT_EQ(ran_at_more, c.second_pass);
    ASSERT_EQ(result_lines().size(), 1u);
    EXPECT_TRUE(same_segments(result_lines()[0], {{"  tests/test_a.py: ", "white"}, c.word}));
    EXPECT_THAT(sink->text(), HasSubstr(c.log_line));
    // Nothing left over means each scripted turn was used, so a pass with faults went through its
    // whole list of candidates.
    EXPECT_EQ(model_script_status()["pending"].size(), 0u);
  }
}

TEST_F(TestRepairTest, GoalLevelForTheFirstPassAndMoreForTheSecond) {
  Json& issue = new_issue();
  // MAX differs from both DEFAULT and MORE, so the two checks below show which pass follows the
  // goal and which does not.
  issue["thinking"] = "MAX";
  set_model_script(Json::array({scan_reply(Json::array({entry("t.py")})), repair_text("false"), repair_text("false")}));
  run(test_repair("false"));
  auto repairs = repair_requests();
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(repairs[0]["llm_model_name"], model_for(ThinkingLevel::MAX));
  EXPECT_EQ(repairs[1]["llm_model_name"], model_for(ThinkingLevel::MORE));
}

TEST_F(TestRepairTest, RepeatedEntriesAreEachHandledWithTheirOwnCheckpoint) {
  set_model_script(Json::array({scan_reply(Json::array({entry("t.py"), entry("t.py")})), repair_text("DELETED"),
                                repair_text("DELETED")}));
  run(test_repair("false"));
  // Entries are not merged by path: two for t.py give two listed names, two repairs and two
  // results.
  EXPECT_EQ(result_lines().size(), 2u);
  EXPECT_EQ(printed("white"), (std::vector<std::string>{"  t.py", "  t.py"}));
  EXPECT_EQ(repair_requests().size(), 2u);
}

TEST_F(TestRepairTest, BlockedCheckCommandIsSkippedInFullAutoAndNeverRuns) {
  Json& issue = new_issue();
  issue["full_auto"] = true;
  // A reply that would leave a mark if it ran.
  set_model_script(Json::array({scan_reply(Json::array({entry("t.py")})), repair_text("touch ran1 && true"),
                                repair_text("touch ran2 && true")}));
  run(test_repair("false"));
  // Each pass would leave a file of its own, so a check run in either one would show.
  EXPECT_FALSE(std::filesystem::exists(root() / "ran1"));
  EXPECT_FALSE(std::filesystem::exists(root() / "ran2"));
  EXPECT_TRUE(styled_ui.choice_requests.empty());
  EXPECT_THAT(all_printed(), HasSubstr("Skipped the shell command `touch ran1 && true`"));
  // A skipped check counts as a failed one, so the first skip leads to the second pass and the
  // second to the final FAILED.
  ASSERT_EQ(result_lines().size(), 1u);
  EXPECT_TRUE(same_segments(result_lines()[0], {{"  t.py: ", "white"}, {"FAILED (unable to fix)", "red"}}));
}

TEST_F(TestRepairTest, BlockedCheckCommandAsksAndRunsOnlyOnceGranted) {
  // The key "g" grants the one question the gate asks.
  styled_ui.choice_script = {"g"};
  set_model_script(Json::array({scan_reply(Json::array({entry("t.py")})), repair_text("touch ran && true")}));
  run(test_repair("false"));
  EXPECT_EQ(styled_ui.choice_requests.size(), 1u);
  // The file is the proof that the granted command ran, and that it ran in the project root.
  EXPECT_TRUE(std::filesystem::exists(root() / "ran"));
  ASSERT_EQ(result_lines().size(), 1u);
  EXPECT_TRUE(same_segments(result_lines()[0], {{"  t.py: ", "white"}, {"PASSED", "green"}}));
}

TEST_F(TestRepairTest, PromptPieces) {
  Json& issue = new_issue("");
  // Removes the key altogether, so the prompt has to cope with a missing goal and not just an
  // empty one; "No goal" below is the text for that case.
  issue.erase("goal");
  const std::string prompt = detail::build_prompt("tests/test_x.py", "pytest -q");
  EXPECT_THAT(prompt, StartsWith("\n# Task\nYou are a coding and testing assistant with access to filesystem tools.\n"
                                 "Your task is to ensure the tests in the following file pass:\n\ntests/test_x.py\n\n"));
  EXPECT_THAT(prompt, HasSubstr("\nTest command: `pytest -q`\n\n\n==ZEM==TEST_REPAIR_INSTRUCTIONS==BRA==\n\n"
                                "Iterate over the following steps strictly a maximum of 3 times:"));
  EXPECT_THAT(prompt, HasSubstr("5) Repeat steps 1-4 a maximum of 3 times or until all the tests pass.\n\n## Output\n"));
  EXPECT_THAT(prompt, HasSubstr("used to run the tests in tests/test_x.py. **Only** return the command,"));
  // The issue has no deltas either, which gives the fixed sentence in place of a file list.
  EXPECT_THAT(prompt, HasSubstr("\n\n# Goal\nNo goal\n\n\n# Modified Files\nNo files were modified.\n\n\n# Available "
                                "Tools\n  - `dir_listing`: To list the contents of a directory.\n  - `digest_lookup`"));
  EXPECT_THAT(prompt, HasSubstr("  - `net_search`: To perform web searches.\n\nAlways use `digest_lookup`"));
  EXPECT_THAT(prompt, ::testing::EndsWith("Resource searching and reading are read-only operations.\n"));
}

}  // namespace
}  // namespace zembra::test_repair
