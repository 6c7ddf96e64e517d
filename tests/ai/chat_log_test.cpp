/*
 * Checks the message list that is built for a provider from a stored history and a new prompt.
 * build_provider_history returns a new list that ends with the prompt as a user message, and it
 * leaves the history it was given unchanged. The first test compares whole results for accepted
 * histories, the second the exact exception texts for refused ones.
 */
#include "ai/chat_log.hpp"

#include <gtest/gtest.h>

namespace zembra::ai {
namespace {

using Json = nlohmann::ordered_json;

TEST(ChatLog, PromptIsAppendedUnlessTheHistoryEndsWithIt) {
  struct Case {
    const char* history;
    const char* expected;
  };
  // The prompt is left out only when the last message has the role user and exactly the same text.
  // "P " with a trailing space, the same text from the assistant, or a system message after it all
  // lead to an append. Messages are reduced to role and content, so "extra" disappears.
  const Case cases[] = {
      {"null", R"([{"role":"user","content":"P"}])"},
      {"[]", R"([{"role":"user","content":"P"}])"},
      {R"([{"role":"user","content":"P","extra":1}])", R"([{"role":"user","content":"P"}])"},
      {R"([{"role":"assistant","content":"P"}])", R"([{"role":"assistant","content":"P"},{"role":"user","content":"P"}])"},
      {R"([{"role":"user","content":"P "}])", R"([{"role":"user","content":"P "},{"role":"user","content":"P"}])"},
      {R"([{"role":"user","content":"P"},{"role":"system","content":""}])",
       R"([{"role":"user","content":"P"},{"role":"system","content":""},{"role":"user","content":"P"}])"},
  };
  for (const auto& c : cases) {
    const Json history = Json::parse(c.history);
    EXPECT_EQ(build_provider_history(history, "P"), Json::parse(c.expected)) << c.history;
    EXPECT_EQ(history, Json::parse(c.history));  // never changed
  }
}

TEST(ChatLog, BadHistoriesAreRefusedWithTheirTexts) {
  struct Case {
    const char* history;
    const char* message;
  };
  // The texts follow the shape from the outside in: first the list, then each entry as a map, then
  // role and content. Roles are case-sensitive, so "User" is refused. Missing and null content
  // give the same text as an unknown role.
  const Case cases[] = {
      {R"({"role":"user","content":"x"})", "messages must be a list of message dictionaries"},
      {R"("text")", "messages must be a list of message dictionaries"},
      {R"([null])", "every history message must be a dictionary"},
      {R"([["user","x"]])", "every history message must be a dictionary"},
      {R"([{"role":"tool","content":"x"}])", "history messages must contain only text system, user, or assistant messages"},
      {R"([{"role":"User","content":"x"}])", "history messages must contain only text system, user, or assistant messages"},
      {R"([{"role":"user"}])", "history messages must contain only text system, user, or assistant messages"},
      {R"([{"role":"user","content":null}])", "history messages must contain only text system, user, or assistant messages"},
  };
  for (const auto& c : cases) {
    try {
      build_provider_history(Json::parse(c.history), "P");
      // Reached when nothing was thrown. It records the failure and lets the remaining cases run.
      ADD_FAILURE() << c.history;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.history;
    }
  }
}

}  // namespace
}  // namespace zembra::ai
