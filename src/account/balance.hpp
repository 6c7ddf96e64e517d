#pragma once

// The client's billing logic: the prepaid balance and saved payment method read from the user's
// billing document, the auto-charge settings, the low-balance warnings, the balance gate before
// paid work and the automatic top-up through the backend's take_payment function. Nothing is
// cached and no charge is recorded here: every read goes to the backend, and the backend applies
// the cooldown and settles charges that several running instances attempt at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/ui.hpp"

namespace zembra {

// ---- Reads --------------------------------------------------------------------------------------

// The balance in dollars from "billing/<user_id>", or none when it cannot be told. Never raises for
// a failed read or a bad document (each case is logged); cancellation passes through.
asio::awaitable<std::optional<double>> get_user_balance(std::optional<std::string> user_id,
                                                        std::optional<std::string> id_token);

// True when the billing document holds a customer id ("cus_...") and a payment method id
// ("pm_..."). A failed read gives false; a document of unexpected shape raises.
asio::awaitable<bool> payment_details_provided(std::optional<std::string> user_id,
                                               std::optional<std::string> id_token);

// The session's "balance" settings completed with defaults: auto_charge (false), charge_amount,
// trigger_balance, charge_cooldown, in that order. Throws std::invalid_argument when the section is
// present but not a map.
nlohmann::ordered_json apply_config_defaults();

// "Warning: Your current balance ($x) is now below the minimum required ($0.20). ..."
void print_low_balance_warning(double current_balance);

// After a successful goal: the yellow advice when the balance is below DEFAULT_TRIGGER_BALANCE.
asio::awaitable<void> check_and_warn_low_balance();

// ---- Gate and automatic top-up ------------------------------------------------------------------

// True when paid work may go on; tops up once through take_payment when the settings allow it.
asio::awaitable<bool> ensure_balance();

// The checked reply of one payment call.
struct PaymentReply {
  bool success = false;                                                // "success" is true
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();  // the reply's map; empty when it had none
};

// Asks the backend to take `amount` dollars for `user_id`. Throws std::invalid_argument when the
// reply or its payload is not a map; a refusal comes through as the HTTP status error.
asio::awaitable<PaymentReply> request_payment(std::optional<std::string> user_id, double amount, bool is_auto_charge);

// One automatic charge of `amount` dollars. Returns the balance the reply or refusal reported, or
// none. Prints its own notices and sends at most one analytics event.
asio::awaitable<std::optional<double>> exec_auto_charge(std::optional<std::string> user_id,
                                                        std::optional<std::string> id_token, double amount);

// ---- Amounts and money --------------------------------------------------------------------------

// Python's float() of a typed text: surrounding white space, a sign, digits with single "_"
// between them, a fraction, an exponent, and "inf" / "infinity" / "nan" in any case. None for
// anything else ("$10", "1,5", hexadecimal).
std::optional<double> parse_float_text(std::string_view text);

// The amount cut to whole cents toward zero, in double arithmetic (19.99 gives 19.98). None when
// the amount is not finite or too large to count in cents.
std::optional<double> cut_to_cents(double amount);

// Two decimals with a comma between groups of three digits of the whole part: "1,234.50",
// "-3.50".
std::string money_grouped(double value);

// Prints one styled line: runs without a style of their own take `base_style`. Through the
// session's Ui when there is one, else as plain text.
void cout_runs(const std::vector<StyledSegment>& runs, std::string_view base_style = "default");

// A backend-supplied address made safe to print: control characters removed.
std::string printable_url(std::string_view url);

// Opens a backend-supplied address in the system web browser, only when it is https://; the
// outcome is ignored (false when nothing was opened).
asio::awaitable<bool> open_backend_url(std::string url);

}  // namespace zembra
