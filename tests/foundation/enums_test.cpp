/*
 * Checks the lookup tables that tie enum members to their names, text values and numbers, and the
 * value type that describes a model. Conversions are tested both ways, from member to text and
 * from text back to member. The tables are also walked to see that they agree with the enums
 * themselves.
 */
#include "foundation/enums.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace {

using namespace zembra;

TEST(Enums, WireValuesAndNames) {
  EXPECT_EQ(enum_value(MCPAccessPolicy::READ_ONLY), "read_only");
  EXPECT_EQ(enum_value(EpicIterationStatus::CANCELLED), "cancelled");
  EXPECT_EQ(enum_value(FirebaseFunction::ANALYTICS), "analytics");
  EXPECT_EQ(enum_name(FirebaseFunction::ANALYTICS), "ANALYTICS");
  // Values have no common letter case: this one equals the member's name, while others are lower
  // case.
  EXPECT_EQ(enum_value(LlmFamily::XAI), "XAI");
  EXPECT_EQ(enum_number(GeminiThinkingBudget::AUTOMATIC), -1);
  EXPECT_EQ(enum_number(GeminiThinkingBudget::DISABLED), 0);
  EXPECT_EQ(enum_number(InputMode::CHAT), 6);
  EXPECT_EQ(enum_value(OpenAIServiceTier::ULTRAFAST), "ultrafast");
  EXPECT_EQ(enum_from_name<ThinkingLevel>("MORE"), ThinkingLevel::MORE);
  // A failed lookup gives an empty optional and doesn't throw.
  EXPECT_EQ(enum_from_name<ThinkingLevel>("more"), std::nullopt);  // names match exactly
  EXPECT_EQ(enum_from_value<OpenAIReasoningEffort>("xhigh"), OpenAIReasoningEffort::XHIGH);
}

TEST(Enums, MembersIterateInDeclarationOrderWithDistinctValues) {
  const auto& purposes = enum_members<LlmPurpose>();
  ASSERT_EQ(purposes.size(), 17u);
  EXPECT_EQ(purposes.front().member, LlmPurpose::SUMMARIES);
  EXPECT_EQ(purposes.back().member, LlmPurpose::MCP_SEARCH);
  for (std::size_t i = 0; i < purposes.size(); ++i) {
    // Numbers start at 1 and have no gaps: SUMMARIES at index 0 is 1, and MCP_SEARCH at index 16
    // is 17. Inserting a member in the middle shifts those after it.
    EXPECT_EQ(purposes[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(static_cast<int>(purposes[i].member), purposes[i].number);  // table matches the enum
  }
  std::unordered_set<std::string_view> values;
  // insert() reports false for a value already in the set, so two members sharing one text would
  // fail.
  for (const auto& m : enum_members<FirebaseFunction>()) EXPECT_TRUE(values.insert(m.value).second);
}

TEST(Enums, ModelTableDefaultsEqualityAndHash) {
  LlmModelTable a;
  a.id = "m";
  a.family = LlmFamily::OPENAI;
  EXPECT_TRUE(a.reasoning);
  // Apart from reasoning, which starts as true, these settings start out unset.
  EXPECT_FALSE(a.temperature || a.replica_of || a.openai_reasoning_effort || a.openai_verbosity ||
               a.openai_service_tier || a.gemini_thinking_budget || a.gemini_thinking_level ||
               a.gemini_service_tier || a.openrouter_provider || a.context_size);
  LlmModelTable b;
  b.id = "m";
  b.family = LlmFamily::OPENAI;
  EXPECT_EQ(a, b);
  // Hash containers need equal objects to have equal hashes, or a lookup could miss an entry that
  // is there.
  EXPECT_EQ(std::hash<LlmModelTable>{}(a), std::hash<LlmModelTable>{}(b));
  LlmModelTable c = a;
  c.context_size = 1000;
  EXPECT_NE(a, c);
  std::unordered_set<LlmModelTable> set{a, b, c};
  // a and b are equal and share one entry; c differs in context_size alone and gets the second.
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
