// The build stage against a real make project whose build fails and is repaired by the scripted
// model through the file tools.
#include "stages/project_build.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "platform/rt.hpp"
#include "stages/stage_commands.hpp"
#include "support/stage_fixtures.hpp"

namespace zembra::project_build {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the build stage with real shell commands and a scripted model that is asked when the build
// exits non-zero. Tests write the building block, script the model's turns, run project_build()
// and compare the printed lines as text and style pairs. The recorded requests show whether the
// model was called and what its prompt said about the failed run.
class ProjectBuildTest : public testkit::StageFixture {
 protected:
  void configure(const Json& building) { set_project_config(Json{{"building", building}}); }
  // Reduces the recorded lines to pairs that can be compared with a literal list in one assertion.
  std::vector<std::pair<std::string, std::string>> output() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : styled_ui.printed) out.emplace_back(p.text, p.style);
    return out;
  }
};

TEST_F(ProjectBuildTest, FailingMakeBuildIsRepairedByTheModel) {
  // The recipe line has to start with a tab, and make turns the doubled dollar sign into one, so
  // grep looks for a line that is exactly "ok". With "broken" in src.txt grep fails and the copy
  // is skipped.
  write_project_file("Makefile", "out.txt: src.txt\n\tgrep -q '^ok$$' src.txt && cp src.txt out.txt\n");
  write_project_file("src.txt", "broken\n");
  // The build block's enabled flag is not read: the stage runs when it is called.
  configure(Json{{"enabled", false}, {"command", "  make  "}});
  // The edit replaces just the word, so the line break stays and the file reads "ok" as grep
  // requires.
  Json write_call = Json::parse(
      R"([{"name": "file_patch", "arguments": {"filepath": "src.txt", "old_string": "broken", "new_string": "ok"}}])");
  Json first = tool_turn(write_call);
  first["expect"] = Json{{"body_contains", "a build assistant"}};
  set_model_script(Json::array({first, text_turn("SUCCESS", "src.txt")}));

  run(project_build());

  // This line follows a repair by the model; a build that passes at once prints "Project build
  // succeeded!" instead.
  EXPECT_EQ(output(), (std::vector<std::pair<std::string, std::string>>{{"\nBuild succeeded!", "green"}}));
  EXPECT_EQ(read_project_file("src.txt"), "ok\n");
  // The scripted model edits the file but runs no build, so the test runs make itself to prove
  // that the edit repairs the project.
  const Json rebuilt = run(run_shell_command("make", 60));
  EXPECT_EQ(rebuilt["returncode"], 0);
  EXPECT_THAT(sink->text(), HasSubstr("info|==PROJECT_BUILD=="));

  auto requests = openai_requests();
  // The first request is answered with the edit and the second with the closing word.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(offered_tools(requests[0]), ::testing::UnorderedElementsAre("file_view", "file_patch", "pattern_replace",
                                                                         "shell_open", "url_reader", "net_search"));
  const std::string prompt = first_user_text(requests[0]);
  EXPECT_THAT(prompt, StartsWith("\n# Task\nYou are a build assistant with access to filesystem tools."));
  EXPECT_THAT(prompt, HasSubstr("strictly a maximum of 5 times:\n    1) If the build failed, inspect relevant files "
                                "using `file_view`.\n"));
  // The command was configured with blanks around it and reaches the prompt trimmed.
  EXPECT_THAT(prompt, HasSubstr("\nBuild command: `make`\n"));
  EXPECT_THAT(prompt, HasSubstr("    - `dir_listing`: To list the contents of a directory.\n"));
  // The result of the failed run is placed in the prompt as indented JSON, starting with the
  // command.
  EXPECT_THAT(prompt, HasSubstr("The previous build run produced the following output:\n```json\n{\n  \"command\": "
                                "\"make\",\n"));
  EXPECT_THAT(prompt, HasSubstr("\n# Codebase Folder Structure\n./"));
  EXPECT_THAT(prompt, ::testing::EndsWith("      with a short description (<150 chars) of why the build failed.\n"));
}

TEST_F(ProjectBuildTest, OutcomesWithoutAModelAndAnswerHandling) {
  struct Case {
    const char* name;
    std::string command;
    double timeout;
    std::vector<Json> turns;
    std::vector<std::pair<std::string, std::string>> output;
    bool model_called;
  };
  const std::string long_reason(200, 'r');
  // Just a non-zero exit leads to the model; a time-out ends the stage with a red line. The answer
  // must equal "SUCCESS" exactly, so a trailing line break or lower case counts as a failure, and
  // the answer is then printed unchanged. The 200-character reason shows that the stage does not
  // enforce the 150-character limit named in the prompt.
  const std::vector<Case> cases = {
      {"builds at once", "true", 120, {}, {{"\nProject build succeeded!", "green"}}, false},
      {"build times out", "sleep 5", 0.5, {}, {{"\nProject build failed or timed out.", "red"}}, false},
      {"model gives a reason", "false", 120, {text_turn("Missing header foo.h")},
       {{"\nBuild failed.", "red"}, {"Missing header foo.h", "white"}}, true},
      {"SUCCESS with a line break is no success", "false", 120, {text_turn("SUCCESS\n")},
       {{"\nBuild failed.", "red"}, {"SUCCESS\n", "white"}}, true},
      {"lower-case success is no success", "false", 120, {text_turn("success")},
       {{"\nBuild failed.", "red"}, {"success", "white"}}, true},
      {"a long reason is printed whole", "false", 120, {text_turn(long_reason)},
       {{"\nBuild failed.", "red"}, {long_reason, "white"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    styled_ui.clear();
    // Without this, requests from an earlier case would make the check for no model call fail.
    server().clear_requests();
    configure(Json{{"enabled", true}, {"command", c.command}});
    // Applies to the build command of this case; 0.5 seconds cuts off "sleep 5".
    stage_commands::set_stage_command_timeout(c.timeout);
    set_model_script(Json(c.turns));
    run(project_build());
    EXPECT_EQ(output(), c.output);
    EXPECT_EQ(openai_requests().empty(), !c.model_called);
  }
}

TEST_F(ProjectBuildTest, PromptShowsNonAsciiOutputAsEscapes) {
  // The two bytes are the UTF-8 form of one accented letter, and exit code 2 makes the build fail
  // so that its output gets into the prompt.
  configure(Json{{"enabled", true}, {"command", "printf 'caf\xc3\xa9'; exit 2"}});
  set_model_script(Json::array({text_turn("SUCCESS")}));
  run(project_build());
  auto requests = openai_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string prompt = first_user_text(requests[0]);
  // The letter must appear as the six ASCII characters of its JSON escape, not as raw bytes.
  EXPECT_THAT(prompt, HasSubstr("\"stdout\": \"caf\\u00e9\",\n  \"stderr\": \"\",\n  \"returncode\": 2,"));
}

}  // namespace
}  // namespace zembra::project_build
