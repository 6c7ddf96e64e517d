#pragma once

// The closed vocabularies that cross module borders, and the catalogued-model record.
//
// Every enumeration has a member table (declaration order = iteration order) reachable through
// the generic helpers at the bottom:
//   enum_name(e)            member name, e.g. "COMMAND", "READ_ONLY"
//   enum_value(e)           wire value: text for text-valued/text-like enums, e.g. "read_only"
//   enum_number(e)          integer value for numbered and integer-valued enums (1-based / as declared)
//   enum_from_name<E>(s)    member by name (exact)
//   enum_from_value<E>(s)   member by text value (exact)
//   enum_members<E>()       all members in order

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zembra {

template <typename E>
struct EnumMember {
  E member;
  std::string_view name;
  std::string_view value;  // text value; for numbered/integer enums the decimal text of `number`
  int number;              // numbered/integer value; 0 for text-valued enums
};

template <typename E>
struct EnumTraits;  // specialised below: static constexpr std::array<EnumMember<E>, N> members

#define ZEMBRA_ENUM_TRAITS(E, N, ...)                                                  \
  template <>                                                                          \
  struct EnumTraits<E> {                                                               \
    static constexpr std::array<EnumMember<E>, N> members{{__VA_ARGS__}};              \
  }

// Numbered (1..6): what the input editor does with the next submission.
enum class InputMode { COMMAND = 1, PICKER, WAITING_FOR_TEXT, WAITING_FOR_GOAL, MULTI_LINE, CHAT };
ZEMBRA_ENUM_TRAITS(InputMode, 6,
                   {InputMode::COMMAND, "COMMAND", "1", 1}, {InputMode::PICKER, "PICKER", "2", 2},
                   {InputMode::WAITING_FOR_TEXT, "WAITING_FOR_TEXT", "3", 3},
                   {InputMode::WAITING_FOR_GOAL, "WAITING_FOR_GOAL", "4", 4},
                   {InputMode::MULTI_LINE, "MULTI_LINE", "5", 5}, {InputMode::CHAT, "CHAT", "6", 6});

// Numbered (1..4).
enum class ThinkingLevel { DEFAULT = 1, MORE, FAST, MAX };
ZEMBRA_ENUM_TRAITS(ThinkingLevel, 4, {ThinkingLevel::DEFAULT, "DEFAULT", "1", 1},
                   {ThinkingLevel::MORE, "MORE", "2", 2}, {ThinkingLevel::FAST, "FAST", "3", 3},
                   {ThinkingLevel::MAX, "MAX", "4", 4});

// Numbered (1..17): the kind of a model call.
enum class LlmPurpose {
  SUMMARIES = 1,
  FILE_PICKER,
  GOAL_QUESTIONS,
  EPIC_GOALS,
  SOLUTION_PLAN,
  SUBTASK_PLAN,
  GOAL_REPHRASE,
  ONE_LINE_GOAL,
  CODE_WRITER,
  LINT_PASS,
  FAILING_TESTS,
  DISCOVER_TESTS,
  TEST_REPAIR,
  PROJECT_BUILD,
  CHAT,
  EVALUATE_SUMMARY_UPDATE,
  MCP_SEARCH,
};
ZEMBRA_ENUM_TRAITS(LlmPurpose, 17, {LlmPurpose::SUMMARIES, "SUMMARIES", "1", 1},
                   {LlmPurpose::FILE_PICKER, "FILE_PICKER", "2", 2},
                   {LlmPurpose::GOAL_QUESTIONS, "GOAL_QUESTIONS", "3", 3},
                   {LlmPurpose::EPIC_GOALS, "EPIC_GOALS", "4", 4},
                   {LlmPurpose::SOLUTION_PLAN, "SOLUTION_PLAN", "5", 5},
                   {LlmPurpose::SUBTASK_PLAN, "SUBTASK_PLAN", "6", 6},
                   {LlmPurpose::GOAL_REPHRASE, "GOAL_REPHRASE", "7", 7},
                   {LlmPurpose::ONE_LINE_GOAL, "ONE_LINE_GOAL", "8", 8},
                   {LlmPurpose::CODE_WRITER, "CODE_WRITER", "9", 9},
                   {LlmPurpose::LINT_PASS, "LINT_PASS", "10", 10},
                   {LlmPurpose::FAILING_TESTS, "FAILING_TESTS", "11", 11},
                   {LlmPurpose::DISCOVER_TESTS, "DISCOVER_TESTS", "12", 12},
                   {LlmPurpose::TEST_REPAIR, "TEST_REPAIR", "13", 13},
                   {LlmPurpose::PROJECT_BUILD, "PROJECT_BUILD", "14", 14},
                   {LlmPurpose::CHAT, "CHAT", "15", 15},
                   {LlmPurpose::EVALUATE_SUMMARY_UPDATE, "EVALUATE_SUMMARY_UPDATE", "16", 16},
                   {LlmPurpose::MCP_SEARCH, "MCP_SEARCH", "17", 17});

// Text-valued: travels to the backend as its upper-case name.
enum class LlmFamily { OPENAI, ANTHROPIC, XAI, GEMINI, QWEN, OPENROUTER };
ZEMBRA_ENUM_TRAITS(LlmFamily, 6, {LlmFamily::OPENAI, "OPENAI", "OPENAI", 0},
                   {LlmFamily::ANTHROPIC, "ANTHROPIC", "ANTHROPIC", 0}, {LlmFamily::XAI, "XAI", "XAI", 0},
                   {LlmFamily::GEMINI, "GEMINI", "GEMINI", 0}, {LlmFamily::QWEN, "QWEN", "QWEN", 0},
                   {LlmFamily::OPENROUTER, "OPENROUTER", "OPENROUTER", 0});

// Text-like: a member stands for its text (compare with enum_value(e) == "read_only").
enum class MCPAccessPolicy { READ_ONLY, MUTATING_WITH_AUTHORIZATION };
ZEMBRA_ENUM_TRAITS(MCPAccessPolicy, 2, {MCPAccessPolicy::READ_ONLY, "READ_ONLY", "read_only", 0},
                   {MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION, "MUTATING_WITH_AUTHORIZATION",
                    "mutating_with_authorization", 0});

// Text-like: the result of one run over the goals of a goal file or an epic.
enum class EpicIterationStatus { SUCCESS, STOPPED, FAILED, CANCELLED };
ZEMBRA_ENUM_TRAITS(EpicIterationStatus, 4, {EpicIterationStatus::SUCCESS, "SUCCESS", "success", 0},
                   {EpicIterationStatus::STOPPED, "STOPPED", "stopped", 0},
                   {EpicIterationStatus::FAILED, "FAILED", "failed", 0},
                   {EpicIterationStatus::CANCELLED, "CANCELLED", "cancelled", 0});

// Text-valued: backend cloud function names (prefixed with API_VERSION by the backend client).
enum class FirebaseFunction {
  GET_PAYMENT_DETAILS,
  STRIPE_WEBHOOK,
  TAKE_PAYMENT,
  ANALYTICS,
  OPENAI_RELAY,
  GEMINI_RELAY,
  GENERIC_RELAY,
};
ZEMBRA_ENUM_TRAITS(FirebaseFunction, 7,
                   {FirebaseFunction::GET_PAYMENT_DETAILS, "GET_PAYMENT_DETAILS", "get_payment_details", 0},
                   {FirebaseFunction::STRIPE_WEBHOOK, "STRIPE_WEBHOOK", "stripe_webhook", 0},
                   {FirebaseFunction::TAKE_PAYMENT, "TAKE_PAYMENT", "take_payment", 0},
                   {FirebaseFunction::ANALYTICS, "ANALYTICS", "analytics", 0},
                   {FirebaseFunction::OPENAI_RELAY, "OPENAI_RELAY", "openai_relay", 0},
                   {FirebaseFunction::GEMINI_RELAY, "GEMINI_RELAY", "gemini_relay", 0},
                   {FirebaseFunction::GENERIC_RELAY, "GENERIC_RELAY", "generic_relay", 0});

// Provider request settings of catalogued models.
enum class OpenAIReasoningEffort { NONE, MINIMAL, LOW, MEDIUM, HIGH, XHIGH, MAX };
ZEMBRA_ENUM_TRAITS(OpenAIReasoningEffort, 7, {OpenAIReasoningEffort::NONE, "NONE", "none", 0},
                   {OpenAIReasoningEffort::MINIMAL, "MINIMAL", "minimal", 0},
                   {OpenAIReasoningEffort::LOW, "LOW", "low", 0},
                   {OpenAIReasoningEffort::MEDIUM, "MEDIUM", "medium", 0},
                   {OpenAIReasoningEffort::HIGH, "HIGH", "high", 0},
                   {OpenAIReasoningEffort::XHIGH, "XHIGH", "xhigh", 0},
                   {OpenAIReasoningEffort::MAX, "MAX", "max", 0});

enum class OpenAIVerbosity { LOW, MEDIUM, HIGH };
ZEMBRA_ENUM_TRAITS(OpenAIVerbosity, 3, {OpenAIVerbosity::LOW, "LOW", "low", 0},
                   {OpenAIVerbosity::MEDIUM, "MEDIUM", "medium", 0}, {OpenAIVerbosity::HIGH, "HIGH", "high", 0});

enum class OpenAIServiceTier { AUTO, DEFAULT, FLEX, SCALE, PRIORITY, FAST, ULTRAFAST };
ZEMBRA_ENUM_TRAITS(OpenAIServiceTier, 7, {OpenAIServiceTier::AUTO, "AUTO", "auto", 0},
                   {OpenAIServiceTier::DEFAULT, "DEFAULT", "default", 0},
                   {OpenAIServiceTier::FLEX, "FLEX", "flex", 0}, {OpenAIServiceTier::SCALE, "SCALE", "scale", 0},
                   {OpenAIServiceTier::PRIORITY, "PRIORITY", "priority", 0},
                   {OpenAIServiceTier::FAST, "FAST", "fast", 0},
                   {OpenAIServiceTier::ULTRAFAST, "ULTRAFAST", "ultrafast", 0});

// Integer-valued.
enum class GeminiThinkingBudget { DISABLED = 0, AUTOMATIC = -1 };
ZEMBRA_ENUM_TRAITS(GeminiThinkingBudget, 2, {GeminiThinkingBudget::DISABLED, "DISABLED", "0", 0},
                   {GeminiThinkingBudget::AUTOMATIC, "AUTOMATIC", "-1", -1});

enum class GeminiThinkingLevel { MINIMAL, LOW, MEDIUM, HIGH };
ZEMBRA_ENUM_TRAITS(GeminiThinkingLevel, 4, {GeminiThinkingLevel::MINIMAL, "MINIMAL", "minimal", 0},
                   {GeminiThinkingLevel::LOW, "LOW", "low", 0},
                   {GeminiThinkingLevel::MEDIUM, "MEDIUM", "medium", 0},
                   {GeminiThinkingLevel::HIGH, "HIGH", "high", 0});

enum class GeminiServiceTier { PRIORITY, STANDARD, FLEX, BATCH };
ZEMBRA_ENUM_TRAITS(GeminiServiceTier, 4, {GeminiServiceTier::PRIORITY, "PRIORITY", "priority", 0},
                   {GeminiServiceTier::STANDARD, "STANDARD", "standard", 0},
                   {GeminiServiceTier::FLEX, "FLEX", "flex", 0}, {GeminiServiceTier::BATCH, "BATCH", "batch", 0});

#undef ZEMBRA_ENUM_TRAITS

template <typename E>
constexpr const auto& enum_members() {
  return EnumTraits<E>::members;
}

template <typename E>
constexpr const EnumMember<E>& enum_entry(E e) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.member == e) return m;
  return EnumTraits<E>::members[0];  // unreachable for valid members
}

template <typename E>
constexpr std::string_view enum_name(E e) {
  return enum_entry(e).name;
}
template <typename E>
constexpr std::string_view enum_value(E e) {
  return enum_entry(e).value;
}
template <typename E>
constexpr int enum_number(E e) {
  return enum_entry(e).number;
}

template <typename E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.name == name) return m.member;
  return std::nullopt;
}
template <typename E>
constexpr std::optional<E> enum_from_value(std::string_view value) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.value == value) return m.member;
  return std::nullopt;
}

// The immutable record of one catalogued model: keep instances const. Equal when all fields are
// equal; std::hash is consistent with equality.
struct LlmModelTable {
  std::string id;
  LlmFamily family;
  bool reasoning = true;
  std::optional<double> temperature;
  std::optional<std::string> replica_of;
  std::optional<OpenAIReasoningEffort> openai_reasoning_effort;
  std::optional<OpenAIVerbosity> openai_verbosity;
  std::optional<OpenAIServiceTier> openai_service_tier;
  std::optional<GeminiThinkingBudget> gemini_thinking_budget;
  std::optional<GeminiThinkingLevel> gemini_thinking_level;
  std::optional<GeminiServiceTier> gemini_service_tier;
  std::optional<std::string> openrouter_provider;
  std::optional<std::int64_t> context_size;

  bool operator==(const LlmModelTable&) const = default;
};

}  // namespace zembra

template <>
struct std::hash<zembra::LlmModelTable> {
  std::size_t operator()(const zembra::LlmModelTable& t) const noexcept;
};
