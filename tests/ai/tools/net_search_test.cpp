// The web search tool against stand-in relays that record what they were sent.
#include "ai/tools/net_search.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "account/model_catalog.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace {

using namespace zembra::ai::tools;
using Json = nlohmann::ordered_json;

class NetSearch : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    SearchRelays stand_ins;
    stand_ins.gemini = [this](Json params, double timeout, std::string name)
        -> asio::awaitable<std::pair<Json, Json>> {
      gemini_calls.push_back(Json{{"params", params}, {"timeout", timeout}, {"name", name}});
      if (!gemini_reply) throw std::runtime_error("Failed to call Gemini proxy");
      co_return std::pair<Json, Json>{*gemini_reply, Json{{"cost", 0.05}}};
    };
    stand_ins.openai = [this](Json params, double timeout, std::string name) -> asio::awaitable<Json> {
      openai_calls.push_back(Json{{"params", params}, {"timeout", timeout}, {"name", name}});
      if (!openai_reply) throw std::runtime_error("Failed to call OpenAI proxy");
      co_return *openai_reply;
    };
    previous = set_search_relays(std::move(stand_ins));
  }
  void TearDown() override {
    set_search_relays(std::move(previous));
    LoggingSessionFixture::TearDown();
  }

  std::string search(std::string query) { return rt::run_until_complete(net_search(std::move(query))); }

  static Json gemini(std::string text, Json supports, Json chunks) {
    Json candidate = {{"content", {{"parts", Json::array({Json{{"text", text}}})}}}};
    if (!supports.is_null() || !chunks.is_null()) {
      candidate["grounding_metadata"] = Json::object();
      if (!supports.is_null()) candidate["grounding_metadata"]["grounding_supports"] = supports;
      if (!chunks.is_null()) candidate["grounding_metadata"]["grounding_chunks"] = chunks;
    }
    return Json{{"candidates", Json::array({candidate})}};
  }
  static Json message(std::string status, Json content) {
    return Json{{"type", "message"}, {"status", status}, {"content", content}};
  }

  std::optional<Json> gemini_reply;
  std::optional<Json> openai_reply;
  std::vector<Json> gemini_calls, openai_calls;
  SearchRelays previous;
};

TEST_F(NetSearch, GeminiPathListsEachSourceOnceInFirstSeenOrder) {
  gemini_reply = gemini("Findings", Json::array({Json{{"segment", {}}}}),
                        Json::parse(R"([{"web": {"uri": "https://a", "title": "A"}},
                                        {"web": {"uri": "https://a", "title": "A2"}},
                                        {"retrieved_context": {}},
                                        {"web": {"title": "no uri"}},
                                        {"web": {"uri": "https://b"}}])"));
  EXPECT_EQ(search("q"), "Query: q\n\nFindings\n\nSources:\n- [A](https://a)\n- [Untitled Source](https://b)\n");
  ASSERT_EQ(gemini_calls.size(), 1u);
  EXPECT_EQ(gemini_calls[0]["params"].dump(),
            R"({"model":")" + std::string(zembra::LlmModel::GEMINI_3_1_FLASH_LITE.id()) +
                R"(","contents":"q","config":{"tools":[{"google_search":{}},{"url_context":{}}]}})");
  EXPECT_EQ(gemini_calls[0]["timeout"], 60.0);
  EXPECT_EQ(gemini_calls[0]["name"], "GEMINI_3_1_FLASH_LITE");
  EXPECT_TRUE(openai_calls.empty());
  EXPECT_EQ(sink->lines(spdlog::level::info), std::vector<std::string>{"[TOOL] net_search('q')"});
}

TEST_F(NetSearch, GeminiRepliesWithoutUsableSourcesGiveTheFindingsAlone) {
  struct Case {
    Json reply;
    std::string expected;
  };
  const Json chunk = Json::parse(R"([{"web": {"uri": "https://a", "title": "A"}}])");
  for (const Case& c : {
           Case{gemini("Findings", Json::array(), chunk), "Query: q\n\nFindings"},
           Case{gemini("Findings", Json::array({1}), Json::parse(R"([{"other": {}}])")), "Query: q\n\nFindings"},
           Case{gemini("Findings", nullptr, nullptr), "Query: q\n\nFindings"},
           Case{gemini("", Json::array({1}), chunk), "Query: q\n\nNo results found."},
           Case{Json{{"candidates", Json::array()}}, "Query: q\n\nNo results found."},
           Case{Json::object(), "Query: q\n\nNo results found."},
           // The wire's own spelling reads the same.
           Case{Json::parse(R"({"candidates": [{"content": {"parts": [{"text": "A "}, {"text": "B", "thought": false}]},
                               "groundingMetadata": {"groundingSupports": [1],
                               "groundingChunks": [{"web": {"uri": "u", "title": "T"}}]}}]})"),
                "Query: q\n\nA B\n\nSources:\n- [T](u)\n"},
       }) {
    gemini_reply = c.reply;
    EXPECT_EQ(search("q"), c.expected) << c.reply.dump();
  }
  EXPECT_TRUE(openai_calls.empty());  // nothing found is a success
}

TEST_F(NetSearch, FallsBackToOpenAiAfterAGeminiFailure) {
  openai_reply = Json{{"zembra_billing", {{"cost", 0.02}}},
                      {"output", Json::array({Json{{"type", "web_search_call"}, {"status", "completed"}},
                                              message("in_progress", Json::array({Json{{"text", "partial"}}})),
                                              message("completed", Json::array({Json{{"text", "First"}}})),
                                              message("completed", Json::array({Json{{"text", "Second"}}}))})}};
  EXPECT_EQ(search("q"), "Query: q\n\nFirst");
  ASSERT_EQ(openai_calls.size(), 1u);
  EXPECT_EQ(openai_calls[0]["params"].dump(), R"({"model":")" + std::string(zembra::LlmModel::GPT_6_LUNA_LOW.id()) +
                                                  R"(","input":"q","tools":[{"type":"web_search"}]})");
  EXPECT_EQ(openai_calls[0]["name"], "GPT_6_LUNA_LOW");
  EXPECT_EQ(sink->lines(spdlog::level::err),
            std::vector<std::string>{"Error using Gemini for web search: Failed to call Gemini proxy"});
}

TEST_F(NetSearch, OpenAiRepliesWithoutACompletedMessageFindNothing) {
  for (const Json& output : {Json::array(), Json::array({message("failed", Json::array({Json{{"text", "x"}}}))}),
                             Json::array({Json{{"type", "reasoning"}, {"status", "completed"}}}),
                             Json::array({Json{{"type", "message"}, {"status", "completed"}}})}) {
    openai_reply = Json{{"zembra_billing", Json::object()}, {"output", output}};
    EXPECT_EQ(search("q"), "Query: q\n\nNo results found.") << output.dump();
  }
}

TEST_F(NetSearch, BothPathsFailingGivesTheFixedText) {
  EXPECT_EQ(search("q"), "Web search failed");
  // A reply without its billing record, or a completed message with no content, fails too.
  openai_reply = Json{{"output", Json::array({message("completed", Json::array({Json{{"text", "x"}}}))})}};
  EXPECT_EQ(search("q"), "Web search failed");
  openai_reply = Json{{"zembra_billing", Json::object()}, {"output", Json::array({message("completed", Json::array())})}};
  EXPECT_EQ(search("q"), "Web search failed");
  const auto errors = sink->lines(spdlog::level::err);
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[1], "Error using OpenAI for web search: Failed to call OpenAI proxy");
}

TEST_F(NetSearch, WithoutRelaysItFailsQuietly) {
  set_search_relays({});
  EXPECT_EQ(search("q"), "Web search failed");
}

}  // namespace
