#pragma once

// The relay client for Gemini-shaped requests ("gemini_relay"). The request map
// {"model", "contents", "config", ...} is sent as the body itself (a converted copy, with
// "llm_model_name" added last); the reply's payload loses its "sdk_http_response" and
// "zembra_billing" entries, and the rest is the provider's response record. Conventions and
// failures as the other relays (openai_relay.hpp), with "Gemini" in the texts.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

// (the response record, the billing map as taken out of the payload, or null when the payload had
// none; an empty map stays an empty map). Field names of the record are snake_case, whichever
// form the backend wrote them in. `token_cache`, when given, belongs to the caller's
// conversation (its "contents" list only grows).
rt::awaitable<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> gemini_relay(
    nlohmann::ordered_json params, std::optional<double> proxy_timeout = std::nullopt,
    std::optional<std::string> llm_model_name = std::nullopt, InputTokenCache* token_cache = nullptr);

// The request as the body's plain JSON: a deep copy. Throws std::invalid_argument "Input must be a
// dictionary, but got <type>" for a request that is not a map, and "Unsupported type found during
// conversion: <type>" for a value JSON cannot carry as text (binary); both are logged first.
nlohmann::ordered_json params_to_dict(const nlohmann::ordered_json& params);

namespace gemini_relay_detail {
// The payload map without its two relay entries, its keys (outside function arguments and
// function results) in snake_case.
nlohmann::ordered_json response_record(nlohmann::ordered_json payload);
// "functionCall" -> "function_call".
std::string snake_case(const std::string& key);
}  // namespace gemini_relay_detail

}  // namespace zembra::ai
