/*
 * Pins down which models are tried for each purpose and thinking level, in which order, and which
 * stronger model a boost leads to. The table tests read the constant tables directly. The helper
 * tests then call get_model_catalog and get_boost_model and compare the results with table entries
 * or with lists spelled out here. The tests share no changing state and can run in any order. A
 * deliberate change to a table usually means changing the counts and positions expected here too.
 */
#include "ai/model_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ai/llm.hpp"

namespace zembra::ai {
namespace {

using TL = ThinkingLevel;
using P = LlmPurpose;

// get_model_catalog returns a vector while the tables hold CandidateList, so table entries are
// converted before the two are compared.
std::vector<LlmModel> as_vector(const CandidateList& list) {
  return {list.begin(), list.end()};
}

// Returns a reference into the table. A missing level is recorded as a failure and the test goes
// on; ASSERT_NE cannot be used here because it returns from the function without a value.
const CandidateList& at(P purpose, TL level) {
  const CandidateList* list = purpose_entry(purpose).find(level);
  EXPECT_NE(list, nullptr) << enum_name(purpose) << "/" << enum_name(level);
  // Static, so the returned reference stays valid after the function ends. Despite its name it
  // holds CODING_DEFAULT, which keeps callers that index straight into the result within bounds.
  static const CandidateList empty = CODING_DEFAULT;
  return list ? *list : empty;
}

TEST(ModelTable, PurposeTableShape) {
  ASSERT_EQ(PURPOSE_THINKING_MODEL_TABLE.size(), 17u);
  // Collecting the purposes in a set shows duplicates: 17 entries and 17 distinct values mean that
  // no purpose is entered twice.
  std::set<P> purposes;
  std::size_t lists = 0;
  for (const auto& entry : PURPOSE_THINKING_MODEL_TABLE) {
    purposes.insert(entry.purpose);
    lists += entry.levels.size();
    // Each purpose needs a DEFAULT list, because get_model_catalog falls back to it when a level
    // is absent.
    EXPECT_NE(entry.find(TL::DEFAULT), nullptr) << enum_name(entry.purpose);
  }
  EXPECT_EQ(purposes.size(), 17u);
  EXPECT_EQ(lists, 37u);
  EXPECT_EQ(PURPOSE_THINKING_MODEL_TABLE.front().purpose, P::MCP_SEARCH);
  EXPECT_EQ(PURPOSE_THINKING_MODEL_TABLE.back().purpose, P::CHAT);

  // Which levels each purpose has, in the order they were entered.
  const std::vector<std::pair<P, std::vector<TL>>> shapes = {
      {P::EPIC_GOALS, {TL::DEFAULT, TL::MAX}},
      {P::SUBTASK_PLAN, {TL::DEFAULT, TL::MAX}},
      {P::SOLUTION_PLAN, {TL::DEFAULT, TL::FAST, TL::MORE, TL::MAX}},
      {P::CHAT, {TL::DEFAULT, TL::FAST, TL::MORE, TL::MAX}},
      {P::CODE_WRITER, {TL::DEFAULT, TL::MORE, TL::FAST, TL::MAX}},
      {P::LINT_PASS, {TL::DEFAULT, TL::MORE, TL::FAST, TL::MAX}},
      {P::FILE_PICKER, {TL::DEFAULT}},
      {P::DISCOVER_TESTS, {TL::DEFAULT}},
  };
  // Compares the levels as a sequence, so a reordered entry fails as well as a missing or an added
  // one.
  for (const auto& [purpose, levels] : shapes) {
    std::vector<TL> got;
    for (const auto& [level, list] : purpose_entry(purpose).levels) got.push_back(level);
    EXPECT_EQ(got, levels) << enum_name(purpose);
  }
}

TEST(ModelTable, EveryListFollowsTheLineRules) {
  std::set<LlmModel> used;
  for (const auto& entry : PURPOSE_THINKING_MODEL_TABLE) {
    for (const auto& [level, list] : entry.levels) {
      // A model listed twice would shrink the set below 8 and waste a failover attempt on a
      // candidate that was already tried.
      std::set<LlmModel> distinct(list.begin(), list.end());
      EXPECT_EQ(distinct.size(), 8u);
      // OpenAI first (direct, twin), then Anthropic (twin, direct).
      EXPECT_EQ(list[0].family(), LlmFamily::OPENAI);
      // replica_of gives the name of the direct model, which is how a twin is matched to its
      // partner. The pair is direct then twin for OpenAI, but twin then direct for Anthropic,
      // hence the swapped indexes below.
      EXPECT_EQ(list[1].replica_of(), std::string(list[0].name()));
      EXPECT_EQ(list[3].family(), LlmFamily::ANTHROPIC);
      EXPECT_EQ(list[2].replica_of(), std::string(list[3].name()));
      for (LlmModel m : list) {
        EXPECT_NE(m.family(), LlmFamily::QWEN);
        EXPECT_NE(m, LlmModel::OR_MIMO_2_6_PRO);
        used.insert(m);
      }
    }
  }
  // Boost models are counted as used too, both the single model of a family and the twins kept per
  // direct family.
  for (const auto& boost : THINKING_BOOST_MODEL_TABLE) {
    if (boost.model) used.insert(*boost.model);
    for (const auto& [family, twin] : boost.by_direct_family) used.insert(twin);
  }
  // Counts distinct models over both tables. The models named next exist but appear in neither, so
  // bringing one into use means changing this number and that list together.
  EXPECT_EQ(used.size(), 48u);
  for (LlmModel unused :
       {LlmModel::GPT_6_LUNA_MAX, LlmModel::OR_GPT_6_LUNA_MAX, LlmModel::GEMINI_3_7_FLASH_HIGH,
        LlmModel::OR_GEMINI_3_7_FLASH_HIGH, LlmModel::GEMINI_3_7_FLASH_MEDIUM,
        LlmModel::OR_GEMINI_3_7_FLASH_MEDIUM, LlmModel::OR_MIMO_2_6_PRO})
    EXPECT_EQ(used.count(unused), 0u) << unused.name();
}

TEST(ModelTable, ListsThatLookAlikeDiffer) {
  // The coding purposes share the four coding lists.
  for (P purpose : {P::CODE_WRITER, P::TEST_REPAIR, P::PROJECT_BUILD, P::LINT_PASS}) {
    // Compared by content and order, so a purpose that got its own slightly different list would
    // fail here.
    EXPECT_EQ(at(purpose, TL::DEFAULT), CODING_DEFAULT);
    EXPECT_EQ(at(purpose, TL::MORE), CODING_MORE);
    EXPECT_EQ(at(purpose, TL::FAST), CODING_FAST);
    EXPECT_EQ(at(purpose, TL::MAX), CODING_MAX);
  }
  EXPECT_EQ(CODING_DEFAULT, DEFAULT_MODELS);

  // List C: the CODING_MORE members with Gemini before xAI.
  for (const auto& list : {at(P::EPIC_GOALS, TL::DEFAULT), at(P::SUBTASK_PLAN, TL::DEFAULT),
                           at(P::SOLUTION_PLAN, TL::MORE)}) {
    EXPECT_EQ(list[4], LlmModel::GEMINI_3_8_FLASH_MEDIUM);
    // As sets the two are equal, while index 4 differs: the same models are tried in another
    // order.
    EXPECT_EQ(std::set<LlmModel>(list.begin(), list.end()),
              std::set<LlmModel>(CODING_MORE.begin(), CODING_MORE.end()));
  }
  EXPECT_EQ(CODING_MORE[4], LlmModel::GROK_4_6_MEDIUM);
  EXPECT_EQ(at(P::SOLUTION_PLAN, TL::FAST), CODING_FAST);
  EXPECT_EQ(at(P::EPIC_GOALS, TL::MAX), CODING_MAX);

  // Chat at MAX (list I).
  EXPECT_EQ(
      as_vector(at(P::CHAT, TL::MAX)),
      (std::vector<LlmModel>{LlmModel::GPT_6_1_SOL_XHIGH, LlmModel::OR_GPT_6_1_SOL_XHIGH,
                             LlmModel::OR_CLAUDE_OPUS_5_5, LlmModel::CLAUDE_OPUS_5_5,
                             LlmModel::OR_GEMINI_3_8_FLASH_HIGH, LlmModel::GEMINI_3_8_FLASH_HIGH,
                             LlmModel::GROK_4_6_HIGH, LlmModel::OR_GROK_4_6_HIGH}));
  // Lists E, F and B differ in one line each.
  const auto& e = at(P::DISCOVER_TESTS, TL::DEFAULT);
  // E and F part at index 4 and agree at 6; F and B agree at index 4 and part at 6. These checks
  // catch a list entered under the wrong purpose.
  const auto& f = at(P::CHAT, TL::DEFAULT);
  const auto& b = at(P::GOAL_QUESTIONS, TL::DEFAULT);
  EXPECT_EQ(e[4], LlmModel::GEMINI_3_1_FLASH_LITE);
  EXPECT_EQ(f[4], LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM);
  EXPECT_EQ(e[6], f[6]);
  EXPECT_EQ(b[6], LlmModel::GROK_4_3_MEDIUM);
  EXPECT_EQ(f[6], LlmModel::GROK_4_3_LOW);
  EXPECT_EQ(b[4], f[4]);
  // List A for the quick purposes; chat FAST and MORE (lists G, H).
  EXPECT_EQ(at(P::FILE_PICKER, TL::DEFAULT)[0], LlmModel::GPT_6_LUNA_LOW);
  EXPECT_EQ(at(P::CHAT, TL::FAST)[4], LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST);
  EXPECT_EQ(at(P::CHAT, TL::MORE)[0], LlmModel::GPT_6_1_SOL_LOW);
  EXPECT_EQ(at(P::SOLUTION_PLAN, TL::DEFAULT)[4], LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM);
}

TEST(ModelTable, BoostTable) {
  ASSERT_EQ(THINKING_BOOST_MODEL_TABLE.size(), 5u);
  EXPECT_EQ(boost_entry(LlmFamily::QWEN), nullptr);
  EXPECT_EQ(boost_entry(LlmFamily::OPENAI)->model, LlmModel::GPT_6_1_SOL_MEDIUM);
  const BoostEntry* router = boost_entry(LlmFamily::OPENROUTER);
  // Stops the test before the pointer is used if the entry is missing.
  ASSERT_NE(router, nullptr);
  // OpenRouter has no single boost model, since its twins stand for several families. The direct
  // family of the twin selects the entry instead.
  EXPECT_FALSE(router->model);
  EXPECT_EQ(router->by_direct_family.size(), 4u);
  // The eight boost models are the members of CODING_MORE.
  std::set<LlmModel> boosts;
  for (const auto& b : THINKING_BOOST_MODEL_TABLE) {
    if (b.model) boosts.insert(*b.model);
    for (const auto& [family, twin] : b.by_direct_family) boosts.insert(twin);
  }
  EXPECT_EQ(boosts, std::set<LlmModel>(CODING_MORE.begin(), CODING_MORE.end()));
}

TEST(ModelHelper, CandidateListsForPurposeLevelAndFamily) {
  // No level, or a level the purpose lacks, gives the DEFAULT list.
  EXPECT_EQ(get_model_catalog(P::SUMMARIES), as_vector(at(P::SUMMARIES, TL::DEFAULT)));
  // SUBTASK_PLAN has DEFAULT and MAX but no MORE, and FILE_PICKER has DEFAULT alone, so both
  // requests fall back instead of giving an empty list.
  EXPECT_EQ(get_model_catalog(P::SUBTASK_PLAN, TL::MORE),
            as_vector(at(P::SUBTASK_PLAN, TL::DEFAULT)));
  EXPECT_EQ(get_model_catalog(P::FILE_PICKER, TL::MAX), as_vector(at(P::FILE_PICKER, TL::DEFAULT)));
  EXPECT_EQ(get_model_catalog(P::CODE_WRITER, TL::MAX), as_vector(CODING_MAX));

  struct Case {
    LlmFamily family;
    std::vector<LlmModel> expected;
  };
  // All cases filter CODING_MAX. A twin counts for its direct family as well as for OPENROUTER, so
  // ANTHROPIC yields both members of the pair. The order of the full list is kept, which is why
  // the twin comes first there.
  const std::vector<Case> cases = {
      {LlmFamily::ANTHROPIC, {LlmModel::OR_CLAUDE_OPUS_5_5, LlmModel::CLAUDE_OPUS_5_5}},
      {LlmFamily::GEMINI, {LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::OR_GEMINI_3_8_FLASH_HIGH}},
      {LlmFamily::OPENAI, {LlmModel::GPT_6_1_SOL_XHIGH, LlmModel::OR_GPT_6_1_SOL_XHIGH}},
      {LlmFamily::OPENROUTER,
       {LlmModel::OR_GPT_6_1_SOL_XHIGH, LlmModel::OR_CLAUDE_OPUS_5_5, LlmModel::OR_GROK_4_7_HIGH,
        LlmModel::OR_GEMINI_3_8_FLASH_HIGH}},
      // No model of the family: every candidate rather than none.
      {LlmFamily::QWEN, as_vector(CODING_MAX)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_model_catalog(P::CODE_WRITER, TL::MAX, c.family), c.expected)
        << enum_name(c.family);
}

TEST(ModelHelper, BoostModels) {
  // Each pair is a model and its expected boost. GROK_4_6_HIGH shows the rule against going down:
  // its family's boost model is GROK_4_6_MEDIUM, so it has to stay as it is.
  const std::vector<std::pair<LlmModel, LlmModel>> cases = {
      {LlmModel::GPT_6_LUNA_LOW, LlmModel::GPT_6_1_SOL_MEDIUM},
      {LlmModel::CLAUDE_HAIKU_5_5, LlmModel::CLAUDE_SONNET_5_5},
      {LlmModel::GEMINI_3_1_FLASH_LITE, LlmModel::GEMINI_3_8_FLASH_MEDIUM},
      {LlmModel::GROK_4_3_LOW, LlmModel::GROK_4_6_MEDIUM},
      // A twin boosts within OpenRouter, by the family of its direct member.
      {LlmModel::OR_CLAUDE_HAIKU_5_5, LlmModel::OR_CLAUDE_SONNET_5_5},
      {LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM},
      // Nothing to boost to: stays.
      {LlmModel::OR_MIMO_2_6_PRO, LlmModel::OR_MIMO_2_6_PRO},
      // Already a MAX-level model: never boosted down.
      {LlmModel::GPT_6_1_SOL_XHIGH, LlmModel::GPT_6_1_SOL_XHIGH},
      {LlmModel::OR_GROK_4_7_HIGH, LlmModel::OR_GROK_4_7_HIGH},
      {LlmModel::GROK_4_6_HIGH, LlmModel::GROK_4_6_HIGH},
  };
  for (const auto& [model, boost] : cases) EXPECT_EQ(get_boost_model(model), boost) << model.name();
}

}  // namespace
}  // namespace zembra::ai
