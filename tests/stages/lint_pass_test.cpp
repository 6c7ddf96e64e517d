// The lint stage against real check and fix commands in a temporary project, with the model side
// scripted in the stand-in.
#include "stages/lint_pass.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "stages/stage_commands.hpp"
#include "support/stage_fixtures.hpp"

namespace zembra::lint_pass {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the lint stage through its order of decisions: settings, changed files, check command,
// fix command, recheck and at last the model. Tests write the linting block and the modified files
// into the session, run lint_pass() and compare the styled lines it prints. Shell commands really
// run in the project folder, so marker files made with touch show which of them ran. Where a model
// is needed, its turns are scripted beforehand and its requests are read afterwards.
class LintPassTest : public testkit::StageFixture {
 protected:
  void configure(const Json& linting) { set_project_config(Json{{"linting", linting}}); }
  // Replaces the list of modified files; the stage takes its targets from it and stops without
  // output when it is empty.
  void changed(std::vector<std::string> files) { session().workflow.issue["modified_files"] = files; }
  bool exists(const char* rel) { return std::filesystem::exists(root() / rel); }
};

// The time-outs are the check's and the fix's own: a case where one of them times out gives the
// other all the time a loaded machine needs to start it (in the sandbox, for the check).
TEST_F(LintPassTest, DecisionsBeforeAnyModel) {
  // One row sets the configuration and the time-outs and names the expected output and marker
  // files.
  struct Case {
    const char* name;
    Json linting;
    std::vector<std::string> modified;
    double check_timeout;
    double fix_timeout;
    std::vector<std::pair<std::string, std::string>> output;  // (text, style)
    std::vector<const char*> ran;                             // marks that must exist
    std::vector<const char*> not_ran;                         // marks that must not
  };
  // The cases share one project folder, so their marker files have different names. In the f4 case
  // the check fails because the file is absent, the fix creates it and exits with 3, and the
  // recheck passes: the recheck decides, not the fix's exit code. A fix that times out ends the
  // stage with its own message.
  const std::vector<Case> cases = {
      {"switched off", Json{{"enabled", false}, {"check", "touch c1"}}, {"a.py"}, 120, 120,
       {{"\nLinting not enabled (enable with /linting).", "yellow"}}, {}, {"c1"}},
      {"no block at all", Json(nullptr), {"a.py"}, 120, 120,
       {{"\nLinting not enabled (enable with /linting).", "yellow"}}, {}, {}},
      {"blank check", Json{{"enabled", true}, {"check", "   "}, {"fix", "touch f1"}}, {"a.py"}, 120, 120,
       {{"\nLinting command not specified.", "yellow"}}, {}, {"f1"}},
      {"no changed files", Json{{"enabled", true}, {"check", "touch c2"}}, {}, 120, 120, {}, {}, {"c2"}},
      {"check passes, fix never runs", Json{{"enabled", true}, {"check", "touch c3"}, {"fix", "touch f3"}}, {"a.py"},
       120, 120, {{"\nLinting checks have passed!", "green"}}, {"c3"}, {"f3"}},
      {"fix exits non-zero, recheck passes",
       Json{{"enabled", true}, {"check", "test -f f4"}, {"fix", "touch f4; exit 3"}}, {"a.py"}, 120, 120,
       {{"\nLinting checks have passed!", "green"}}, {"f4"}, {}},
      {"fix times out", Json{{"enabled", true}, {"check", "false"}, {"fix", "sleep 5"}}, {"a.py"}, 120, 0.5,
       {{"\nLinting fix command failed or timed out.", "red"}}, {}, {}},
      {"check times out", Json{{"enabled", true}, {"check", "sleep 5"}}, {"a.py"}, 0.5, 120,
       {{"\nLinting command failed or timed out.", "red"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    styled_ui.clear();
    // A null block stands for a project configuration that has no linting key.
    if (c.linting.is_null()) {
      set_project_config(Json::object());
    } else {
      configure(c.linting);
    }
    changed(c.modified);
    stage_commands::set_stage_command_timeout_for("", 0);
    if (c.linting.is_object()) {
      // Time-outs are set by command text, so the check and the fix of one case can differ, as
      // with 120 seconds for "false" and 0.5 for "sleep 5".
      for (const auto& [key, timeout] : {std::pair{"check", c.check_timeout}, std::pair{"fix", c.fix_timeout}})
        if (c.linting.contains(key)) stage_commands::set_stage_command_timeout_for(c.linting[key], timeout);
    }
    run(lint_pass());
    std::vector<std::pair<std::string, std::string>> output;
    for (const auto& p : styled_ui.printed) output.emplace_back(p.text, p.style);
    EXPECT_EQ(output, c.output);
    for (const char* m : c.ran) EXPECT_TRUE(exists(m)) << m;
    for (const char* m : c.not_ran) EXPECT_FALSE(exists(m)) << m;
  }
  // Requests are not cleared between cases, so this one check covers the whole table.
  EXPECT_TRUE(openai_requests().empty());
  EXPECT_THAT(sink->text(), HasSubstr("info|==LINT_PASS=="));
}

TEST_F(LintPassTest, FailingCheckIsFixedByTheModelThroughTheFileTools) {
  write_project_file("a.py", "x = 1  # TODO\n");
  configure(Json{{"enabled", true}, {"check", "! grep -q TODO a.py"}});
  changed({"a.py", "README.md"});
  // The old string includes the two spaces before the comment, which is why the file ends up as "x
  // = 1" with no trailing blanks.
  Json write_call = Json::parse(
      R"([{"name": "file_patch", "arguments": {"filepath": "a.py", "old_string": "  # TODO", "new_string": ""}}])");
  Json first = tool_turn(write_call);
  // Ties the first scripted turn to a request that carries the lint prompt.
  first["expect"] = Json{{"body_contains", "a linting assistant"}};
  set_model_script(Json::array({first, text_turn("SUCCESS", "a.py")}));

  run(lint_pass());

  EXPECT_EQ(read_project_file("a.py"), "x = 1\n");
  EXPECT_THAT(printed("green"), ElementsAre("\nLinting checks have passed!"));
  auto requests = openai_requests();
  // One request gets the tool call and a second one, after the edit, gets the final answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(offered_tools(requests[0]),
              ::testing::UnorderedElementsAre("file_view", "file_patch", "pattern_replace", "shell_open"));
  // Both modified files are listed as targets although the check command reads just a.py.
  EXPECT_EQ(first_user_text(requests[0]), detail::build_prompt("! grep -q TODO a.py", "", {"a.py", "README.md"}));
}

TEST_F(LintPassTest, AnswerOtherThanSuccessListsThePieces) {
  struct Case {
    std::string answer;
    std::string listing;
  };
  // The answer is split at commas and each piece is indented by two spaces without trimming, so "
  // b.py" appears with three. Success needs the exact word: a line break or lower case turns it
  // into a listed piece, and an empty answer gives one empty piece.
  for (const Case& c : {Case{"a.py, b.py", "  a.py\n   b.py"}, Case{"SUCCESS\n", "  SUCCESS\n"},
                        Case{"success", "  success"}, Case{"", "  "}}) {
    styled_ui.clear();
    // This check cannot pass and there is no fix command, so the stage has to ask the model.
    configure(Json{{"enabled", true}, {"check", "false"}});
    changed({"a.py"});
    set_model_script(Json::array({text_turn(c.answer)}));
    run(lint_pass());
    // Stops the test here if a line is missing, because the checks below index both entries.
    ASSERT_EQ(styled_ui.printed.size(), 2u) << c.answer;
    EXPECT_EQ(styled_ui.printed[0].text, "\nThe following files still have linting errors:");
    EXPECT_EQ(styled_ui.printed[0].style, "red");
    EXPECT_EQ(styled_ui.printed[1].text, c.listing);
    EXPECT_EQ(styled_ui.printed[1].style, "default");
  }
}

TEST_F(LintPassTest, PromptHoldsTheCommandsAndTheTargets) {
  const std::string with_fix = detail::build_prompt("ruff check .", "ruff check --fix .", {"a.py", "docs/x.md"});
  EXPECT_THAT(with_fix, ::testing::StartsWith("\n# Task\nYou are a linting assistant with access to filesystem tools."));
  EXPECT_THAT(with_fix, HasSubstr("using the\n`shell_open` tool:\n  - Lint check: `ruff check .`\n  - Lint fix: "
                                  "`ruff check --fix .`\n\n\n\nThe list below covers the files that were modified and "
                                  "**only** these files\n"));
  EXPECT_THAT(with_fix, HasSubstr("Target files:\n  - a.py\n  - docs/x.md\n\n\nFollow this loop strictly a maximum of 3 "
                                  "times or until the\n"));
  EXPECT_THAT(with_fix, HasSubstr("\n# Output\n  - If all linting errors are fixed, respond with the single word "
                                  "\"SUCCESS\".\n"));
  // Without a fix command and targets their lines disappear, while the blank lines around them
  // remain.
  const std::string without = detail::build_prompt("ruff check .", "", {});
  EXPECT_THAT(without, HasSubstr("  - Lint check: `ruff check .`\n\n\n\n\nFollow this loop"));
  EXPECT_THAT(without, ::testing::Not(HasSubstr("Lint fix")));
  EXPECT_THAT(without, ::testing::EndsWith("of the files that failed the linting checks.\n"));
}

}  // namespace
}  // namespace zembra::lint_pass
