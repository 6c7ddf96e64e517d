// The final reply tool's text.
#include "ai/tools/final_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

class FinalReplyTest : public testkit::LoggingSessionFixture {};

TEST_F(FinalReplyTest, IndentedJsonInTheGivenOrderWithEscapes) {
  EXPECT_EQ(final_reply(Json::object()), "{}");
  EXPECT_THAT(log_text(), ::testing::HasSubstr("info|[TOOL] final_reply({})"));
  const Json args = Json::parse(R"({"z": "caf\u00e9 \ud83d\ude00", "a": {"list": [1, {}], "empty": []}})");
  EXPECT_EQ(final_reply(args),
            "{\n  \"z\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"a\": {\n    \"list\": [\n      1,\n      {}\n    ],\n"
            "    \"empty\": []\n  }\n}");
  // An array is valid JSON, but the tool takes an object of arguments and throws for other input
  // like this.
  EXPECT_THROW(final_reply(Json::array({1})), std::invalid_argument);
}

}  // namespace
}  // namespace zembra::ai::tools
