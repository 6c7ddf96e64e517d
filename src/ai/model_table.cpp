/*
 * Holds the routing tables and the lookups over them. Eight-member candidate lists are defined
 * first, then combined by purpose and thinking level into one table, while a second table maps a
 * family to its boost model. The lookups scan the rows in order and hand out pointers or
 * references into these constant tables, so callers don't own the results. A missing level or
 * family gives nullptr, whereas a missing purpose throws.
 */
#include "ai/model_table.hpp"

namespace zembra::ai {

namespace {

using L = LlmModel;
using TL = ThinkingLevel;
using P = LlmPurpose;

// The lists written in place in the purpose table.
constexpr CandidateList kListA = {L::GPT_6_LUNA_LOW,        L::OR_GPT_6_LUNA_LOW,
                                  L::OR_CLAUDE_HAIKU_5_5,   L::CLAUDE_HAIKU_5_5,
                                  L::GEMINI_3_1_FLASH_LITE, L::OR_GEMINI_3_1_FLASH_LITE,
                                  L::GROK_4_3_LOW,          L::OR_GROK_4_3_LOW};
// Serves only GOAL_QUESTIONS. As in the other lists here, the Claude pair puts the OpenRouter twin
// before the direct member, so OpenRouter is tried first for that line.
constexpr CandidateList kListB = {L::GPT_6_LUNA_MEDIUM,
                                  L::OR_GPT_6_LUNA_MEDIUM,
                                  L::OR_CLAUDE_HAIKU_5_5,
                                  L::CLAUDE_HAIKU_5_5,
                                  L::GEMINI_3_5_FLASH_LITE_MEDIUM,
                                  L::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
                                  L::GROK_4_3_MEDIUM,
                                  L::OR_GROK_4_3_MEDIUM};
// The members of CODING_MORE with the Gemini line before the xAI line.
constexpr CandidateList kListC = {L::GPT_6_1_SOL_MEDIUM,      L::OR_GPT_6_1_SOL_MEDIUM,
                                  L::OR_CLAUDE_SONNET_5_5,    L::CLAUDE_SONNET_5_5,
                                  L::GEMINI_3_8_FLASH_MEDIUM, L::OR_GEMINI_3_8_FLASH_MEDIUM,
                                  L::GROK_4_6_MEDIUM,         L::OR_GROK_4_6_MEDIUM};
// Equals kListB except for the GPT pair, which is raised from medium to high. It is the DEFAULT
// list of SOLUTION_PLAN.
constexpr CandidateList kListD = {L::GPT_6_LUNA_HIGH,
                                  L::OR_GPT_6_LUNA_HIGH,
                                  L::OR_CLAUDE_HAIKU_5_5,
                                  L::CLAUDE_HAIKU_5_5,
                                  L::GEMINI_3_5_FLASH_LITE_MEDIUM,
                                  L::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
                                  L::GROK_4_3_MEDIUM,
                                  L::OR_GROK_4_3_MEDIUM};
// Equals kListA with the GPT pair raised from low to medium; the fallbacks are the same. Used by
// DISCOVER_TESTS.
constexpr CandidateList kListE = {L::GPT_6_LUNA_MEDIUM,     L::OR_GPT_6_LUNA_MEDIUM,
                                  L::OR_CLAUDE_HAIKU_5_5,   L::CLAUDE_HAIKU_5_5,
                                  L::GEMINI_3_1_FLASH_LITE, L::OR_GEMINI_3_1_FLASH_LITE,
                                  L::GROK_4_3_LOW,          L::OR_GROK_4_3_LOW};
// Equals kListB with the Grok pair lowered from medium to low. It is the DEFAULT list for chat.
constexpr CandidateList kListF = {L::GPT_6_LUNA_MEDIUM,
                                  L::OR_GPT_6_LUNA_MEDIUM,
                                  L::OR_CLAUDE_HAIKU_5_5,
                                  L::CLAUDE_HAIKU_5_5,
                                  L::GEMINI_3_5_FLASH_LITE_MEDIUM,
                                  L::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
                                  L::GROK_4_3_LOW,
                                  L::OR_GROK_4_3_LOW};
// The FAST list for chat. Only the GPT and Gemini pairs switch to fast members; the Claude and
// Grok pairs are those of kListF. CODING_FAST differs by using the medium fast members in place of
// the low ones.
constexpr CandidateList kListG = {L::GPT_6_LUNA_LOW_FAST,
                                  L::OR_GPT_6_LUNA_LOW_FAST,
                                  L::OR_CLAUDE_HAIKU_5_5,
                                  L::CLAUDE_HAIKU_5_5,
                                  L::GEMINI_3_5_FLASH_LITE_LOW_FAST,
                                  L::OR_GEMINI_3_5_FLASH_LITE_LOW_FAST,
                                  L::GROK_4_3_LOW,
                                  L::OR_GROK_4_3_LOW};
// Equals kListC with the GPT pair lowered from medium to low, for chat at MORE.
constexpr CandidateList kListH = {L::GPT_6_1_SOL_LOW,         L::OR_GPT_6_1_SOL_LOW,
                                  L::OR_CLAUDE_SONNET_5_5,    L::CLAUDE_SONNET_5_5,
                                  L::GEMINI_3_8_FLASH_MEDIUM, L::OR_GEMINI_3_8_FLASH_MEDIUM,
                                  L::GROK_4_6_MEDIUM,         L::OR_GROK_4_6_MEDIUM};
// Chat at MAX: the Gemini twin before its direct member, and Grok 4.6 rather than 4.7.
constexpr CandidateList kListI = {
    L::GPT_6_1_SOL_XHIGH, L::OR_GPT_6_1_SOL_XHIGH,     L::OR_CLAUDE_OPUS_5_5,
    L::CLAUDE_OPUS_5_5,   L::OR_GEMINI_3_8_FLASH_HIGH, L::GEMINI_3_8_FLASH_HIGH,
    L::GROK_4_6_HIGH,     L::OR_GROK_4_6_HIGH};

// The stages that write code route every level to its coding list.
const std::vector<std::pair<ThinkingLevel, CandidateList>> kCodingLevels = {
    {TL::DEFAULT, CODING_DEFAULT}, {TL::MORE, CODING_MORE}, {TL::FAST, CODING_FAST}, {TL::MAX, CODING_MAX}};

}  // namespace

// Must stay below kCodingLevels: both are built at program start in the order they are written,
// and four rows copy that vector. A list may serve several rows, so changing kListC affects
// EPIC_GOALS, SUBTASK_PLAN and SOLUTION_PLAN at MORE. Many rows hold only DEFAULT, and a lookup of
// SUMMARIES at MAX finds nothing.
const std::vector<PurposeEntry> PURPOSE_THINKING_MODEL_TABLE = {
    {P::MCP_SEARCH, {{TL::DEFAULT, kListA}}},
    {P::SUMMARIES, {{TL::DEFAULT, kListA}}},
    {P::EVALUATE_SUMMARY_UPDATE, {{TL::DEFAULT, kListA}}},
    {P::FILE_PICKER, {{TL::DEFAULT, kListA}}},
    {P::GOAL_QUESTIONS, {{TL::DEFAULT, kListB}}},
    {P::GOAL_REPHRASE, {{TL::DEFAULT, kListA}}},
    {P::EPIC_GOALS, {{TL::DEFAULT, kListC}, {TL::MAX, CODING_MAX}}},
    {P::SOLUTION_PLAN,
     {{TL::DEFAULT, kListD}, {TL::FAST, CODING_FAST}, {TL::MORE, kListC}, {TL::MAX, CODING_MAX}}},
    {P::SUBTASK_PLAN, {{TL::DEFAULT, kListC}, {TL::MAX, CODING_MAX}}},
    {P::CODE_WRITER, kCodingLevels},
    {P::FAILING_TESTS, {{TL::DEFAULT, kListA}}},
    {P::DISCOVER_TESTS, {{TL::DEFAULT, kListE}}},
    {P::TEST_REPAIR, kCodingLevels},
    {P::PROJECT_BUILD, kCodingLevels},
    {P::LINT_PASS, kCodingLevels},
    {P::ONE_LINE_GOAL, {{TL::DEFAULT, kListA}}},
    {P::CHAT, {{TL::DEFAULT, kListF}, {TL::FAST, kListG}, {TL::MORE, kListH}, {TL::MAX, kListI}}},
};

// The eight models here are the members of CODING_MORE. The OPENROUTER row has no model of its
// own, so a reader must check the optional and then search by_direct_family: a Claude line, for
// example, goes by ANTHROPIC to OR_CLAUDE_SONNET_5_5. QWEN is missing from that inner map too.
const std::vector<BoostEntry> THINKING_BOOST_MODEL_TABLE = {
    {LlmFamily::OPENAI, L::GPT_6_1_SOL_MEDIUM, {}},
    {LlmFamily::ANTHROPIC, L::CLAUDE_SONNET_5_5, {}},
    {LlmFamily::GEMINI, L::GEMINI_3_8_FLASH_MEDIUM, {}},
    {LlmFamily::XAI, L::GROK_4_6_MEDIUM, {}},
    {LlmFamily::OPENROUTER,
     std::nullopt,
     {{LlmFamily::OPENAI, L::OR_GPT_6_1_SOL_MEDIUM},
      {LlmFamily::ANTHROPIC, L::OR_CLAUDE_SONNET_5_5},
      {LlmFamily::GEMINI, L::OR_GEMINI_3_8_FLASH_MEDIUM},
      {LlmFamily::XAI, L::OR_GROK_4_6_MEDIUM}}},
};

const CandidateList* PurposeEntry::find(ThinkingLevel level) const {
  // The binding must be a reference: the returned address then points into this entry, where a
  // copy would be gone after the loop. If a level were entered twice, the first would win.
  for (const auto& [l, list] : levels)
    if (l == level) return &list;
  // There is no fallback to DEFAULT here; the caller has to handle a level that the purpose lacks.
  return nullptr;
}

// Returns a reference, not a pointer, so callers need no null check; a missing row raises
// std::logic_error instead.
const PurposeEntry& purpose_entry(LlmPurpose purpose) {
  for (const auto& entry : PURPOSE_THINKING_MODEL_TABLE)
    if (entry.purpose == purpose) return entry;
  // Every purpose has a row; reaching this means the table and the enumeration drifted apart.
  throw std::logic_error("no routing entry for purpose " + std::string(enum_name(purpose)));
}

const BoostEntry* boost_entry(LlmFamily family) {
  for (const auto& entry : THINKING_BOOST_MODEL_TABLE)
    if (entry.family == family) return &entry;
  // Reached for QWEN, so the result must be tested before use.
  return nullptr;
}

}  // namespace zembra::ai
