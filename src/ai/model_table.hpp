#pragma once

// The model routing decisions as plain data: for each purpose and thinking level the ordered
// candidate models one request tries in turn, and for each family the stronger model that takes a
// request's place while the goal's thinking boost is on. Read through ai/llm.hpp.

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "account/model_catalog.hpp"
#include "foundation/enums.hpp"

namespace zembra::ai {

// Eight members: one model line from each direct family, each as the direct member and its
// OpenRouter twin. Position = order of trial.
using CandidateList = std::array<LlmModel, 8>;

inline constexpr CandidateList DEFAULT_MODELS = {LlmModel::GPT_6_LUNA_HIGH,
                                                 LlmModel::OR_GPT_6_LUNA_HIGH,
                                                 LlmModel::OR_CLAUDE_HAIKU_5_5,
                                                 LlmModel::CLAUDE_HAIKU_5_5,
                                                 LlmModel::GEMINI_3_5_FLASH_LITE_HIGH,
                                                 LlmModel::OR_GEMINI_3_5_FLASH_LITE_HIGH,
                                                 LlmModel::GROK_4_3_HIGH,
                                                 LlmModel::OR_GROK_4_3_HIGH};

inline constexpr CandidateList CODING_DEFAULT = {LlmModel::GPT_6_LUNA_HIGH,
                                                 LlmModel::OR_GPT_6_LUNA_HIGH,
                                                 LlmModel::OR_CLAUDE_HAIKU_5_5,
                                                 LlmModel::CLAUDE_HAIKU_5_5,
                                                 LlmModel::GEMINI_3_5_FLASH_LITE_HIGH,
                                                 LlmModel::OR_GEMINI_3_5_FLASH_LITE_HIGH,
                                                 LlmModel::GROK_4_3_HIGH,
                                                 LlmModel::OR_GROK_4_3_HIGH};

inline constexpr CandidateList CODING_FAST = {LlmModel::GPT_6_LUNA_MEDIUM_FAST,
                                              LlmModel::OR_GPT_6_LUNA_MEDIUM_FAST,
                                              LlmModel::OR_CLAUDE_HAIKU_5_5,
                                              LlmModel::CLAUDE_HAIKU_5_5,
                                              LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
                                              LlmModel::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
                                              LlmModel::GROK_4_3_LOW,
                                              LlmModel::OR_GROK_4_3_LOW};

inline constexpr CandidateList CODING_MORE = {
    LlmModel::GPT_6_1_SOL_MEDIUM,      LlmModel::OR_GPT_6_1_SOL_MEDIUM,
    LlmModel::OR_CLAUDE_SONNET_5_5,    LlmModel::CLAUDE_SONNET_5_5,
    LlmModel::GROK_4_6_MEDIUM,         LlmModel::OR_GROK_4_6_MEDIUM,
    LlmModel::GEMINI_3_8_FLASH_MEDIUM, LlmModel::OR_GEMINI_3_8_FLASH_MEDIUM};

inline constexpr CandidateList CODING_MAX = {
    LlmModel::GPT_6_1_SOL_XHIGH,     LlmModel::OR_GPT_6_1_SOL_XHIGH,
    LlmModel::OR_CLAUDE_OPUS_5_5,    LlmModel::CLAUDE_OPUS_5_5,
    LlmModel::GROK_4_7_HIGH,         LlmModel::OR_GROK_4_7_HIGH,
    LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::OR_GEMINI_3_8_FLASH_HIGH};

// One purpose's levels, in the order the table enters them.
struct PurposeEntry {
  LlmPurpose purpose;
  std::vector<std::pair<ThinkingLevel, CandidateList>> levels;

  // The list for `level`, or nullptr when the purpose has no entry for it.
  const CandidateList* find(ThinkingLevel level) const;
};

// All 17 purposes, in the order the table holds them (37 lists in all).
extern const std::vector<PurposeEntry> PURPOSE_THINKING_MODEL_TABLE;

// The purpose's row; every purpose has one.
const PurposeEntry& purpose_entry(LlmPurpose purpose);

// A family's boost model; the OPENROUTER entry holds instead a map from the family of a direct
// model line to the OpenRouter twin of that family's boost model.
struct BoostEntry {
  LlmFamily family;
  std::optional<LlmModel> model;
  std::vector<std::pair<LlmFamily, LlmModel>> by_direct_family;
};

// OPENAI, ANTHROPIC, GEMINI, XAI, OPENROUTER; QWEN has no entry.
extern const std::vector<BoostEntry> THINKING_BOOST_MODEL_TABLE;

// The family's entry, or nullptr.
const BoostEntry* boost_entry(LlmFamily family);

}  // namespace zembra::ai
