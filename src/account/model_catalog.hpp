#pragma once

// The catalog of every model configuration the system can call. A member names one model of an
// outside provider together with its request parameters; the member name is the handle passed
// between the routing tables, the model-call entry and the provider callers, and the member's
// value is its LlmModelTable record.
//
//   LlmModel::GPT_6_LUNA_LOW            a member named in code
//   LlmModel::members()                 all 55 members in catalog order
//   LlmModel::from_name("GROK_4_3_LOW") lookup by member name (nullopt when unknown)
//   LlmModel::from_id("grok-4.3")       first member with that model id (throws when unknown)

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/enums.hpp"

namespace zembra {

#define ZEMBRA_LLM_MODELS(X)              \
  X(GPT_6_1_SOL_XHIGH)                    \
  X(OR_GPT_6_1_SOL_XHIGH)                 \
  X(GPT_6_1_SOL_MEDIUM)                   \
  X(OR_GPT_6_1_SOL_MEDIUM)                \
  X(GPT_6_1_SOL_LOW)                      \
  X(OR_GPT_6_1_SOL_LOW)                   \
  X(GPT_6_LUNA_MAX)                       \
  X(OR_GPT_6_LUNA_MAX)                    \
  X(GPT_6_LUNA_HIGH)                      \
  X(OR_GPT_6_LUNA_HIGH)                   \
  X(GPT_6_LUNA_MEDIUM_FAST)               \
  X(OR_GPT_6_LUNA_MEDIUM_FAST)            \
  X(GPT_6_LUNA_MEDIUM)                    \
  X(OR_GPT_6_LUNA_MEDIUM)                 \
  X(GPT_6_LUNA_LOW_FAST)                  \
  X(OR_GPT_6_LUNA_LOW_FAST)               \
  X(GPT_6_LUNA_LOW)                       \
  X(OR_GPT_6_LUNA_LOW)                    \
  X(GEMINI_3_8_FLASH_HIGH)                \
  X(OR_GEMINI_3_8_FLASH_HIGH)             \
  X(GEMINI_3_8_FLASH_MEDIUM)              \
  X(OR_GEMINI_3_8_FLASH_MEDIUM)           \
  X(GEMINI_3_7_FLASH_HIGH)                \
  X(OR_GEMINI_3_7_FLASH_HIGH)             \
  X(GEMINI_3_7_FLASH_MEDIUM)              \
  X(OR_GEMINI_3_7_FLASH_MEDIUM)           \
  X(GEMINI_3_5_FLASH_LITE_HIGH)           \
  X(OR_GEMINI_3_5_FLASH_LITE_HIGH)        \
  X(GEMINI_3_5_FLASH_LITE_MEDIUM)         \
  X(OR_GEMINI_3_5_FLASH_LITE_MEDIUM)      \
  X(GEMINI_3_5_FLASH_LITE_MEDIUM_FAST)    \
  X(OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST) \
  X(GEMINI_3_5_FLASH_LITE_LOW_FAST)       \
  X(OR_GEMINI_3_5_FLASH_LITE_LOW_FAST)    \
  X(GEMINI_3_1_FLASH_LITE)                \
  X(OR_GEMINI_3_1_FLASH_LITE)             \
  X(CLAUDE_OPUS_5_5)                      \
  X(OR_CLAUDE_OPUS_5_5)                   \
  X(CLAUDE_SONNET_5_5)                    \
  X(OR_CLAUDE_SONNET_5_5)                 \
  X(CLAUDE_HAIKU_5_5)                     \
  X(OR_CLAUDE_HAIKU_5_5)                  \
  X(GROK_4_7_HIGH)                        \
  X(OR_GROK_4_7_HIGH)                     \
  X(GROK_4_6_HIGH)                        \
  X(OR_GROK_4_6_HIGH)                     \
  X(GROK_4_6_MEDIUM)                      \
  X(OR_GROK_4_6_MEDIUM)                   \
  X(GROK_4_3_HIGH)                        \
  X(OR_GROK_4_3_HIGH)                     \
  X(GROK_4_3_MEDIUM)                      \
  X(OR_GROK_4_3_MEDIUM)                   \
  X(GROK_4_3_LOW)                         \
  X(OR_GROK_4_3_LOW)                      \
  X(OR_MIMO_2_6_PRO)

class LlmModel {
 public:
  enum class Member : std::uint8_t {
#define ZEMBRA_X(name) name,
    ZEMBRA_LLM_MODELS(ZEMBRA_X)
#undef ZEMBRA_X
  };
  static constexpr std::size_t kCount = 55;

  constexpr LlmModel(Member member) : member_(member) {}

#define ZEMBRA_X(name) static const LlmModel name;
  ZEMBRA_LLM_MODELS(ZEMBRA_X)
#undef ZEMBRA_X

  // Every member, in catalog order.
  static std::span<const LlmModel> members();
  // The member of that name, exactly and with case; nullopt when no member has it.
  static std::optional<LlmModel> from_name(std::string_view name);
  // The first member in catalog order whose id equals `model_id` exactly; throws
  // std::invalid_argument "Unknown LLM model: <model_id>" when none does.
  static LlmModel from_id(std::string_view model_id);

  std::string_view name() const;
  const LlmModelTable& value() const;
  std::size_t index() const {
    return static_cast<std::size_t>(member_);
  }
  Member member() const {
    return member_;
  }

  // Read-only accessors: the field of the same name of the member's record.
  const std::string& id() const {
    return value().id;
  }
  LlmFamily family() const {
    return value().family;
  }
  bool reasoning() const {
    return value().reasoning;
  }
  std::optional<double> temperature() const {
    return value().temperature;
  }
  const std::optional<std::string>& replica_of() const {
    return value().replica_of;
  }
  std::optional<OpenAIReasoningEffort> openai_reasoning_effort() const {
    return value().openai_reasoning_effort;
  }
  std::optional<OpenAIVerbosity> openai_verbosity() const {
    return value().openai_verbosity;
  }
  std::optional<OpenAIServiceTier> openai_service_tier() const {
    return value().openai_service_tier;
  }
  std::optional<GeminiThinkingBudget> gemini_thinking_budget() const {
    return value().gemini_thinking_budget;
  }
  std::optional<GeminiThinkingLevel> gemini_thinking_level() const {
    return value().gemini_thinking_level;
  }
  std::optional<GeminiServiceTier> gemini_service_tier() const {
    return value().gemini_service_tier;
  }
  const std::optional<std::string>& openrouter_provider() const {
    return value().openrouter_provider;
  }

  friend constexpr bool operator==(LlmModel a, LlmModel b) {
    return a.member_ == b.member_;
  }
  friend constexpr auto operator<=>(LlmModel a, LlmModel b) {
    return a.member_ <=> b.member_;
  }

 private:
  Member member_;
};

#define ZEMBRA_X(name) inline constexpr LlmModel LlmModel::name{LlmModel::Member::name};
ZEMBRA_LLM_MODELS(ZEMBRA_X)
#undef ZEMBRA_X

}  // namespace zembra

template <>
struct std::hash<zembra::LlmModel> {
  std::size_t operator()(zembra::LlmModel m) const noexcept { return m.index(); }
};
