// The web page reader through the real tool gate: the goal questions stage runs against the
// stand-in, whose scripted model calls url_reader on a loopback page; the model's next request
// carries the page as the tool's answer.
#include <gtest/gtest.h>

#include "ai/tools/url_reader.hpp"
#include "stages/goal_questions.hpp"
#include "support/doc_page_server.hpp"
#include "support/planning_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

const char* const kGuide =
    "<!doctype html><title>Greeting guide</title><h2>greet()</h2>"
    "<p>Use <code>greet(name)</code> to say <em>hello</em>.</p>";

// Runs a planning stage with a scripted model and a page served on loopback. The reader's cache
// outlives a single test, so it is cleared on both sides; an entry left over would spoil the hit
// count.
class UrlReaderThroughTheGate : public testkit::PlanningStageFixture {
 protected:
  void SetUp() override {
    PlanningStageFixture::SetUp();
    clear_url_reader_cache_for_tests();
    docs_.serve("/guide.html", kGuide, "text/html; charset=utf-8");
  }
  void TearDown() override {
    clear_url_reader_cache_for_tests();
    PlanningStageFixture::TearDown();
  }
  testkit::DocPageServer docs_;
};

TEST_F(UrlReaderThroughTheGate, AStageModelReadsALoopbackPage) {
  const std::string page = docs_.url("/guide.html");
  // The first turn makes two calls at once, one to the page and one to a file URL. The failing
  // call comes second so that its error is in the last message, which the second turn expects.
  set_model_script(Json::array({
      Json{{"relay", "openai_relay"},
           {"expect", {{"tool_offered", "url_reader"}}},
           {"tool_calls", Json::array({Json{{"name", "url_reader"}, {"arguments", {{"url", page}}}},
                                       Json{{"name", "url_reader"}, {"arguments", {{"url", "file:///etc/passwd"}}}}})}},
      Json{{"relay", "openai_relay"},
           {"expect", {{"last_message_contains", "ERROR: Network error"}}},
           {"final_reply", {{"questions", Json::array({"Which name?"})}}}},
  }));

  const Json questions = run(goal_questions::goal_questions(issue()));
  EXPECT_EQ(questions.at(0), Json({{"question", "Which name?"}}));

  const auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> answers;
  // The second request repeats the conversation so far. Items without a "type" fall back to an
  // empty string and are passed over, and the answers stay in call order.
  for (const auto& item : bodies[1]["call_params"]["input"])
    if (item.value("type", "") == "function_call_output") answers.push_back(item["output"].get<std::string>());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "URL: " + page + "\nTitle: Greeting guide\n\n## greet()\n\nUse `greet(name)` to say *hello*.\n");
  EXPECT_EQ(answers[1], "URL: file:///etc/passwd\nTitle: \n\nERROR: Network error occurred while fetching the URL.");
  // The stage reads the page exactly once, so neither the gate nor the stage repeats the call.
  EXPECT_EQ(docs_.hits("/guide.html"), 1);
}

}  // namespace
}  // namespace zembra::ai::tools
