// The prior goal context stage against the stand-in's scripted model.
#include "stages/prior_goal_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::prior_goal_context {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Checks that the stage summarises the context file left in the project, or returns nothing
// without calling the model when that file cannot be used. Tests arrange the file at kFile, run
// the stage and look at the optional result, the log and the recorded requests.
class PriorGoalContextTest : public testkit::PlanningStageFixture {
 protected:
  const std::string kFile = ".zembra/prev_goal_context.md";
  // A second temporary folder, apart from the project root, that holds the target of the escaping
  // link.
  testkit::TempDir outside_;
};

TEST_F(PriorGoalContextTest, SummarisesTheContextFileAsTheModelWroteIt) {
  root_.write(kFile, "# Goal\r\nAdd greet()\n");
  set_model_script(Json::array({text_turn("\nThe previous goal added greet().\n")}));
  // The reply is returned with its outer line breaks, unlike a headline, which is stripped.
  EXPECT_EQ(run(prior_goal_context(issue())), "\nThe previous goal added greet().\n");
  // The expected text is the empty-file prompt with the file's content inserted at offset 820, so
  // editing that prompt file before this point shifts the offset. The CRLF in the file arrives as
  // a plain line break.
  EXPECT_EQ(sent_prompt(), expected_prompt("prior_goal_context_empty.txt").insert(820, "# Goal\nAdd greet()\n"));
  EXPECT_EQ(first_model(), "GPT_6_LUNA_LOW");
  EXPECT_THAT(sink->text(), HasSubstr("info|==PRIOR_GOAL_CONTEXT=="));
}

TEST_F(PriorGoalContextTest, EmptyFileIsStillSummarisedButAnEmptyReplyGivesNothing) {
  root_.write(kFile, "");
  set_model_script(Json::array({text_turn("")}));
  // An empty file still leads to a request; it is the empty reply that becomes nullopt. The issue
  // may be an empty object here.
  EXPECT_EQ(run(prior_goal_context(Json::object())), std::nullopt);
  EXPECT_EQ(sent_prompt(), expected_prompt("prior_goal_context_empty.txt"));
}

TEST_F(PriorGoalContextTest, NoReadableFileMakesNoCall) {
  struct Case {
    std::function<void()> arrange;
    std::vector<std::string> logs;
  };
  // A missing file and a directory in its place log the same line, while bytes that are not valid
  // UTF-8 add a warning.
  const Case cases[] = {
      {[] {}, {"info|No last goal context file found; skipping summarisation."}},
      {[this] { std::filesystem::create_directories(root() / kFile); },
       {"info|No last goal context file found; skipping summarisation."}},
      {[this] { root_.write(kFile, "bad \xff byte"); },
       {"warning|Unable to read previous goal context from ", "info|Previous goal context file could not be read; "
                                                              "skipping summarisation."}},
      // A link planted at the context file and leading out of the project is never followed.
      {[this] {
         outside_.write("secret.md", "PRIVATE KEY");
         std::filesystem::create_directories(root() / ".zembra");
         std::filesystem::create_symlink(outside_.path() / "secret.md", root() / kFile);
       },
       {"warning|Ignoring ", "prev_goal_context.md: it leads out of the project."}},
  };
  for (const Case& c : cases) {
    // Removes what the last case left, be it a directory, a file or a link; for a link only the
    // link goes, not its target.
    std::filesystem::remove_all(root() / kFile);
    sink->clear();
    c.arrange();
    EXPECT_EQ(run(prior_goal_context(issue())), std::nullopt);
    // The log is matched in fragments because the full path contains the temporary folder.
    for (const auto& line : c.logs) EXPECT_THAT(sink->text(), HasSubstr(line));
  }
  EXPECT_TRUE(relay_bodies("openai_relay").empty());
}

}  // namespace
}  // namespace zembra::prior_goal_context
