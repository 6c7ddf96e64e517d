// The epic digest against the stand-in's scripted model.
#include "pipelines/epic_digest.hpp"

#include <gtest/gtest.h>

#include "support/planning_fixtures.hpp"

namespace zembra::epic_digest {
namespace {

using Json = nlohmann::ordered_json;

class EpicDigestTest : public testkit::PlanningStageFixture {};

TEST_F(EpicDigestTest, ShortTextIsStillSentAndTheReplyIsTrimmed) {
  issue()["llm_family"] = "ANTHROPIC";  // goal directives do not reach this call
  // Only the outer whitespace is trimmed; the double blank inside the summary has to stay.
  set_model_script(Json::array({text_turn("\n  A short  summary \n")}));
  EXPECT_EQ(run(epic_digest("Build X\n```py\ncode\n```")), "A short  summary");
  EXPECT_EQ(sent_prompt(), expected_prompt("epic_digest.txt"));
  // The issue's model family is set above, yet the digest keeps its own model.
  EXPECT_EQ(first_model(), "GPT_6_LUNA_LOW");
}

TEST_F(EpicDigestTest, BlankReplyIsAnError) {
  set_model_script(Json::array({text_turn(" \n ")}));
  // A try block instead of EXPECT_THROW, because the message is checked too; ADD_FAILURE covers
  // the case that nothing is thrown.
  try {
    run(epic_digest("Build X"));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The epic summarizer returned an empty or invalid summary.");
  }
}

}  // namespace
}  // namespace zembra::epic_digest
