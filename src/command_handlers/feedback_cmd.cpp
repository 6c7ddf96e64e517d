/*
 * Reads a text from the user, trims and shortens it, wraps it with the account data into a
 * document of typed fields and creates that under "feedback". Errors have two levels: submit()
 * reports a failed send itself, so it does not come up again in feedback_cmd(), which handles the
 * rest, such as a missing terminal. Cancellation passes through submit() and is only logged at
 * debug level. Once the login check has passed, the prompt is handed back on the way out.
 */
#include "command_handlers/feedback_cmd.hpp"

#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "account/analytics.hpp"
#include "account/firebase.hpp"
#include "account/login.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {

namespace {

using Json = nlohmann::ordered_json;

// The first `limit` code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t limit) {
  // `i` is a byte offset moved one code point at a time, so the cut does not split a character's
  // bytes: with limit 1, "é!" (three bytes) is cut after byte 2. A shorter text comes back whole.
  std::size_t i = 0;
  for (std::size_t count = 0; count < limit && i < text.size(); ++count) pytext::next_code_point(text, i);
  return text.substr(0, i);
}

Json text_value(const std::optional<std::string>& value) {
  // The doubled braces build an object with one key, not an array; an absent value becomes
  // {"stringValue": null}.
  return Json{{"stringValue", value ? Json(*value) : Json(nullptr)}};
}

Json feedback_payload(const AuthState& auth, const std::string& feedback) {
  Json payload = Json::object();
  payload["email"] = text_value(auth.user_email);
  payload["user_id"] = text_value(auth.user_id);
  payload["created_at"] = Json{{"timestampValue", feedback_timestamp(std::chrono::system_clock::now())}};
  payload["feedback"] = Json{{"stringValue", feedback}};
  payload["read"] = Json{{"booleanValue", false}};
  payload["follow_up"] = Json{{"booleanValue", false}};
  return payload;
}

// Sends the document and reports the outcome; ordinary errors are reported, not raised.
asio::awaitable<void> submit(AuthState& auth, Json payload) {
  std::exception_ptr failure;
  try {
    co_await firebase::ensure_valid_token();
    // A refresh that failed has cleared the credentials (and said so): nothing is sent without them.
    if (!is_logged_in() || !auth.firebase_id_token)
      throw std::runtime_error("Authentication token requested but not available.");
    // Dereferencing the token relies on the check just above.
    Json created = co_await firebase::create_document("feedback", std::nullopt, std::move(payload),
                                                      *auth.firebase_id_token);
    (void)created;
    cout("\nThank you! Your feedback has been recorded.", "green");
    analytics::track_feedback_success(auth.user_id);
  } catch (const std::exception&) {
    // Cancellation must leave this function, or it would be shown as a failed send.
    if (rt::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  if (failure) {
    cout("\nThere was an error recording your feedback.", "red");
    analytics::track_feedback_failure(error_message(failure));
  }
}

}  // namespace

std::string feedback_timestamp(std::chrono::system_clock::time_point at) {
  // Rounding down, not toward zero, keeps the remainder between 0 and 999 even before the epoch:
  // -0.5 s gives second -1 and 500 ms. A remainder of 45 is printed as ".045".
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", date, static_cast<int>((ms - seconds).count()));
  return out;
}

asio::awaitable<void> feedback_cmd() {
  SessionStore& state = get_state();
  AuthState& auth = state.auth;
  Ui* tui = state.tui;
  if (!is_logged_in()) {
    cout("\nYou need to be logged in to provide feedback.", "red");
    co_return;
  }
  cout("\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;

  bool cancelled = false;
  std::exception_ptr unexpected;
  try {
    // Thrown inside the try so that it takes the same path as other unexpected errors.
    if (tui == nullptr) throw std::runtime_error("The terminal application is not running.");
    // Trimming comes first, so leading blanks do not use up the limit and a text of blanks only
    // counts as empty.
    std::string feedback_input = pytext::py_strip(co_await tui->wait_for_input());
    feedback_input = first_code_points(feedback_input, MAX_FEEDBACK_CHARS);
    if (feedback_input.empty()) {
      cout("\nFeedback submission cancelled or empty.", "yellow");
    } else {
      Json payload = feedback_payload(auth, feedback_input);
      tui->disable_input("Submitting feedback");
      co_await submit(auth, std::move(payload));
    }
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception()))
      cancelled = true;
    else
      unexpected = std::current_exception();
  } catch (...) {
    // Any other stop request goes on its way, with the prompt handed back first.
    receive_command();
    throw;
  }

  if (cancelled) {
    logger::root()->debug("feedback_cmd was cancelled by user (Ctrl+R or programmatic abort).");
  } else if (unexpected) {
    const std::string text = error_message(unexpected);
    cout("\nAn error occurred during feedback processing: " + text, "red");
    logger::root()->error("Error in feedback_cmd execution: {}\n{}", text, describe_error_chain(unexpected));
  }
  receive_command();
}

}  // namespace zembra::command_handlers
