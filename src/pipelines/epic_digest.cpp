/*
 * Condenses an epic through one model call and returns the trimmed summary. The length in the
 * prompt is only a request to the model; the returned text is not measured against it.
 */
#include "pipelines/epic_digest.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "foundation/env.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::epic_digest {

namespace detail {

std::string build_prompt(std::string_view epic_text) {
  std::string prompt = "Summarize the epic below in about ";
  prompt += std::to_string(env::MAX_EPIC_LENGTH);
  prompt += " characters\nor less if feasible. Preserve its overall intent and the constraints.\n\n# Epic\n```\n";
  prompt += epic_text;
  prompt += "\n```\n";
  return prompt;
}

}  // namespace detail

rt::awaitable<std::string> epic_digest(std::string epic_text) {
  const std::string prompt = detail::build_prompt(epic_text);
  const auto candidates = ai::get_model_catalog(LlmPurpose::SUMMARIES);
  const nlohmann::ordered_json replies = co_await ai::model_call(candidates, prompt);
  if (!replies.empty() && replies[0].is_string()) {
    std::string trimmed = pytext::py_strip(replies[0].get<std::string>());
    // A reply of nothing but whitespace is treated like a missing or non-text one and throws, so
    // callers do not receive an empty summary.
    if (!trimmed.empty()) co_return trimmed;
  }
  throw std::invalid_argument("The epic summarizer returned an empty or invalid summary.");
}

}  // namespace zembra::epic_digest
