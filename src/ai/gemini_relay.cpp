#include "ai/gemini_relay.hpp"

#include <stdexcept>

#include "ai/openai_relay.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// One value of the request as plain JSON. Binary data (inline image or file bytes in a part)
// goes as base64 text, the form the provider's JSON uses for bytes.
Json recursive_convert(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) out[key] = recursive_convert(item);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(recursive_convert(item));
      return out;
    }
    case Json::value_t::binary:
      return base64(value.get_binary());
    case Json::value_t::discarded: {
      const std::string text = "Unsupported type found during conversion: discarded";
      logger::root()->error(text);
      throw std::invalid_argument(text);
    }
    default:
      return value;
  }
}

bool keep_verbatim(const std::string& parent_key, const std::string& key) {
  return (parent_key == "function_call" && key == "args") || (parent_key == "function_response" && key == "response");
}

// Keys to snake_case, except the model's own argument maps and the tools' own results, which are
// data and not record fields.
Json snake_keys(const Json& value, const std::string& parent_key) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(snake_keys(item, parent_key));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    const std::string name = gemini_relay_detail::snake_case(key);
    out[name] = keep_verbatim(parent_key, name) ? item : snake_keys(item, name);
  }
  return out;
}

}  // namespace

namespace gemini_relay_detail {

std::string snake_case(const std::string& key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

Json response_record(Json payload) {
  if (!payload.is_object()) throw std::runtime_error("Gemini proxy reply has no payload");
  payload.erase("zembra_billing");
  Json record = snake_keys(payload, "");
  record.erase("sdk_http_response");  // written either way by the backend
  // The fields the callers read must have their record shape; anything else the backend adds is
  // carried along unread, so a new field never fails a call whose usage is already booked.
  if (record.contains("candidates") && !record["candidates"].is_null() && !record["candidates"].is_array())
    throw std::invalid_argument("Gemini response field 'candidates' must be a list");
  return record;
}

}  // namespace gemini_relay_detail

Json params_to_dict(const Json& params) {
  if (!params.is_object()) {
    const std::string text = "Input must be a dictionary, but got " + pyjson::py_type_name(params);
    logger::root()->error(text);
    throw std::invalid_argument(text);
  }
  return recursive_convert(params);
}

rt::awaitable<std::pair<Json, Json>> gemini_relay(Json params, std::optional<double> proxy_timeout,
                                                  std::optional<std::string> llm_model_name,
                                                  InputTokenCache* token_cache) {
  static const detail::RelaySpec spec{FirebaseFunction::GEMINI_RELAY, "Gemini", "Gemini", "GEMINI"};
  const auto& token = get_state().auth.firebase_id_token;
  if (!token || token->empty()) throw std::runtime_error("User not authenticated. Cannot call Gemini proxy.");

  Json body = params_to_dict(params);
  params = Json();  // the caller's copy is no longer needed; the body is the converted one
  if (llm_model_name) body["llm_model_name"] = *llm_model_name;

  const std::string model_id =
      body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : std::string("gpt-4o");
  std::int64_t system_tokens = 0;
  if (body.contains("config") && body["config"].is_object()) {
    const Json& config = body["config"];
    auto system = config.find("system_instruction");
    if (system != config.end() && pyjson::py_truthy(*system)) system_tokens = count_input_tokens(*system, model_id);
  }
  static const Json no_items = Json::array();
  const Json& items = body.contains("contents") ? body["contents"] : no_items;

  double duration = 0;
  Json reply = co_await detail::relay_call(spec, body, items, model_id, proxy_timeout, token_cache, duration,
                                           std::nullopt, system_tokens);
  Json payload = reply.is_object() && reply.contains("payload") ? std::move(reply["payload"]) : Json(nullptr);
  if (!payload.is_object()) throw std::runtime_error("Gemini proxy reply has no payload");
  Json billing = payload.contains("zembra_billing") ? payload["zembra_billing"] : Json(nullptr);
  // Usage is booked before the record is built, so a reply that cannot become a record is still
  // counted; only a good one is reported in the statistics.
  update_usage_if_available(pyjson::py_truthy(billing) ? billing : Json(nullptr));
  Json record = gemini_relay_detail::response_record(std::move(payload));
  detail::send_llm_stats(billing, duration, llm_model_name, spec.family_name);
  co_return std::pair<Json, Json>{std::move(record), std::move(billing)};
}

}  // namespace zembra::ai
