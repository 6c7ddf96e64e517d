/*
 * Locks the input, asks a backend function for a payment page address, then opens that address and
 * prints it as a link. A reply marked as failed, a missing address and one that is not https each
 * print the same problem line but report their own reason to analytics. Exceptions captured from
 * the body are reported the same way, so the input is handed back at the end in these cases too.
 */
#include "command_handlers/card_cmd.hpp"

#include "account/analytics.hpp"
#include "account/balance.hpp"
#include "account/firebase.hpp"
#include "command_handlers/handler_support.hpp"
#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::command_handlers {
namespace {

using Json = nlohmann::ordered_json;

const std::string PROBLEM = "\nProblem opening Stripe page, try again later.";

}  // namespace

asio::awaitable<void> card_cmd() {
  auto& session = get_state();
  if (session.tui) session.tui->disable_input("Opening Stripe page");
  // A named closure: the body's coroutine refers to it until the body ends.
  auto body = [&]() -> asio::awaitable<void> {
    co_await firebase::ensure_valid_token();
    Json request = Json::object();
    request["user_id"] = get_state().auth.user_id ? Json(*get_state().auth.user_id) : Json(nullptr);
    firebase::TriggerOptions options;
    options.use_auth_token = true;
    Json reply = co_await firebase::trigger_function(FirebaseFunction::GET_PAYMENT_DETAILS, std::move(request), options);
    if (!reply.is_object()) throw std::invalid_argument("The payment details reply is not a map.");
    // A reply without "success" reads as null, which is falsy, and takes the failure branch below.
    if (pyjson::py_truthy(reply.contains("success") ? reply["success"] : Json(nullptr))) {
      Json payload = reply.contains("payload") ? reply["payload"] : Json::object();
      if (!payload.is_object()) throw std::invalid_argument("The payment details reply's payload is not a map.");
      Json url = payload.contains("session_url") ? payload["session_url"] : Json(nullptr);
      // An address that is not text becomes an empty string here. Thus null or "" ends as "No
      // session URL", while a number such as 5 is truthy, passes that test and is refused by the
      // https test, since an empty string lacks the prefix.
      const std::string address = url.is_string() ? url.get<std::string>() : std::string();
      if (!pyjson::py_truthy(url)) {
        cout(PROBLEM, "red");
        analytics::track_payment_details_failure(get_state().auth.user_id, "No session URL");
      } else if (address.rfind("https://", 0) != 0) {
        // Only the processor's https page is opened or offered as a link.
        logger::root()->warn("The payment details reply's address is not https; not opened.");
        cout(PROBLEM, "red");
        analytics::track_payment_details_failure(get_state().auth.user_id, "Invalid session URL");
      } else {
        co_await open_backend_url(address);
        const std::string shown = printable_url(address);
        cout_runs({{"\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:\n\n", "default"},
                   {shown, "blue link " + shown}});
        cout("\nNote: By default, the app automatically takes a payment of $10 when your balance drops below $2. To adjust or disable this feature, please use the /auto-charge command.");
        cout("\nYou can also use /add-funds to add funds to your account. ");
        analytics::track_payment_details_success(get_state().auth.user_id);
      }
    } else {
      // On failure the payload carries the reason, in whatever JSON shape it has; the user sees
      // only the general line.
      Json reason = reply.contains("payload") ? reply["payload"] : Json("Failed to retrieve payment details.");
      cout(PROBLEM, "red");
      analytics::track_payment_details_failure(get_state().auth.user_id, reason);
    }
  };
  std::exception_ptr failure = co_await capture_failure(body(), &receive_command);
  if (failure) {
    std::string reason;
    // Rethrowing is the way to get at the text of an exception held in an exception_ptr.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    cout(PROBLEM, "red");
    analytics::track_payment_details_failure(get_state().auth.user_id, reason);
  }
  receive_command();
}

}  // namespace zembra::command_handlers
