// Product-usage events, sent fire-and-forget through the analytics cloud function. Every tracker
// only builds a small map, schedules one background task and returns at once; the task logs a
// warning when the send fails and never raises. Values that may be none are passed as JSON
// (nullptr for none; numbers stay numbers, texts stay texts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::analytics {

using Json = nlohmann::ordered_json;
using UserId = std::optional<std::string>;

inline constexpr std::string_view CLIENT_ID = "zembra_console";

// Sends one event; never throws an ordinary error (cancellation passes through).
asio::awaitable<void> send_to_google_analytics(std::string event_name, UserId user_id = std::nullopt,
                                               std::optional<Json> params = std::nullopt);

// Event-name suffix for a command word: "-" -> "_", leading "/" removed, then everything
// outside [a-z0-9_] dropped ("/payment-details" -> "payment_details").
std::string sanitise_command(std::string_view command);

void track_startup();
// `command` is the command word with its leading "/".
void track_command(std::string_view command, const UserId& user_id);
void track_login_success(const UserId& user_id);
void track_login_failure(const Json& reason);
void track_add_funds_success(const UserId& user_id, const Json& amount);
void track_add_funds_failure(const UserId& user_id, const Json& amount, const Json& reason);
// amount/reason that are null are left out of the parameters.
void track_auto_topup_success(const UserId& user_id, const Json& amount);
void track_auto_topup_failure(const UserId& user_id, const Json& amount, const Json& reason);
void track_payment_details_success(const UserId& user_id);
void track_payment_details_failure(const UserId& user_id, const Json& reason);
void track_feedback_success(const UserId& user_id);
void track_feedback_failure(const Json& reason);
void track_init_success(const UserId& user_id);
void track_init_failure(const UserId& user_id, const Json& reason);
void track_goal_success(const UserId& user_id);
void track_goal_failure(const UserId& user_id, const Json& reason);
void track_low_balance(const UserId& user_id);
// `dev_rate`: a number or its decimal text; rounded to 2 decimals. Anything unconvertible sends
// nothing.
void track_dev_rate_update(const UserId& user_id, const Json& dev_rate);
void track_model_failover(const UserId& user_id, const Json& model_name, const Json& model_family,
                          const Json& fail_count);
void track_all_models_fail(const UserId& user_id);
void track_llm_stats(const UserId& user_id, const Json& input_tokens, const Json& output_tokens,
                     const Json& duration, const Json& model_name, const Json& llm_family);

}  // namespace zembra::analytics
