/*
 * Prints the session's usage figures with the balance, and fills the handler table for the billing
 * commands. usage_cmd awaits the token and the balance before its first line of output, so an
 * exception there leaves only the error message, not half a report. The figures come from the
 * shared session state; the helpers before it only turn numbers into text or a colour.
 */
#include "command_handlers/usage_cmd.hpp"

#include <cmath>
#include <cstdio>

#include "account/balance.hpp"
#include "account/firebase.hpp"
#include "command_handlers/autotopup_cmd.hpp"
#include "command_handlers/card_cmd.hpp"
#include "command_handlers/handler_support.hpp"
#include "command_handlers/rate_cmd.hpp"
#include "command_handlers/registry.hpp"
#include "command_handlers/topup_cmd.hpp"
#include "command_handlers/upgrade_cmd.hpp"
#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {
namespace {

constexpr double GREEN_BALANCE_ABOVE = 5.0;

std::string thousands(double count) { return money_grouped(count / 1000.0) + "k"; }

// A whole rate drops its decimals: 50 gives "50", 62.5 gives "62.50". Infinity and not-a-number
// take the second form.
std::string rate_display(double rate) {
  char buffer[64];
  if (std::isfinite(rate) && rate == std::trunc(rate)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", rate);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f", rate);
  }
  return buffer;
}

// Both comparisons are strict, so a balance of exactly 5.0 is not green. The checks run from the
// top down, so their order matters.
std::string balance_colour(double balance) {
  if (balance > GREEN_BALANCE_ABOVE) return "green";
  if (balance > env::DEFAULT_TRIGGER_BALANCE) return "yellow";
  return "red";
}

}  // namespace

std::string format_hours_to_h_m(double hours) {
  if (!std::isfinite(hours) || hours < 0) hours = 0;
  // Rounds to whole minutes before splitting, so the minutes part never reaches 60: 1.999 hours
  // are 119.94 minutes, rounded to 120, giving "2h0m". 1.05 hours give "1h3m", without a leading
  // zero.
  const long long minutes = static_cast<long long>(std::nearbyint(hours * 60.0));
  return std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m";
}

asio::awaitable<void> usage_cmd() {
  auto& session = get_state();
  if (session.tui) session.tui->disable_input("Getting usage data");
  // A named closure: the body's coroutine refers to it until the body ends.
  auto body = [&]() -> asio::awaitable<void> {
    // Comes first because it may renew the token; the next line reads the token from the state
    // only afterwards.
    co_await firebase::ensure_valid_token();
    auto balance = co_await get_user_balance(get_state().auth.user_id, get_state().auth.firebase_id_token);
    const auto& usage = get_state().usage;

    cout("\nSession Stats:", "bold");
    cout("  Input tokens: " + thousands(static_cast<double>(usage.input_tokens)), "default");
    cout("  Output tokens: " + thousands(static_cast<double>(usage.output_tokens)), "default");
    cout("  Cost: $" + money_grouped(usage.session_cost), "default");

    cout("\nEst. Savings:", "bold");
    cout("  Developer time: " + format_hours_to_h_m(usage.total_dev_time), "default");
    const double rate = get_dev_rate();
    const double cost_saved = usage.total_dev_time * rate;
    cout_runs({{"  Developer cost: ", "white"},
               {"$" + money_grouped(cost_saved), "bold green"},
               {" @ $" + rate_display(rate) + "/h", "white"}});

    // A missing balance is not an exception: the figures above stay and only this line says so.
    if (balance) {
      cout_runs({{"\nCurrent Balance: ", ""}, {"$" + money_grouped(*balance), balance_colour(*balance)}});
    } else {
      cout_runs({{"\nCurrent Balance: ", ""}, {"(unavailable)", "red"}});
      logger::root()->warn("Could not display balance for user {} in /usage command as retrieval failed.",
                           get_state().auth.user_id.value_or("None"));
    }
  };
  std::exception_ptr failure = co_await capture_failure(body(), &receive_command);
  if (failure) {
    logger::root()->error("The /usage command failed.\nTraceback: {}", describe_error_chain(failure));
    cout("\nUnable to show usage data.", "red");
  }
  receive_command();
}

// The type given to handler<> has to fit the function's signature: /add-funds takes one optional
// text, /usage takes nothing.
void register_billing_commands() {
  handler<AsyncHandler>("/usage") = &usage_cmd;
  handler<AsyncHandler>("/payment-details") = &card_cmd;
  handler<AsyncTextHandler>("/add-funds") = &topup_cmd;
  handler<PlainParamsHandler>("/auto-charge") = &autotopup_cmd;
  handler<PlainParamsHandler>("/dev-rate") = &rate_cmd;
  handler<AsyncHandler>("/upgrade") = &upgrade_cmd;
}

}  // namespace zembra::command_handlers
