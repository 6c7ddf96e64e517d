/*
 * Wraps chat-completions parameters in a body that names the model family, sends it through the
 * shared relay_call, books the usage and returns the reply's payload with its billing entry still
 * inside.
 */
#include "ai/generic_relay.hpp"

#include "ai/openai_relay.hpp"

namespace zembra::ai {

rt::awaitable<nlohmann::ordered_json> generic_relay(LlmFamily llm_family, nlohmann::ordered_json call_params,
                                                    std::optional<double> proxy_timeout,
                                                    std::optional<std::string> llm_model_name,
                                                    InputTokenCache* token_cache) {
  using Json = nlohmann::ordered_json;
  const detail::RelaySpec spec{FirebaseFunction::GENERIC_RELAY, "generic", "Generic",
                               std::string(enum_name(llm_family))};
  // Must be read before call_params is moved into the body. The fallback name is not added to the
  // request.
  const std::string model_id = call_params.contains("model") && call_params["model"].is_string()
                                   ? call_params["model"].get<std::string>()
                                   : std::string("gpt-4o");
  Json body = Json::object();
  body["llm_family"] = std::string(enum_name(llm_family));
  body["call_params"] = std::move(call_params);
  if (llm_model_name) body["llm_model_name"] = *llm_model_name;
  static const Json no_items = Json::array();
  // Refers into the body without copying the messages, so the body must stay unchanged until
  // relay_call is done.
  const Json& items = body["call_params"].contains("messages") ? body["call_params"]["messages"] : no_items;
  double duration = 0;
  Json reply = co_await detail::relay_call(spec, body, items, model_id, proxy_timeout, token_cache, duration);
  Json payload = reply.is_object() && reply.contains("payload") ? reply["payload"] : Json(nullptr);
  // A reply that is not a map, or has no payload map, ends here before any usage is booked.
  if (!payload.is_object()) throw std::runtime_error("generic proxy reply has no payload");
  const Json billing = payload.contains("zembra_billing") ? payload["zembra_billing"] : Json(nullptr);
  detail::book_usage(billing, duration, llm_model_name, spec.family_name);
  co_return payload;
}

}  // namespace zembra::ai
