#pragma once

// The model helper services: candidate lists for a purpose, the thinking-boost model, token
// counts for prompts, relay inputs and files, the relay time-out for an input size, the session
// usage booking and the prompt sanitisers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/model_catalog.hpp"
#include "foundation/enums.hpp"
#include "platform/text/tokenizer.hpp"

namespace zembra::ai {

// The ordered candidates for a purpose. Without a level, or for a level the purpose has no entry
// for, the purpose's DEFAULT list is used. A family keeps the members of that family plus the
// OpenRouter twins of its models, in list order (OPENROUTER keeps the twins only); when that
// leaves nothing the whole list is returned, so a goal never runs without candidates.
std::vector<LlmModel> get_model_catalog(LlmPurpose purpose,
                                        std::optional<ThinkingLevel> thinking = std::nullopt,
                                        std::optional<LlmFamily> llm_family = std::nullopt);

// The stronger model of the same family used while the goal's thinking boost is on. An
// OpenRouter twin boosts to the twin of its direct family's boost model. A model that already
// serves a MAX-level list, or whose family has no boost entry, stays as it is.
LlmModel get_boost_model(LlmModel model);

// The byte-pair encoding for a model name. Every model is counted with o200k_base, the encoding
// of "gpt-4o-mini" (the only rank table shipped). Loaded once; throws tokenizer::TokenizerError
// when the rank table is missing.
std::shared_ptr<const tokenizer::Encoding> get_encoding_for_model(
    std::string_view model = "gpt-4o-mini");

// The number of tokens of `text` for the model's tokenizer (none: the default tokenizer).
std::int64_t count_tokens(std::string_view text,
                          std::optional<std::string_view> model_id = "gpt-4o-mini");

// The token count of a file's text (line ends read as "\n"). Throws
// std::filesystem::filesystem_error with no_such_file_or_directory when the file does not exist,
// and with file_too_large, without reading it, when it holds more than `max_bytes`.
std::int64_t count_file_tokens(const std::filesystem::path& path, std::size_t max_bytes = std::size_t{16} << 20);

// The token count of a relay request's input: a list of chat messages or Gemini contents, or one
// text. Counts every text inside plus a small per-item overhead; an estimate for the time-out.
std::int64_t count_input_tokens(const nlohmann::ordered_json& items,
                                std::string_view model = "gpt-4o");

// Per-item counts of an append-only input list (a tool loop's conversation), so that each request
// counts only the items added since the previous one and a long loop's client work stays flat.
// One cache belongs to one conversation; a list shorter than the cached prefix starts it afresh.
class InputTokenCache {
 public:
  std::int64_t count(const nlohmann::ordered_json& items, std::string_view model);

 private:
  std::string model_;
  std::vector<std::int64_t> counts_;
  std::int64_t total_ = 0;
};

// count_input_tokens through `cache` when one is given.
std::int64_t count_input_tokens(const nlohmann::ordered_json& items, std::string_view model,
                                InputTokenCache* cache);

// Relay time-out in seconds for an input of `count` tokens.
double get_timeout_for_tokens(std::int64_t count);

// Adds a relay reply's billing ("input_tokens", "output_tokens", "cost") to the session's usage;
// null (no billing) does nothing. Must run on the loop thread.
void update_usage_if_available(const nlohmann::ordered_json& billing);

// Prompt text made safe to send: NUL characters removed, invalid UTF-8 replaced by U+FFFD.
std::string sanitise_text_for_openai(std::string_view text,
                                     std::optional<std::string_view> model_id = std::nullopt);
std::string sanitise_text_for_gemini(std::string_view text);

}  // namespace zembra::ai
