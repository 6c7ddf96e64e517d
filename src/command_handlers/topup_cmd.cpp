/*
 * Turns the typed text into a checked amount and then charges it or offers a checkout page.
 * topup_cmd does its checks with the input still enabled, disables it, and asks whether payment
 * details exist: if so, take_manual_payment charges at once, otherwise the backend's reply decides
 * between opening a page and charging after all. Both coroutines store a std::exception first and
 * report it after the try block, while cancellation passes through. Once the input is disabled,
 * each way out of topup_cmd has to call receive_command().
 */
#include "command_handlers/topup_cmd.hpp"

#include <cmath>

#include "account/analytics.hpp"
#include "account/balance.hpp"
#include "account/firebase.hpp"
#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/http.hpp"

namespace zembra::command_handlers {
namespace {

using Json = nlohmann::ordered_json;

const std::string INVALID_AMOUNT = "\nInvalid amount. Please enter a positive numeric value for the funds to add.";
const std::string CHECKOUT_FAILED = "Failed to initiate checkout for payment details and fund addition.";
const std::string PAYMENT_NOT_PROCESSED = "\nError: The payment could not be processed.";

std::string dollars(double v) { return "$" + pytext::money(v); }

// The message is shown to the user and the reason goes to analytics. They are kept apart because
// the reason need not equal the backend's code: "pending_balance" is recorded as
// "balance_update_error".
struct ManualRefusal {
  std::string message;
  std::string reason;
};

ManualRefusal manual_refusal(const Json& code) {
  const std::string c = code.is_string() ? code.get<std::string>() : std::string();
  if (c == "card_error")
    return {"\nError: There was a problem using your provided card, please update your card details using the /payment-details command and try again.",
            "card_error"};
  if (c == "stripe_error") return {"\nError: Stripe was not able to process this transaction, please try again later.", "stripe_error"};
  if (c == "pending_balance")
    return {"\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this shortly; apologies for the inconvenience.",
            "balance_update_error"};
  if (c == "missing_payment_details")
    return {"\nError: Payment details have not been setup, please use the /payment-details command to setup your card for payment.",
            "missing_payment_details"};
  return {PAYMENT_NOT_PROCESSED, "unknown"};
}

// The refusal's response code; a body that is not a JSON map (a proxy's error page) has none.
Json refusal_code(const std::string& body) {
  // With exceptions switched off, unparsable text yields a discarded value instead of throwing, so
  // a bad body cannot hide the refusal being reported. {"payload":{"response_code":"card_error"}}
  // gives "card_error"; a missing level gives null.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nullptr;
  auto p = parsed.find("payload");
  if (p == parsed.end() || !p->is_object()) return nullptr;
  auto c = p->find("response_code");
  return c == p->end() ? Json(nullptr) : *c;
}

Ui* tui() { return get_state().tui; }

// Which way the command took once the input was disabled, for the message of a failure.
enum class Stage { SavedCardCheck, Checkout, Payment };

}  // namespace

asio::awaitable<void> take_manual_payment(std::optional<std::string> user_id, std::optional<std::string> id_token,
                                          double amount) {
  std::exception_ptr failure;
  try {
    auto [success, reply_payload] = co_await request_payment(user_id, amount, false);
    if (success) {
      std::string balance_text;
      auto b = reply_payload.find("balance");
      if (b != reply_payload.end() && !b->is_null()) {
        if (!b->is_number()) throw std::invalid_argument("The payment reply's balance is not a number.");
        balance_text = "$" + money_grouped(b->get<double>());
      } else {
        // A reply without a balance, or with null, costs one more request; if that finds none
        // either, the payment is still reported as successful, with "(unavailable)" in place of
        // the figure.
        auto balance = co_await get_user_balance(user_id, id_token);
        balance_text = balance ? "$" + money_grouped(*balance) : "(unavailable)";
      }
      cout_runs({{"\nPayment of ", ""},
                 {dollars(amount), "green"},
                 {" has been processed successfully! Your current balance is now: ", ""},
                 {balance_text, "green"}});
      analytics::track_add_funds_success(user_id, amount);
    } else {
      cout("\nError: The payment could not be processed. Please try again later.", "red");
      analytics::track_add_funds_failure(user_id, amount, "unknown");
    }
    // Both answers of the backend end here, so the code after the try block runs only with
    // `failure` set.
    co_return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Searches the chain of nested exceptions, since the HTTP status error may be wrapped in others;
  // its response body is what the code is read from.
  if (const auto* refused = find_in_chain<http::StatusError>(failure)) {
    const Json code = refusal_code(refused->response().body);
    const ManualRefusal outcome = (code.is_null() || code == "") ? ManualRefusal{PAYMENT_NOT_PROCESSED, "unknown"} : manual_refusal(code);
    cout(outcome.message, "red");
    analytics::track_add_funds_failure(user_id, amount, outcome.reason);
    co_return;
  }
  // Failures without an HTTP answer, such as a lost connection, have no code to look up and get
  // the general message.
  cout(PAYMENT_NOT_PROCESSED, "red");
  analytics::track_add_funds_failure(user_id, amount, "unknown");
}

asio::awaitable<void> topup_cmd(OptText amount_str) {
  auto& session = get_state();
  const std::string text = amount_str ? pytext::py_strip(*amount_str) : std::string();
  // A missing parameter and one of blanks only get the same usage hint. These early returns need
  // no receive_command(), as the input is not yet disabled.
  if (text.empty()) {
    cout("\nPlease provide an amount.", "yellow");
    cout("Usage: /add-funds <amount>", "white");
    co_return;
  }
  const auto entered = parse_float_text(text);
  // Infinity, not-a-number and amounts too large to count in cents are no amounts.
  if (!entered || !std::isfinite(*entered) || !cut_to_cents(*entered)) {
    cout(INVALID_AMOUNT, "red");
    co_return;
  }
  if (*entered < env::MIN_CHARGE) {
    cout("\nMinimum payment allowed is " + dollars(env::MIN_CHARGE) + ".", "yellow");
    analytics::track_add_funds_failure(session.auth.user_id, *entered, "Amount too low");
    co_return;
  }
  const double charge_amount = *cut_to_cents(*entered);

  if (Ui* ui = tui()) ui->disable_input("Adding funds");
  // Moved on before each awaited call it stands for, so that the failure message below fits the
  // step that threw.
  Stage stage = Stage::SavedCardCheck;
  std::exception_ptr failure;
  try {
    const bool saved = co_await payment_details_provided(get_state().auth.user_id, get_state().auth.firebase_id_token);
    bool charge = saved;
    if (!saved) {
      stage = Stage::Checkout;
      Json request = Json::object();
      request["user_id"] = get_state().auth.user_id ? Json(*get_state().auth.user_id) : Json(nullptr);
      request["amount"] = charge_amount;
      firebase::TriggerOptions options;
      options.use_auth_token = true;
      Json reply = co_await firebase::trigger_function(FirebaseFunction::GET_PAYMENT_DETAILS, std::move(request), options);
      if (!reply.is_object()) throw std::invalid_argument("The checkout reply is not a map.");
      if (!pyjson::py_truthy(reply.contains("success") ? reply["success"] : Json(nullptr))) {
        std::string error_text = CHECKOUT_FAILED;
        // A text payload is shown as it is, any other kind as its JSON text; without a payload
        // CHECKOUT_FAILED stays.
        if (auto p = reply.find("payload"); p != reply.end()) error_text = p->is_string() ? p->get<std::string>() : p->dump();
        cout("\nError: " + error_text, "red");
      } else {
        // A missing payload reads as an empty map, thus has no address and takes the same way as a
        // reply without "session_url".
        Json payload = reply.contains("payload") ? reply["payload"] : Json::object();
        if (!payload.is_object()) throw std::invalid_argument("The checkout reply's payload is not a map.");
        Json url = payload.contains("session_url") ? payload["session_url"] : Json(nullptr);
        if (pyjson::py_truthy(url)) {
          const std::string address = url.is_string() ? url.get<std::string>() : url.dump();
          // rfind with position 0 can match only at the start, which makes it a prefix test. It is
          // case-sensitive, so an upper-case scheme is refused as well.
          if (address.rfind("https://", 0) != 0) {
            // Only the payment processor's https page is opened or offered as a link.
            logger::root()->warn("The checkout reply's address is not https; not opened.");
            cout("\nError: " + CHECKOUT_FAILED, "red");
          } else {
            // `charge` stays false on this way: the user pays on the checkout page, and nothing is
            // charged here.
            co_await open_backend_url(address);
            const std::string shown = printable_url(address);
            cout_runs({{"\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:\n\n",
                        "default"},
                       {shown, "blue link " + shown}});
          }
        } else {
          charge = true;  // no checkout page: the payment function decides about the card
        }
      }
    }
    if (charge) {
      stage = Stage::Payment;
      co_await take_manual_payment(get_state().auth.user_id, get_state().auth.firebase_id_token, charge_amount);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (...) {
    receive_command();  // cancellation: hand the prompt back, then let it pass
    throw;
  }
  if (failure) {
    logger::root()->error("The /add-funds command failed.\nTraceback: {}", describe_error_chain(failure));
    // take_manual_payment reports failed requests itself, so the payment text here covers only
    // what its own reporting throws.
    cout(stage == Stage::Payment ? PAYMENT_NOT_PROCESSED : "\nError: " + CHECKOUT_FAILED, "red");
  }
  receive_command();
}

}  // namespace zembra::command_handlers
