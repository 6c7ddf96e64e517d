#pragma once

// The relay clients: every model request leaves the program as a call of one backend function,
// which bills the user and returns the provider's reply with its billing figures. The relays are
// the only place that books model usage into the session and sends the model statistics event.
//
// Failures: "User not authenticated. Cannot call <X> proxy." before anything is sent;
// ZembraTimeoutError "<X> proxy timed out after <n>s" (caused by the HTTP time-out); any other
// failure of the backend call becomes CausedError "Failed to call <X> proxy" whose cause is the
// HTTP error, so a payment refusal (402) stays findable. Log lines name the function, the status
// and at most a short cut of the reply body; never the token, the client key or the request body.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"
#include "platform/text/json_splice.hpp"

namespace zembra::ai {

// Sends a Responses-shaped request {"model", "input", ...} through "openai_relay"; returns the
// reply payload (its "zembra_billing" entry kept). `token_cache`, when given, belongs to the
// caller's conversation (its "input" list only grows).
rt::awaitable<nlohmann::ordered_json> openai_relay(nlohmann::ordered_json call_params,
                                                   std::optional<double> proxy_timeout = std::nullopt,
                                                   std::optional<std::string> llm_model_name = std::nullopt,
                                                   InputTokenCache* token_cache = nullptr);

// The same request with its "input" list given apart, already serialised item by item, so a long
// tool loop does not copy and re-serialise the whole conversation for every request. When the
// list has no text form (an item could not be serialised) it is sent the ordinary way.
rt::awaitable<nlohmann::ordered_json> openai_relay(nlohmann::ordered_json call_params,
                                                   const json_splice::ArrayText& input,
                                                   std::optional<double> proxy_timeout,
                                                   std::optional<std::string> llm_model_name,
                                                   InputTokenCache* token_cache);

namespace detail {

// What differs between the relays.
struct RelaySpec {
  FirebaseFunction function;
  std::string proxy_name;      // "OpenAI", "generic", "Gemini" (error texts)
  std::string timeout_name;    // "OpenAI", "Generic", "Gemini" (time-out text)
  std::string family_name;     // the family in the statistics event
};

// One relay request: the signed-in check, the input count, the time-out, the backend call and
// its error mapping. `items` (the input list counted) lies inside `body`, which is moved out only
// after the count. `body_text`, when given, is `body` already serialised and is sent instead.
// `extra_input_tokens` (input counted apart, such as a system instruction) is added to the count.
// Returns the whole decoded reply; the caller takes it apart.
rt::awaitable<nlohmann::ordered_json> relay_call(const RelaySpec& spec, nlohmann::ordered_json& body,
                                                 const nlohmann::ordered_json& items, const std::string& model_id,
                                                 std::optional<double> proxy_timeout, InputTokenCache* token_cache,
                                                 double& duration_seconds,
                                                 std::optional<std::string> body_text = std::nullopt,
                                                 std::int64_t extra_input_tokens = 0);

// Sends the statistics event for a non-empty billing map.
void send_llm_stats(const nlohmann::ordered_json& billing, double duration_seconds,
                    const std::optional<std::string>& llm_model_name, const std::string& family_name);

// Books the billing map and sends the statistics event (only for a non-empty map).
void book_usage(const nlohmann::ordered_json& billing, double duration_seconds,
                const std::optional<std::string>& llm_model_name, const std::string& family_name);

// A time-out as the error texts show it: "60", "2.5".
std::string format_seconds(double seconds);

// The first `limit` characters of a reply body for a log line, with "..." when cut.
std::string cut_body(const std::string& body, std::size_t limit = 200);

}  // namespace detail

}  // namespace zembra::ai
