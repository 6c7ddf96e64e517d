/*
 * Sends a request to the backend function, maps its failures to the program's own errors and books
 * the usage the reply reports. Both openai_relay overloads wrap the parameters in a body, pass it
 * to relay_call, and give the reply to reply_payload, which takes out the payload and books its
 * billing. They differ in how the input list travels: inside the body, or spliced as ready text
 * into the serialised body. Tokens are counted before the body is moved away, and usage is booked
 * after a successful reply.
 */
#include "ai/openai_relay.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "account/analytics.hpp"
#include "account/firebase.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/web/http.hpp"

namespace zembra::ai {

namespace detail {

using Json = nlohmann::ordered_json;

// Whole values take the integer path, so 60.0 gives "60", while 2.5 goes through fmt as "2.5". The
// 1e15 bound keeps the cast to long long in range, and infinities and NaN skip it.
std::string format_seconds(double seconds) {
  if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return fmt::format("{}", seconds);
}

// The limit counts bytes. A cut inside a UTF-8 character moves back to its first byte: with limit
// 200 and a two-byte character at offsets 199 and 200, the loop stops at 199 and keeps 199 bytes
// before the "...".
std::string cut_body(const std::string& body, std::size_t limit) {
  if (body.size() <= limit) return body;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end) + "...";
}

namespace {

// The error's message, plus the status and a cut body of an HTTP status error in its chain.
std::string describe_failure(const std::exception& e) {
  std::string text = e.what();
  // Reads the exception in flight, so this must run inside a catch block.
  auto error = std::current_exception();
  if (const auto* status = find_in_chain<http::StatusError>(error)) {
    // When e is itself the status error its text is already there, so it is not added twice.
    if (status != &e) text += std::string(" (") + status->what() + ")";
    const std::string& body = status->response().body;
    if (!body.empty()) text += ": " + cut_body(body);
  }
  return text;
}

}  // namespace


rt::awaitable<Json> relay_call(const RelaySpec& spec, Json& body, const Json& items, const std::string& model_id,
                               std::optional<double> proxy_timeout, InputTokenCache* token_cache,
                               double& duration_seconds, std::optional<std::string> body_text,
                               std::int64_t extra_input_tokens) {
  const auto& token = get_state().auth.firebase_id_token;
  if (!token || token->empty())
    throw std::runtime_error("User not authenticated. Cannot call " + spec.proxy_name + " proxy.");

  const std::int64_t count = count_input_tokens(items, model_id, token_cache) + extra_input_tokens;
  // A time-out given by the caller wins; otherwise it is worked out from the token count,
  // extra_input_tokens included.
  const double timeout = proxy_timeout ? *proxy_timeout : get_timeout_for_tokens(count);

  firebase::TriggerOptions options;
  options.use_auth_token = true;
  // A time-out of zero is meant as zero, not as "the default".
  options.timeout_seconds = timeout > 0 ? timeout : 0.001;
  const auto start = std::chrono::system_clock::now();

  Json reply;
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // With ready text, body is left unmoved and unsent; otherwise it is moved out, and items
    // inside it must not be read after this.
    if (body_text) {
      firebase::PayloadText text{std::move(*body_text)};  // g++ 12: no braced temporary in a co_await
      reply = co_await firebase::trigger_function(std::string(enum_value(spec.function)), std::move(text), options);
    } else
      reply = co_await firebase::trigger_function(std::string(enum_value(spec.function)), std::move(body), options);
  } catch (const http::TimeoutError&) {
    timed_out = true;
    failure = std::current_exception();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    auto log = logger::root();
    log->error("Error calling {} proxy function: {} [{}]", spec.proxy_name, describe_failure(e),
               describe_error_chain(failure));
  }
  if (timed_out) {
    // Shows the time-out asked for, not the adjusted one: zero is sent as 0.001 but reported as
    // "0s".
    const std::string text = spec.timeout_name + " proxy timed out after " + format_seconds(timeout) + "s";
    logger::root()->warn(text);
    throw ZembraTimeoutError(text, failure);
  }
  if (failure) throw CausedError("Failed to call " + spec.proxy_name + " proxy", failure);

  // Reached after success; on failure duration_seconds keeps the caller's value.
  const std::chrono::duration<double> elapsed = std::chrono::system_clock::now() - start;
  duration_seconds = elapsed.count();
  co_return reply;
}

void book_usage(const Json& billing, double duration_seconds, const std::optional<std::string>& llm_model_name,
                const std::string& family_name) {
  // Billing that is not truthy is passed on as null, so the usage update is called either way,
  // while send_llm_stats makes the same test itself and sends nothing.
  update_usage_if_available(pyjson::py_truthy(billing) ? billing : Json(nullptr));
  send_llm_stats(billing, duration_seconds, llm_model_name, family_name);
}

void send_llm_stats(const Json& billing, double duration_seconds, const std::optional<std::string>& llm_model_name,
                    const std::string& family_name) {
  if (!pyjson::py_truthy(billing)) return;
  auto value = [&](const char* key) { return billing.contains(key) ? billing[key] : Json(nullptr); };
  // Rounds to whole seconds, by default with halves going to the even number: 2.5 becomes 2 and
  // 3.5 becomes 4.
  const auto duration = static_cast<long long>(std::nearbyint(duration_seconds));
  analytics::track_llm_stats(get_state().auth.user_id, value("input_tokens"), value("output_tokens"), Json(duration),
                             llm_model_name ? Json(*llm_model_name) : Json(nullptr), Json(family_name));
}

}  // namespace detail

namespace {

// Static, so the reference relay_call holds stays valid while it is suspended.
const detail::RelaySpec& openai_spec() {
  static const detail::RelaySpec spec{FirebaseFunction::OPENAI_RELAY, "OpenAI", "OpenAI", "OPENAI"};
  return spec;
}

// The fallback id serves the token count; it is not written into the request.
std::string model_id_of(const nlohmann::ordered_json& call_params) {
  return call_params.contains("model") && call_params["model"].is_string() ? call_params["model"].get<std::string>()
                                                                             : std::string("gpt-4o");
}

nlohmann::ordered_json reply_payload(const nlohmann::ordered_json& reply, double duration,
                                     const std::optional<std::string>& llm_model_name) {
  using Json = nlohmann::ordered_json;
  Json payload = reply.is_object() && reply.contains("payload") ? reply["payload"] : Json(nullptr);
  // Thrown before booking, so a reply without a payload object books no usage.
  if (!payload.is_object()) throw std::runtime_error("OpenAI proxy reply has no payload");
  const Json billing = payload.contains("zembra_billing") ? payload["zembra_billing"] : Json(nullptr);
  detail::book_usage(billing, duration, llm_model_name, openai_spec().family_name);
  return payload;
}

}  // namespace

rt::awaitable<nlohmann::ordered_json> openai_relay(nlohmann::ordered_json call_params,
                                                   std::optional<double> proxy_timeout,
                                                   std::optional<std::string> llm_model_name,
                                                   InputTokenCache* token_cache) {
  using Json = nlohmann::ordered_json;
  const std::string model_id = model_id_of(call_params);
  Json body = Json::object();
  body["call_params"] = std::move(call_params);
  if (llm_model_name) body["llm_model_name"] = *llm_model_name;
  static const Json no_items = Json::array();
  // Refers into body, or to a static empty list when there is no input, so the reference holds
  // during the await.
  const Json& items = body["call_params"].contains("input") ? body["call_params"]["input"] : no_items;
  double duration = 0;
  Json reply = co_await detail::relay_call(openai_spec(), body, items, model_id, proxy_timeout, token_cache, duration);
  co_return reply_payload(reply, duration, llm_model_name);
}

rt::awaitable<nlohmann::ordered_json> openai_relay(nlohmann::ordered_json call_params,
                                                   const json_splice::ArrayText& input,
                                                   std::optional<double> proxy_timeout,
                                                   std::optional<std::string> llm_model_name,
                                                   InputTokenCache* token_cache) {
  using Json = nlohmann::ordered_json;
  if (!input.has_text()) {
    call_params["input"] = input.items();
    co_return co_await openai_relay(std::move(call_params), proxy_timeout, std::move(llm_model_name), token_cache);
  }
  const std::string model_id = model_id_of(call_params);
  Json body = Json::object();
  body["call_params"] = std::move(call_params);
  body["call_params"]["input"] = nullptr;  // holds the place of the list, which goes in as text
  if (llm_model_name) body["llm_model_name"] = *llm_model_name;
  // Serialised last, because this text is what gets sent: a key added to body afterwards would not
  // reach the backend. The list's text lands where the null stands.
  std::string text = input.dump_as_member(body, {"call_params", "input"});
  double duration = 0;
  Json reply = co_await detail::relay_call(openai_spec(), body, input.items(), model_id, proxy_timeout, token_cache,
                                           duration, std::move(text));
  co_return reply_payload(reply, duration, llm_model_name);
}

}  // namespace zembra::ai
