#pragma once

// The relay client for chat-completions-shaped requests of any model family ("generic_relay").
// Conventions and failures as the OpenAI relay (openai_relay.hpp), with "generic" / "Generic" in
// the texts and the family's name in the body and the statistics event.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

rt::awaitable<nlohmann::ordered_json> generic_relay(LlmFamily llm_family, nlohmann::ordered_json call_params,
                                                    std::optional<double> proxy_timeout = std::nullopt,
                                                    std::optional<std::string> llm_model_name = std::nullopt,
                                                    InputTokenCache* token_cache = nullptr);

}  // namespace zembra::ai
