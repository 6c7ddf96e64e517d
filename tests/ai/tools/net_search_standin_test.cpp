// The web search tool through the real relay clients, answered by the stand-in backend from its
// model script: the Gemini search with its sources, the OpenAI web search after a Gemini failure,
// and the fixed text when both fail.
#include "ai/tools/net_search.hpp"

#include <gtest/gtest.h>

#include "account/model_catalog.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::ai {
namespace {

using Json = nlohmann::ordered_json;

class NetSearchThroughRelays : public testkit::ModelCallFixture {
 protected:
  void SetUp() override {
    ModelCallFixture::SetUp();
    previous_ = tools::set_search_relays(tools::backend_search_relays());
  }
  void TearDown() override {
    tools::set_search_relays(std::move(previous_));
    ModelCallFixture::TearDown();
  }

  std::string search(std::string query) { return run(tools::net_search(std::move(query))); }

  // A Gemini turn of the search model, and an OpenAI turn of the fallback model.
  static Json gemini_turn(const Json& reply) {
    Json turn = {{"relay", "gemini_relay"}, {"model", "GEMINI_3_1_FLASH_LITE"}};
    for (const auto& [key, value] : reply.items()) turn[key] = value;
    return turn;
  }
  static Json openai_turn(const Json& reply) {
    Json turn = {{"relay", "openai_relay"}, {"model", "GPT_6_LUNA_LOW"}};
    for (const auto& [key, value] : reply.items()) turn[key] = value;
    return turn;
  }

  tools::SearchRelays previous_;
};

const Json kGrounding = Json::parse(R"({
  "grounding_supports": [{"segment": {"start_index": 0, "end_index": 16}, "grounding_chunk_indices": [0, 2]}],
  "grounding_chunks": [
    {"web": {"uri": "https://blog.example.org/rust-2", "title": "Rust 2.0 released"}},
    {"retrieved_context": {"uri": "gs://not-a-web-source"}},
    {"web": {"uri": "https://blog.example.org/rust-2", "title": "Same page again"}},
    {"web": {"uri": "https://news.example.com/a?b=1&c=2"}}
  ]})");

TEST_F(NetSearchThroughRelays, GeminiFindingsComeWithTheirSourcesInEitherFieldSpelling) {
  const std::string expected =
      "Query: rust news\n\nRust 2.0 is out.\n\nSources:\n- [Rust 2.0 released](https://blog.example.org/rust-2)\n"
      "- [Untitled Source](https://news.example.com/a?b=1&c=2)\n";
  for (bool camel : {false, true}) {
    server().clear_requests();
    set_model_script(Json::array({gemini_turn({{"text", "Rust 2.0 is out."}, {"grounding", kGrounding}, {"camel_case", camel}})}));
    EXPECT_EQ(search("rust news"), expected) << (camel ? "camelCase" : "snake_case");
    const auto bodies = relay_bodies("gemini_relay");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["model"], LlmModel::GEMINI_3_1_FLASH_LITE.id());
    EXPECT_EQ(bodies[0]["contents"], "rust news");
    EXPECT_EQ(bodies[0]["llm_model_name"], "GEMINI_3_1_FLASH_LITE");
    EXPECT_TRUE(relay_bodies("openai_relay").empty());
  }
}

TEST_F(NetSearchThroughRelays, AnEmptyGeminiAnswerIsNotRetriedElsewhere) {
  set_model_script(Json::array({gemini_turn({{"gemini_parts", Json::array()}}),
                                openai_turn({{"text", "should not be asked"}})}));
  EXPECT_EQ(search("q"), "Query: q\n\nNo results found.");
  EXPECT_TRUE(relay_bodies("openai_relay").empty());
}

TEST_F(NetSearchThroughRelays, AFailingGeminiRelayFallsBackToOpenAiWebSearch) {
  struct Case {
    const char* what;
    Json gemini_fault;
  };
  for (const Case& c : {Case{"server error", Json{{"status", 500}}},
                        Case{"refusal", Json{{"status", 400}, {"body", {{"success", false}, {"error", "bad"}}}}},
                        Case{"broken reply", Json{{"broken_body", true}}}}) {
    server().clear_requests();
    set_model_script(Json::array({gemini_turn({{"fault", c.gemini_fault}}),
                                  openai_turn({{"text", "See [the notes](https://example.org/notes)."}})}));
    EXPECT_EQ(search("release notes"), "Query: release notes\n\nSee [the notes](https://example.org/notes).") << c.what;
    const auto bodies = relay_bodies("openai_relay");
    ASSERT_EQ(bodies.size(), 1u) << c.what;
    EXPECT_EQ(bodies[0]["call_params"].dump(), R"({"model":")" + std::string(LlmModel::GPT_6_LUNA_LOW.id()) +
                                                   R"(","input":"release notes","tools":[{"type":"web_search"}]})");
    EXPECT_EQ(bodies[0]["llm_model_name"], "GPT_6_LUNA_LOW");
  }
  EXPECT_FALSE(sink->lines(spdlog::level::err).empty());
}

TEST_F(NetSearchThroughRelays, BothPathsFailingGivesTheFixedText) {
  struct Case {
    const char* what;
    Json openai_turn;
  };
  for (const Case& c : {Case{"relay error", openai_turn({{"fault", {{"status", 500}}}})},
                        Case{"reply without its billing record", openai_turn({{"text", "x"}, {"usage", nullptr}})},
                        Case{"no turn for it", Json{{"relay", "generic_relay"}, {"text", "unused"}}}}) {
    set_model_script(Json::array({gemini_turn({{"fault", {{"status", 500}}}}), c.openai_turn}));
    EXPECT_EQ(search("q"), "Web search failed") << c.what;
  }
  // Neither failure's text reaches the model; both are logged.
  const auto errors = sink->lines(spdlog::level::err);
  int gemini = 0, openai = 0;
  for (const auto& e : errors) {
    gemini += e.starts_with("Error using Gemini for web search");
    openai += e.starts_with("Error using OpenAI for web search");
  }
  EXPECT_GE(gemini, 3) << ::testing::PrintToString(errors);
  EXPECT_GE(openai, 3) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace zembra::ai
