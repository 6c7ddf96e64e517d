/*
 * Reads a user's dollar balance from the billing document, decides whether paid work may go on,
 * and tops the balance up when the settings allow it. ensure_balance is the gate: it refreshes the
 * token, merges the user's settings with defaults, reads the balance and, if that is too low,
 * checks for saved payment details before calling exec_auto_charge. That sends the charge through
 * request_payment and turns replies, refusals and errors into console messages and analytics
 * events. The user id, token and settings come from the shared session state, so the token refresh
 * has to come before they are read. A missing balance means "could not be read" and is not the
 * same as zero.
 */
#include "account/balance.hpp"

#include <cmath>
#include <cstdlib>

#include "account/analytics.hpp"
#include "account/firebase.hpp"
#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/desktop/browser.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/http.hpp"

namespace zembra {
namespace {

using Json = nlohmann::ordered_json;

// The balance_musd field counts millionths of a dollar: 2500000 is 2.50 dollars.
constexpr double MICRO_DOLLARS_PER_DOLLAR = 1'000'000.0;
constexpr long HTTP_NOT_FOUND = 404;
constexpr double CENTS_PER_DOLLAR = 100.0;
constexpr double DOLLARS_PER_CENT = 0.01;

const std::string UNREADABLE_BALANCE = "\nUnable to retrieve your current balance. Please check your connection or try again later.";
const std::string PAYMENT_NOT_PROCESSED = "\nError: The payment could not be processed.";

std::string dollars(double v) { return "$" + pytext::money(v); }

// A member of a map, or an empty map when absent; entries that are not maps count as empty too.
Json map_member(const Json& m, const char* key) {
  if (!m.is_object()) return Json::object();
  auto it = m.find(key);
  if (it == m.end() || !it->is_object()) return Json::object();
  return *it;
}

// Accepts an optional sign followed by one or more ASCII digits. "", "+", "1.5" and "1e3" all
// fail, so a text that passes is read to its end by the strtod call in integer_value.
bool strict_integer_text(const std::string& t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return false;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
  }
  return true;
}

// The typed-value encoding's integerValue as a whole number (as a double; huge values round).
std::optional<double> integer_value(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<double>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Fractions are cut toward zero, so 2.7 gives 2 and -2.7 gives -2.
    return std::trunc(d);
  }
  if (v.is_string()) {
    const std::string t = pytext::py_strip(v.get<std::string>());
    if (!strict_integer_text(t)) return std::nullopt;
    return std::strtod(t.c_str(), nullptr);
  }
  return std::nullopt;
}

std::optional<double> double_value(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float_text(v.get<std::string>());
  return std::nullopt;
}

// A JSON number as a double, or none for anything else (null, texts, maps).
std::optional<double> reported_number(const Json& m, const char* key) {
  if (!m.is_object()) return std::nullopt;
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A setting compared with amounts; numbers only (a text or null is a broken setting).
double setting_number(const Json& config, const char* key) {
  // The const operator[] requires the key to exist. That holds for the result of
  // apply_config_defaults, which sets each key it knows; do not pass a raw settings map here.
  const Json& v = config[key];
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument(std::string("The auto-charge setting '") + key + "' is not a number.");
}

// The returned pointer refers into m, so it is valid only while m lives and is not modified;
// nullptr means the key is absent.
const Json* object_member(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// Separates "not set up" from "malformed": a missing field or missing stringValue gives an empty
// text, while an entry of the wrong type throws.
std::string customer_text(const Json& fields, const char* key) {
  const Json* entry = object_member(fields, key);
  if (entry == nullptr) return {};
  if (!entry->is_object()) throw std::invalid_argument(std::string("Billing field '") + key + "' is not a map.");
  const Json* value = object_member(*entry, "stringValue");
  if (value == nullptr) return {};
  if (!value->is_string()) throw std::invalid_argument(std::string("Billing field '") + key + "' holds no text.");
  return pytext::py_strip(value->get<std::string>());
}

// The message is shown to the user; the reason is the short label reported to analytics.
struct RefusalOutcome {
  std::string message;
  std::string reason;
};

// Maps the response code of a refused charge to its outcome. A null or empty code gives the
// generic message, and a code that is not text or not listed falls through to the last line, which
// names the amount. The pending_balance code is reported as "balance_update_error", because there
// the card was charged and only the balance update failed.
RefusalOutcome auto_refusal(const Json& code, double amount) {
  if (code.is_null() || (code.is_string() && code.get<std::string>().empty())) return {PAYMENT_NOT_PROCESSED, "unknown"};
  const std::string c = code.is_string() ? code.get<std::string>() : std::string();
  if (c == "card_error")
    return {"\nError: There was a problem using your provided card, please update your card details using the /payment-details.", "card_error"};
  if (c == "stripe_error") return {"\nError: Stripe was not able to process this transaction.", "stripe_error"};
  if (c == "pending_balance")
    return {"\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this shortly; apologies for the inconvenience.",
            "balance_update_error"};
  if (c == "missing_payment_details")
    return {"\nError: Payment details have not been setup, please use the /payment-details command to setup your card for payment.",
            "missing_payment_details"};
  if (c == "cooldown") return {"\nError: Automatic payment not allowed within the cooldown period.", "cooldown"};
  if (c == "wait_timeout") return {"\nError: Timed out waiting for another instance to take the payment.", "wait_timeout"};
  return {"\nAutomatic payment of " + dollars(amount) + " was unsuccessful.", "unknown"};
}

// The refusal body's payload; a body that is not a JSON map (a proxy's error page) reads as an
// empty payload, that is a refusal without a code.
Json refusal_payload(const std::string& body) {
  // With exceptions switched off, a parse error yields a discarded value, which is tested on the
  // next line.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  auto it = parsed.find("payload");
  if (it == parsed.end() || !it->is_object()) return Json::object();
  return *it;
}

}  // namespace

// ---- Amounts and money --------------------------------------------------------------------------

std::optional<double> parse_float_text(std::string_view text) {
  // i walks over the stripped text while cleaned collects what strtod will read, without the
  // underscores. For example, " 1_000.5e2 " becomes "1000.5e2" and gives 100050.
  const std::string t = pytext::py_strip(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  std::string cleaned;
  if (t[i] == '+' || t[i] == '-') cleaned += t[i++];
  std::string rest = t.substr(i);
  std::string lower;
  for (char c : rest) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words are matched in any letter case and only as the whole text after the sign. At this
  // point cleaned holds nothing but that sign, if there was one.
  if (lower == "inf" || lower == "infinity") return cleaned == "-" ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  // digits ("_" only between two digits), "." fraction, exponent.
  bool any_digit = false;
  // Reads one run of digits and sets seen if it took at least one. An underscore is skipped only
  // with a digit on both sides within the same run, so "1__0", "_1" and "1_" stop at the
  // underscore and are rejected by the end-of-text check.
  auto digits = [&](bool& seen) {
    std::size_t start = i;
    while (i < t.size()) {
      if (std::isdigit(static_cast<unsigned char>(t[i]))) {
        cleaned += t[i++];
        seen = true;
      } else if (t[i] == '_' && i > start && std::isdigit(static_cast<unsigned char>(t[i - 1])) && i + 1 < t.size() &&
                 std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
        ++i;
      } else {
        break;
      }
    }
  };
  digits(any_digit);
  if (i < t.size() && t[i] == '.') {
    cleaned += t[i++];
    digits(any_digit);
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "e5" do
  // not.
  if (!any_digit) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    cleaned += t[i++];
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) cleaned += t[i++];
    bool exp_digit = false;
    digits(exp_digit);
    // "1e" has to be refused here, because strtod would quietly read it as 1.
    if (!exp_digit) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return std::strtod(cleaned.c_str(), nullptr);  // out of range gives +-inf, as float() does
}

// Cuts, does not round, to whole cents, toward zero: 12.349 becomes 1234.9 cents, then 1234, then
// 12.34. Gives nullopt for amounts that have no usable cents.
std::optional<double> cut_to_cents(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  const double product = amount * CENTS_PER_DOLLAR;
  // The negated comparison also catches a finite amount whose product overflows to infinity, such
  // as 1e307.
  if (!(std::fabs(product) < 9007199254740992.0)) return std::nullopt;  // 2^53: no whole cents left
  return std::trunc(product) * DOLLARS_PER_CENT;
}

// Adds thousands separators to the formatted amount: the text "-1234567.50" becomes
// "-1,234,567.50".
std::string money_grouped(double value) {
  std::string text = pytext::money(value);
  std::string sign;
  // The sign is taken off first because it would count as a digit in the grouping and turn
  // "-123.00" into "-,123.00".
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string grouped;
  for (std::size_t k = 0; k < whole.size(); ++k) {
    // A comma goes in wherever the number of digits still to come is a multiple of three, except
    // before the first digit.
    if (k > 0 && (whole.size() - k) % 3 == 0) grouped += ',';
    grouped += whole[k];
  }
  return sign + grouped + (dot == std::string::npos ? std::string() : text.substr(dot));
}

// With a terminal UI each run keeps its own style and unstyled runs take base_style. Without one,
// the runs are joined and printed in base_style alone, so the text must make sense without the
// separate colours.
void cout_runs(const std::vector<StyledSegment>& runs, std::string_view base_style) {
  if (auto* session = try_get_state(); session && session->tui) {
    std::vector<StyledSegment> styled = runs;
    for (auto& run : styled) {
      if (run.style.empty()) run.style = std::string(base_style);
    }
    session->tui->print_styled(styled);
    return;
  }
  std::string all;
  for (const auto& run : runs) all += run.text;
  cout(all, base_style);
}

// Removes control characters, the escape character 0x1B among them, so that a printed address
// cannot send control sequences to the terminal. All other bytes are kept in order.
std::string printable_url(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080..U+009F, are \xC2\x80..\xC2\x9F in UTF-8.
    if (c == 0xC2 && i + 1 < url.size()) {
      const unsigned char next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Skips the second byte of the pair as well; otherwise a lone continuation byte would be
        // left in the output. Other characters that start with 0xC2, such as the pound sign, keep
        // both bytes.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

asio::awaitable<bool> open_backend_url(std::string url) {
  // The prefix test is case-sensitive and looks only at the start of the text. A refused address
  // and a browser that failed to open both give false, so callers need one fallback for the two
  // cases.
  if (url.rfind("https://", 0) != 0 || !browser::is_openable_url(url)) {
    logger::root()->warn("Refused to open a payment page address that is not https.");
    co_return false;
  }
  bool opened = false;
  try {
    opened = co_await browser::open_url(std::move(url));
  } catch (const std::exception& e) {
    logger::root()->warn("Could not open the browser: {}", e.what());
  }
  co_return opened;
}

// ---- Reads --------------------------------------------------------------------------------------

asio::awaitable<std::optional<double>> get_user_balance(std::optional<std::string> user_id,
                                                        std::optional<std::string> id_token) {
  auto log = logger::root();
  // Without a user id the text "None" takes its place, both in the document path and in the log
  // lines.
  const std::string uid = user_id.value_or("None");
  std::exception_ptr failure;
  std::optional<double> result;
  try {
    std::string path = "billing/" + uid;
    Json document = co_await firebase::get_document(std::move(path), id_token.value_or("None"));
    if (!document.is_object()) throw std::invalid_argument("The billing document is not a map.");
    Json fields = Json::object();
    if (auto it = document.find("fields"); it != document.end()) {
      if (!it->is_object()) throw std::invalid_argument("The billing document's 'fields' is not a map.");
      fields = *it;
    }
    // balance_musd takes precedence over balance. The first is in millionths of a dollar and is
    // divided, the second is already in dollars and is used as it is.
    const Json micro = map_member(fields, "balance_musd");
    const Json legacy = map_member(fields, "balance");
    bool found = false;
    // integerValue is tried before doubleValue. A malformed entry is logged and the search goes
    // on, first to the other encoding and then to the balance field, so one bad entry does not
    // hide a readable one.
    for (const char* key : {"integerValue", "doubleValue"}) {
      if (found || !micro.contains(key)) continue;
      auto v = std::string(key) == "integerValue" ? integer_value(micro[key]) : double_value(micro[key]);
      if (v) {
        result = *v / MICRO_DOLLARS_PER_DOLLAR;
        found = true;
      } else {
        log->warn("Micro-dollar balance for user {} is malformed.", uid);
      }
    }
    for (const char* key : {"integerValue", "doubleValue"}) {
      if (found || !legacy.contains(key)) continue;
      // Both encodings go through double_value here, so an integerValue holding the text "12.5" is
      // read as 12.5 dollars.
      auto v = double_value(legacy[key]);
      if (v) {
        result = *v;
        found = true;
      }
    }
    // No readable field is a warning, not an error: the function returns an empty result, as it
    // does after a failed read.
    if (!found) log->warn("Balance field for user {} is missing 'integerValue' or 'doubleValue'.", uid);
  } catch (const std::exception&) {
    failure = std::current_exception();
    result.reset();
  }
  if (failure) {
    // The status error may be wrapped in other exceptions, so the whole chain is searched. A 404
    // means that the user has no billing document and is logged only as a warning; other failures
    // are logged as errors. In each case the caller gets an empty result.
    if (const auto* status = find_in_chain<http::StatusError>(failure)) {
      if (status->status() == HTTP_NOT_FOUND) {
        log->warn("Billing document not found for user {}. Treating balance as None", uid);
      } else {
        log->error("Failed to retrieve balance for user {} due to HTTP error: {}", uid, status->what());
      }
    } else {
      std::string text;
      try {
        // Rethrowing is the way to get at the message of an exception held in an exception_ptr.
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        text = e.what();
      }
      log->error("An unexpected error occurred while retrieving balance for user {}: {}\nTraceback: {}", uid, text,
                 describe_error_chain(failure));
    }
  }
  co_return result;
}

// A failed download counts as "no payment details" and gives false, while a document that arrives
// in the wrong shape throws. Callers must be ready for both.
asio::awaitable<bool> payment_details_provided(std::optional<std::string> user_id,
                                               std::optional<std::string> id_token) {
  Json document;
  bool read = false;
  try {
    std::string path = "billing/" + user_id.value_or("None");
    document = co_await firebase::get_document(std::move(path), id_token.value_or("None"));
    read = true;
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) co_return false;
  if (!document.is_object()) throw std::invalid_argument("The billing document is not a map.");
  Json fields = Json::object();
  if (const Json* f = object_member(document, "fields")) {
    if (!f->is_object()) throw std::invalid_argument("The billing document's 'fields' is not a map.");
    fields = *f;
  }
  const std::string customer = customer_text(fields, "stripe_customer_id");
  const std::string method = customer_text(fields, "stripe_payment_method_id");
  // Both ids must be present and carry Stripe's own prefixes; an empty text from customer_text
  // fails the test.
  co_return customer.rfind("cus_", 0) == 0 && method.rfind("pm_", 0) == 0;
}

// Builds the charge settings with all four keys present, which setting_number relies on. User
// values are copied without a type check, and a key set to null counts as set: it does not get the
// default, and setting_number throws on it.
Json apply_config_defaults() {
  const Json& settings = get_state().user_settings;
  Json section = Json::object();
  if (settings.is_object()) {
    if (auto it = settings.find("balance"); it != settings.end()) {
      if (!it->is_object()) throw std::invalid_argument("The user settings' 'balance' entry is not a map.");
      section = *it;
    }
  }
  Json config = Json::object();
  config["auto_charge"] = section.contains("auto_charge") ? section["auto_charge"] : Json(false);
  config["charge_amount"] = section.contains("charge_amount") ? section["charge_amount"] : Json(env::DEFAULT_CHARGE_AMOUNT);
  config["trigger_balance"] = section.contains("trigger_balance") ? section["trigger_balance"] : Json(env::DEFAULT_TRIGGER_BALANCE);
  config["charge_cooldown"] =
      section.contains("charge_cooldown") ? section["charge_cooldown"] : Json(env::AUTO_CHARGE_COOLDOWN_SECONDS);
  return config;
}

void print_low_balance_warning(double current_balance) {
  cout_runs({{"\nWarning: Your current balance (", ""},
             {dollars(current_balance), "red"},
             {") is now below the minimum required (", ""},
             {dollars(env::MIN_BALANCE), "green"},
             {"). Operations requiring funds may fail.", "red"}});
}

// Prints advice only and blocks nothing. It compares with the default trigger, not with the one in
// the user's settings, and stays silent when the balance cannot be read.
asio::awaitable<void> check_and_warn_low_balance() {
  co_await firebase::ensure_valid_token();
  auto user_id = get_state().auth.user_id;
  auto id_token = get_state().auth.firebase_id_token;
  auto balance = co_await get_user_balance(std::move(user_id), std::move(id_token));
  if (balance && *balance < env::DEFAULT_TRIGGER_BALANCE) {
    cout("\nYour balance (" + dollars(*balance) +
             ") is low. We recommend increasing your balance before running the next goal. Use the /add-funds command.",
         "yellow");
  }
}

// ---- Gate and automatic top-up ------------------------------------------------------------------

asio::awaitable<bool> ensure_balance() {
  // Wait for the token check before reading auth from the state, so that the reads below use the
  // token as it stands afterwards.
  co_await firebase::ensure_valid_token();
  const Json config = apply_config_defaults();
  auto current = co_await get_user_balance(get_state().auth.user_id, get_state().auth.firebase_id_token);
  // An unreadable balance refuses the work and starts no charge, since the amount needed is
  // unknown.
  if (!current) {
    cout(UNREADABLE_BALANCE, "red");
    co_return false;
  }
  const double trigger_balance = setting_number(config, "trigger_balance");
  // Both limits must hold, so a trigger set below the minimum balance does not let a too-small
  // balance through.
  if (*current >= trigger_balance && *current >= env::MIN_BALANCE) co_return true;

  // With auto-charge off only the minimum balance blocks. If the trigger were 5 and the minimum 1,
  // a balance of 3 would pass without a message and 0.50 would be refused.
  if (!pyjson::py_truthy(config["auto_charge"])) {
    if (*current < env::MIN_BALANCE) {
      cout_runs({{"\nYour balance (", ""},
                 {dollars(*current), "red"},
                 {") is below the minimum threshold (", ""},
                 {dollars(env::MIN_BALANCE), "green"},
                 {"). Auto-charge is disabled. Use /add-funds to add credit.", ""}},
                "yellow");
      analytics::track_auto_topup_failure(get_state().auth.user_id, nullptr, "auto_charge_disabled");
      co_return false;
    }
    co_return true;
  }

  double charge_amount = setting_number(config, "charge_amount");
  // A configured amount below the minimum charge is raised to it, not rejected. This comes before
  // the cut to cents, so the amount announced, charged and reported is the same value.
  if (charge_amount < env::MIN_CHARGE) charge_amount = env::MIN_CHARGE;
  const auto cents = cut_to_cents(charge_amount);
  if (!cents) throw std::invalid_argument("The auto-charge setting 'charge_amount' is not a usable amount.");
  charge_amount = *cents;

  // Checked before the charge so that a user without a saved card gets a hint on how to add one
  // and no payment request is sent.
  const bool details_available =
      co_await payment_details_provided(get_state().auth.user_id, get_state().auth.firebase_id_token);
  if (!details_available) {
    cout("\nAutomatic payment could not be initiated because no saved payment method was found. Use /payment-details to add a payment method.",
         "yellow");
    analytics::track_auto_topup_failure(get_state().auth.user_id, charge_amount, "missing_payment_method");
    co_return false;
  }

  cout("\nYour balance (" + dollars(*current) + ") is below the trigger amount (" + dollars(trigger_balance) +
           "). Attempting automatic top-up of " + dollars(charge_amount) + "...",
       "yellow");
  auto new_balance = co_await exec_auto_charge(get_state().auth.user_id, get_state().auth.firebase_id_token, charge_amount);
  // The charge may give no balance, either because it failed or because the reply left it out, so
  // the billing document is read again.
  if (!new_balance) new_balance = co_await get_user_balance(get_state().auth.user_id, get_state().auth.firebase_id_token);
  if (!new_balance) {
    cout(UNREADABLE_BALANCE, "red");
    co_return false;
  }
  if (*new_balance < env::MIN_BALANCE) print_low_balance_warning(*new_balance);
  // The balance decides, not the success of the charge: after a failed top-up the work may still
  // go on if the balance is at or above the minimum.
  co_return *new_balance >= env::MIN_BALANCE;
}

// Sends one payment request with the user's token and checks the shape of the reply. Errors from
// the cloud function and malformed replies are thrown; exec_auto_charge relies on this to tell a
// refusal from a normal reply.
asio::awaitable<PaymentReply> request_payment(std::optional<std::string> user_id, double amount, bool is_auto_charge) {
  Json payload = Json::object();
  payload["user_id"] = user_id ? Json(*user_id) : Json(nullptr);
  payload["amount"] = amount;
  payload["is_auto_charge"] = is_auto_charge;
  firebase::TriggerOptions options;
  options.use_auth_token = true;
  Json response = co_await firebase::trigger_function(FirebaseFunction::TAKE_PAYMENT, std::move(payload), options);
  if (!response.is_object()) throw std::invalid_argument("The payment reply is not a map.");
  PaymentReply reply;
  // Only a JSON true counts as success; a missing key, the number 1 or the text "true" reads as
  // failure.
  reply.success = response.contains("success") && response["success"].is_boolean() && response["success"].get<bool>();
  if (const Json* p = object_member(response, "payload")) {
    if (!p->is_object()) throw std::invalid_argument("The payment reply's payload is not a map.");
    reply.payload = *p;
  }
  co_return reply;
}

// Tries one automatic charge, tells the user how it went and returns the balance the backend
// reported, or nothing if it reported none. An empty result therefore does not mean that the
// charge failed.
asio::awaitable<std::optional<double>> exec_auto_charge(std::optional<std::string> user_id,
                                                        std::optional<std::string> id_token, double amount) {
  // Declared outside the try so that a balance already taken from the reply is still returned if a
  // later step throws.
  std::optional<double> balance;
  std::exception_ptr failure;
  try {
    auto [success, reply_payload] = co_await request_payment(user_id, amount, true);
    balance = reported_number(reply_payload, "balance");
    const Json code = reply_payload.contains("response_code") ? reply_payload["response_code"] : Json(nullptr);

    if (success) {
      std::string balance_text;
      if (balance) {
        balance_text = "$" + money_grouped(*balance);
      } else {
        // This read only fills the message. The function still returns an empty balance, and
        // ensure_balance then does its own read.
        auto user_balance = co_await get_user_balance(user_id, id_token);
        balance_text = user_balance ? "$" + money_grouped(*user_balance) : "(unavailable)";
      }
      // "waited" means another instance took the payment, so the amount is not announced as
      // charged here and no top-up event is sent, which would count the payment twice.
      if (code.is_string() && code.get<std::string>() == "waited") {
        cout_runs({{"\nWaited for another instance to take the payment. ", ""},
                   {"Your current balance is now: ", ""},
                   {balance_text, "green"}});
      } else {
        cout_runs({{"\nAutomatic payment of ", ""},
                   {dollars(amount), "green"},
                   {" has been processed successfully! Your current balance is now: ", ""},
                   {balance_text, "green"}});
        analytics::track_auto_topup_success(user_id, amount);
      }
      co_return balance;
    }
    // Reached when the request went through but the reply did not report success; the balance it
    // may carry is still returned.
    cout("\nAutomatic payment of " + dollars(amount) + " was unsuccessful.", "red");
    analytics::track_auto_topup_failure(user_id, amount, "unknown");
    co_return balance;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }

  // An HTTP error status is a refusal whose body may hold a response code and a balance, so it
  // gets a specific message. Failures with no status in their chain, such as a malformed reply,
  // fall through to the generic message below.
  if (const auto* refused = find_in_chain<http::StatusError>(failure)) {
    const Json refusal = refusal_payload(refused->response().body);
    const Json code = refusal.contains("response_code") ? refusal["response_code"] : Json(nullptr);
    const RefusalOutcome outcome = auto_refusal(code, amount);
    cout(outcome.message, "red");
    analytics::track_auto_topup_failure(user_id, amount, outcome.reason);
    co_return reported_number(refusal, "balance");
  }
  cout("\nAutomatic payment of " + dollars(amount) + " was unsuccessful.", "red");
  analytics::track_auto_topup_failure(user_id, amount, "unknown");
  co_return balance;
}

}  // namespace zembra
