/*
 * Turns product events into JSON payloads and sends them through the analytics cloud function
 * without making the caller wait. A tracker picks an event name, gathers its parameters into a
 * JSON map and passes both to schedule, which starts send_to_google_analytics as a background
 * task. That coroutine wraps the event in an envelope with the measurement id, the client id and,
 * when known, the user id, then awaits the cloud function. Its arguments are taken by value, so
 * the task owns its data after the tracker has returned. Ordinary send failures end as a log
 * warning and do not reach the code that reported the event.
 */
#include "account/analytics.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "account/firebase.hpp"
#include "common/utils.hpp"
#include "foundation/deployment.hpp"
#include "foundation/enums.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"

namespace zembra::analytics {

namespace {

// Hands the not-yet-started send to a background task and returns at once.
void schedule(std::string event_name, const UserId& user_id, std::optional<Json> params) {
  // The coroutine takes its parameters by value, so user_id is copied into its frame here; the
  // caller's reference may dangle once this returns.
  background_task(send_to_google_analytics(std::move(event_name), user_id, std::move(params)));
}

// Copies each pointed-to value into a new map in the order given. The pointers need to live only
// for this call, so trackers may pass the addresses of their reference parameters, even ones bound
// to temporaries. A null value is kept as a JSON null, not left out.
Json params_of(std::initializer_list<std::pair<const char*, const Json*>> entries) {
  Json params = Json::object();
  for (const auto& [key, value] : entries) params[key] = *value;
  return params;
}

// float() of a number or its decimal text; nullopt for anything else.
std::optional<double> to_double(const Json& value) {
  if (value.is_number() || value.is_boolean()) {
    return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  text = text.substr(b, e - b);
  // strtod also reads hexadecimal floats such as "0x1p3"; rejecting x and p keeps the accepted
  // texts decimal. "inf" and "nan" still get through here, so the caller has to test for a finite
  // result.
  if (text.empty() || text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "1.5abc" stops at "a" and gives nullopt instead of 1.5.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// round(x, 2): correctly rounded from the double's exact value, exact halves to even.
double round2(double x) {
  // The largest double needs 309 digits before the point, so with sign, point, two decimals and
  // terminator it fits well within 512 bytes. For example, 2.675 is stored slightly below that
  // value and becomes 2.67, while the exact half 0.125 becomes 0.12.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.2f", x);
  return std::strtod(buffer, nullptr);
}

}  // namespace

asio::awaitable<void> send_to_google_analytics(std::string event_name, UserId user_id, std::optional<Json> params) {
  auto log = logger::get("analytics");
  try {
    Json event = Json::object();
    event["name"] = event_name;
    // The event carries a params map in every case: both an absent value and a JSON null become
    // {}.
    event["params"] = (params && !params->is_null()) ? std::move(*params) : Json::object();
    Json payload = Json::object();
    payload["measurement_id"] = deployment().GA_MEASUREMENT_ID;
    payload["client_id"] = CLIENT_ID;
    payload["events"] = Json::array();
    payload["events"].push_back(std::move(event));
    if (user_id) payload["user_id"] = *user_id;
    // dump() throws on text that is not valid UTF-8, so it has to stay inside the try. event_name
    // was copied into the event, not moved, because this line and the handler below still use it.
    log->info("Sending analytics event '{}' with payload: {}", event_name, payload.dump());
    firebase::TriggerOptions options;
    options.use_auth_token = false;
    co_await firebase::trigger_function(FirebaseFunction::ANALYTICS, std::move(payload), std::move(options));
  } catch (const std::exception& e) {
    log->warn("Failed to send analytics event '{}': {} [{}]", event_name, e.what(),
              describe_error_chain(std::current_exception()));
  }
}

std::string sanitise_command(std::string_view command) {
  std::string text(command);
  // Hyphens must be replaced before the filter below runs, since it would drop them and join the
  // words.
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  std::size_t start = text.find_first_not_of('/');
  text = start == std::string::npos ? std::string() : text.substr(start);
  std::string out;
  // Capitals are dropped, not lowered: "/Add-Funds" gives "dd_unds". A word with nothing left
  // yields an empty suffix, and track_command then sends "zc_cmd_".
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out;
}

void track_startup() { schedule("zc_startup", std::nullopt, std::nullopt); }

void track_command(std::string_view command, const UserId& user_id) {
  schedule("zc_cmd_" + sanitise_command(command), user_id, std::nullopt);
}

void track_login_success(const UserId& user_id) { schedule("zc_login_success", user_id, std::nullopt); }

void track_login_failure(const Json& reason) {
  // Sent without a user id, so the payload has no user_id key.
  schedule("zc_login_fail", std::nullopt, params_of({{"reason", &reason}}));
}

void track_add_funds_success(const UserId& user_id, const Json& amount) {
  schedule("zc_add_funds_success", user_id, params_of({{"amount", &amount}}));
}

void track_add_funds_failure(const UserId& user_id, const Json& amount, const Json& reason) {
  schedule("zc_add_funds_fail", user_id, params_of({{"amount", &amount}, {"reason", &reason}}));
}

void track_auto_topup_success(const UserId& user_id, const Json& amount) {
  std::optional<Json> params;
  if (!amount.is_null()) params = params_of({{"amount", &amount}});
  schedule("zc_auto_top_up_success", user_id, std::move(params));
}

void track_auto_topup_failure(const UserId& user_id, const Json& amount, const Json& reason) {
  Json params = Json::object();
  if (!amount.is_null()) params["amount"] = amount;
  if (!reason.is_null()) params["reason"] = reason;
  // When both values were null the map is empty and is passed as nullopt, which the sender turns
  // into an empty params map.
  schedule("zc_auto_top_up_failure", user_id, params.empty() ? std::nullopt : std::optional<Json>(std::move(params)));
}

void track_payment_details_success(const UserId& user_id) {
  schedule("zc_payment_details_success", user_id, std::nullopt);
}

void track_payment_details_failure(const UserId& user_id, const Json& reason) {
  schedule("zc_payment_details_fail", user_id, params_of({{"reason", &reason}}));
}

void track_feedback_success(const UserId& user_id) { schedule("zc_feedback_success", user_id, std::nullopt); }

void track_feedback_failure(const Json& reason) {
  schedule("zc_feedback_fail", std::nullopt, params_of({{"reason", &reason}}));
}

void track_init_success(const UserId& user_id) { schedule("zc_init_success", user_id, std::nullopt); }

void track_init_failure(const UserId& user_id, const Json& reason) {
  schedule("zc_init_fail", user_id, params_of({{"reason", &reason}}));
}

void track_goal_success(const UserId& user_id) { schedule("zc_goal_success", user_id, std::nullopt); }

void track_goal_failure(const UserId& user_id, const Json& reason) {
  schedule("zc_goal_fail", user_id, params_of({{"reason", &reason}}));
}

void track_low_balance(const UserId& user_id) { schedule("zc_low_balance", user_id, std::nullopt); }

void track_dev_rate_update(const UserId& user_id, const Json& dev_rate) {
  std::optional<double> rate = to_double(dev_rate);
  // JSON cannot carry a non-finite number; treat it like any other unconvertible rate.
  if (!rate || !std::isfinite(*rate)) return;
  Json params = Json::object();
  // The rate is sent as a number even when it came in as text, so " 12.5 " is reported as 12.5.
  params["dev_rate"] = round2(*rate);
  schedule("zc_dev_rate_update", user_id, std::move(params));
}

void track_model_failover(const UserId& user_id, const Json& model_name, const Json& model_family,
                          const Json& fail_count) {
  schedule("zc_model_failover", user_id,
           params_of({{"model_name", &model_name}, {"model_family", &model_family}, {"fail_count", &fail_count}}));
}

void track_all_models_fail(const UserId& user_id) { schedule("zc_all_models_fail", user_id, std::nullopt); }

void track_llm_stats(const UserId& user_id, const Json& input_tokens, const Json& output_tokens, const Json& duration,
                     const Json& model_name, const Json& llm_family) {
  schedule("zc_llm_stats", user_id,
           params_of({{"input_tokens", &input_tokens},
                      {"output_tokens", &output_tokens},
                      {"duration", &duration},
                      {"model_name", &model_name},
                      {"llm_family", &llm_family}}));
}

}  // namespace zembra::analytics
