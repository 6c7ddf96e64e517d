// The balance reads, the balance gate and the automatic top-up against the loopback stand-in.
#include "account/balance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/state.hpp"
#include "support/billing_fixtures.hpp"
#include "support/signin_fixtures.hpp"

namespace zembra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Flattens one styled line into (text, style) pairs in printing order, so that a matcher can
// compare the wording and the colour of each piece together.
std::vector<std::pair<std::string, std::string>> runs(const std::vector<StyledSegment>& segments) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : segments) out.emplace_back(s.text, s.style);
  return out;
}

// Shared helpers for tests that write a billing document and top-up settings, run the account code
// against the loopback server, and then inspect prints, log lines and recorded requests. Amounts
// in the billing document are micro-dollars, so 1'500'000 is $1.50.
class BalanceTest : public testkit::BillingFixture {
 protected:
  // Takes the user id and token from the session at call time, so a test can spoil the token after
  // signing in and see how the next read fails.
  std::optional<double> read_balance() {
    return run(get_user_balance(session().auth.user_id, session().auth.firebase_id_token));
  }
  // Counts recorded GET requests whose path contains /billing/, which covers the balance read and
  // the saved-card check alike. A test that needs an exact number clears the request log first.
  std::size_t billing_reads() {
    std::size_t n = 0;
    // The condition yields 0 or 1, which is added to the count; the path is looked at only when
    // the method is GET.
    for (const auto& r : server().requests()) n += r["method"] == "GET" && r["path"].get<std::string>().find("/billing/") != std::string::npos;
    return n;
  }
  // Fixes the status and body of the payment endpoint's reply, so a test can try refusals, error
  // pages and odd shapes without arranging the state that would cause them.
  void script_payment(int status, const Json& body) {
    server().script_reply("POST", "/v1_19_take_payment", status, body);
  }
  // Balance 1.50 below a trigger of 2 with the top-up on and a saved card.
  void below_trigger_with_card(double charge_amount = 10) {
    sign_in();
    // 1.50 lies below the trigger of 2 but above the 0.20 minimum. The gate therefore attempts a
    // charge, yet still passes when that charge is refused and the balance stays as it was.
    set_billing(billing_fields(1'500'000, true));
    set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", charge_amount}, {"trigger_balance", 2}, {"charge_cooldown", 3600}});
  }
};

// Walks through the field shapes a billing document can hold. The micro-dollar field is tried
// first and the legacy dollar field is the fallback; a value in neither gives no balance.
TEST_F(BalanceTest, BalanceFieldsAreReadInTheirOrderOfPrecedence) {
  struct Case {
    const char* name;
    Json fields;
    std::optional<double> expected;
    // Concerns the micro-dollar field alone: a malformed legacy field leaves this false and shows
    // up as a missing balance instead.
    bool malformed_warning;
  };
  // Integers arrive as text and are divided by a million for micro-dollars: "2500000" gives 2.5
  // and beats the legacy 9.0. "1.5" is refused because the integer text must be whole, while the
  // same field sent as a double, 1234567, gives 1.234567.
  const std::vector<Case> cases = {
      {"micro-dollars win over the legacy field",
       Json{{"balance_musd", {{"integerValue", "2500000"}}}, {"balance", {{"doubleValue", 9.0}}}}, 2.5, false},
      {"negative micro-dollars", Json{{"balance_musd", {{"integerValue", "-500000"}}}}, -0.5, false},
      {"fractional integer text is malformed", Json{{"balance_musd", {{"integerValue", "1.5"}}}}, std::nullopt, true},
      {"micro-dollars as a double", Json{{"balance_musd", {{"doubleValue", 1234567}}}}, 1.234567, false},
      {"legacy dollars as an integer", Json{{"balance", {{"integerValue", "7"}}}}, 7.0, false},
      {"malformed micro-dollars fall through to the legacy field",
       Json{{"balance_musd", {{"integerValue", "abc"}}}, {"balance", {{"doubleValue", 3.25}}}}, 3.25, true},
      {"a malformed legacy field alone", Json{{"balance", {{"integerValue", "abc"}}}}, std::nullopt, false},
      {"no balance field at all", Json::object(), std::nullopt, false},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_billing(c.fields);
    // A new capture for each case keeps a warning logged by an earlier case from satisfying the
    // checks of this one.
    testkit::LogCapture logs;
    auto balance = read_balance();
    // Stops the test on a mismatch, because the comparison below dereferences both optionals once
    // the balance is known to exist.
    ASSERT_EQ(balance.has_value(), c.expected.has_value());
    if (balance) {
      EXPECT_DOUBLE_EQ(*balance, *c.expected);
    }
    // The warning and the result are independent: with "abc" in micro-dollars and 3.25 in the
    // legacy field, the warning is logged and 3.25 is still returned.
    EXPECT_EQ(logs.contains("Micro-dollar balance for user " + uid + " is malformed."), c.malformed_warning);
    // This line is expected exactly when no value comes out, whether the fields are absent or
    // malformed.
    EXPECT_EQ(logs.contains("Balance field for user " + uid + " is missing 'integerValue' or 'doubleValue'."),
              !c.expected.has_value());
  }
}

// Three causes give the same empty result to the caller, so the log line is what tells them apart:
// no document, a refused token, and a server that can't be reached.
TEST_F(BalanceTest, FailedReadsGiveNoneWithTheirOwnLogLine) {
  sign_in();  // no billing document yet: 404
  {
    testkit::LogCapture logs;
    EXPECT_FALSE(read_balance());
    EXPECT_TRUE(logs.contains("warning: Billing document not found for user " + uid + ". Treating balance as None"));
  }
  {
    // The document now exists, which leaves the bad token as the cause of the failure.
    set_billing(billing_fields(1'000'000, false));
    session().auth.firebase_id_token = "expired-or-forged";
    testkit::LogCapture logs;
    EXPECT_FALSE(read_balance());
    EXPECT_TRUE(logs.contains("error: Failed to retrieve balance for user " + uid + " due to HTTP error: "));
    EXPECT_FALSE(logs.contains("expired-or-forged")) << "the token never reaches the log";
  }
  {
    // Points the document address at a loopback port where no server is expected, so the request
    // fails before any HTTP status exists. That takes the "unexpected error" path rather than the
    // HTTP error path.
    testkit::ScopedEnv down("ZEMBRA_DOCUMENT_ROOT_URL", "http://127.0.0.1:1/v1/projects/p/databases/(default)/documents");
    testkit::LogCapture logs;
    EXPECT_FALSE(read_balance());
    EXPECT_TRUE(logs.contains("error: An unexpected error occurred while retrieving balance for user " + uid + ": "));
  }
}

// Both ids must be present, carry their prefix and be non-empty for a card to count as saved; one
// good id alone is not enough.
TEST_F(BalanceTest, SavedPaymentMethodNeedsBothWellFormedIds) {
  struct Case {
    const char* name;
    Json fields;
    bool expected;
  };
  // Wraps a plain text in the typed form that the billing document uses for strings.
  auto text = [](const char* v) { return Json{{"stringValue", v}}; };
  // Surrounding blanks are tolerated, so "  cus_A1 " counts, but "CUS_A1" does not. An empty
  // object stands for a field that exists without a text value.
  const std::vector<Case> cases = {
      {"trimmed ids", Json{{"stripe_customer_id", text("  cus_A1 ")}, {"stripe_payment_method_id", text("pm_B2")}}, true},
      {"prefix is case-sensitive", Json{{"stripe_customer_id", text("CUS_A1")}, {"stripe_payment_method_id", text("pm_B2")}}, false},
      {"empty method", Json{{"stripe_customer_id", text("cus_A1")}, {"stripe_payment_method_id", text("")}}, false},
      {"customer without a text", Json{{"stripe_customer_id", Json::object()}, {"stripe_payment_method_id", text("pm_B2")}}, false},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_billing(c.fields);
    EXPECT_EQ(run(payment_details_provided(session().auth.user_id, session().auth.firebase_id_token)), c.expected);
  }
  // A read that fails is "no card", without a log line.
  session().auth.firebase_id_token = "bad";
  // Created just before the failing read, so the check for an empty log covers that read and
  // nothing from the cases above.
  testkit::LogCapture logs;
  EXPECT_FALSE(run(payment_details_provided(session().auth.user_id, session().auth.firebase_id_token)));
  EXPECT_TRUE(logs.lines().empty());
}

// Compares serialized text, which also pins the key order, since this JSON type keeps insertion
// order.
TEST_F(BalanceTest, ConfigDefaultsFillOnlyMissingKeys) {
  // With no "balance" section at all, the result consists purely of defaults.
  session().user_settings = Json::object();
  EXPECT_EQ(apply_config_defaults().dump(),
            R"({"auto_charge":false,"charge_amount":10,"trigger_balance":2,"charge_cooldown":3600})");
  session().user_settings["balance"] = Json{{"auto_charge", true}};
  // A snapshot of the settings, compared after the call to show that defaults are filled into the
  // returned copy and not written back into the user's settings.
  const std::string before = session().user_settings.dump();
  EXPECT_EQ(apply_config_defaults().dump(),
            R"({"auto_charge":true,"charge_amount":10,"trigger_balance":2,"charge_cooldown":3600})");
  EXPECT_EQ(session().user_settings.dump(), before);
  // A section that is present but null is not treated as missing: it is refused with an exception
  // rather than replaced by defaults.
  session().user_settings["balance"] = nullptr;
  EXPECT_THROW(apply_config_defaults(), std::invalid_argument);
}

// The advice appears below a fixed $2, whatever the user's own trigger is, and the comparison uses
// the exact balance rather than the rounded text.
TEST_F(BalanceTest, LowBalanceAdviceUsesTheFixedThreshold) {
  struct Case {
    long long musd;
    std::optional<std::string> shown;
  };
  // 1'999'000 is 1.999, which is below 2 and so gets the advice, although it prints as $2.00.
  // Exactly 2'000'000 is not below and prints nothing. 3'000'000 stays silent even though it is
  // under the user's trigger of 5.
  const std::vector<Case> cases = {{2'000'000, std::nullopt}, {1'999'000, "$2.00"}, {-500'000, "$-0.50"}, {3'000'000, std::nullopt}};
  sign_in();
  set_auto_charge(Json{{"trigger_balance", 5}});  // the user's trigger is not the advice's threshold
  for (const auto& c : cases) {
    SCOPED_TRACE(c.musd);
    set_billing(billing_fields(c.musd, false));
    // Printed output accumulates, so it is emptied before each case; otherwise the exact match and
    // the emptiness check would see earlier lines.
    styled_ui.clear();
    run(check_and_warn_low_balance());
    if (c.shown) {
      EXPECT_THAT(styled_ui.texts_in("yellow"),
                  ElementsAre("\nYour balance (" + *c.shown +
                              ") is low. We recommend increasing your balance before running the next goal. Use the /add-funds command."));
    } else {
      EXPECT_TRUE(styled_ui.printed.empty());
    }
  }
  styled_ui.clear();
  session().auth.firebase_id_token = "bad";
  run(check_and_warn_low_balance());
  EXPECT_TRUE(styled_ui.printed.empty()) << "an unreadable balance prints nothing";
}

// The trigger comparison is strict: a balance of 2.00 against a trigger of 2 passes with no output
// and no payment call, although top-up is on and a card is saved.
TEST_F(BalanceTest, GatePassesAtTheTriggerWithoutCharging) {
  sign_in();
  set_billing(billing_fields(2'000'000, true));
  set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}});
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_TRUE(styled_ui.printed.empty());
  EXPECT_TRUE(function_calls("take_payment").empty());
}

// With top-up off, the trigger plays no part in the decision; the fixed minimum of $0.20 is what
// refuses.
TEST_F(BalanceTest, GateWithTopUpOffRefusesOnlyBelowTheMinimum) {
  sign_in();
  set_auto_charge(Json{{"auto_charge", false}, {"trigger_balance", 2}});
  // 0.19 is one cent under the minimum, the nearest refused amount in whole cents.
  set_billing(billing_fields(190'000, true));
  EXPECT_FALSE(run(ensure_balance()));
  ASSERT_EQ(styled_ui.styled.size(), 1u);
  EXPECT_THAT(runs(styled_ui.styled[0]),
              ElementsAre(std::pair<std::string, std::string>{"\nYour balance (", "yellow"}, std::pair<std::string, std::string>{"$0.19", "red"},
                          std::pair<std::string, std::string>{") is below the minimum threshold (", "yellow"},
                          std::pair<std::string, std::string>{"$0.20", "green"},
                          std::pair<std::string, std::string>{"). Auto-charge is disabled. Use /add-funds to add credit.", "yellow"}));
  // The refusal is also reported to analytics. Its parameters hold a reason but no amount, since
  // no charge was attempted.
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_auto_top_up_failure");
  EXPECT_EQ(events[0]["params"].dump(), R"({"reason":"auto_charge_disabled"})");

  // 0.20 is exactly the minimum and passes. 1.00 is under the trigger of 2 but passes as well,
  // because top-up is off.
  for (long long musd : {200'000LL, 1'000'000LL}) {
    styled_ui.clear();
    set_billing(billing_fields(musd, true));
    EXPECT_TRUE(run(ensure_balance())) << musd;
    EXPECT_TRUE(styled_ui.printed.empty());
  }
  EXPECT_TRUE(function_calls("take_payment").empty());
}

// Follows one complete top-up: the gate reads 1.50, announces and makes a charge of 10, reports
// 11.50 and passes. A second gate then shows that the new balance was really stored.
TEST_F(BalanceTest, TopUpChargesOnceAndLetsPaidWorkGoOn) {
  below_trigger_with_card();
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_THAT(styled_ui.texts_in("yellow"),
              ElementsAre("\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting automatic top-up of $10.00..."));
  ASSERT_EQ(styled_ui.styled.size(), 1u);
  EXPECT_THAT(runs(styled_ui.styled[0]),
              ElementsAre(std::pair<std::string, std::string>{"\nAutomatic payment of ", "default"},
                          std::pair<std::string, std::string>{"$10.00", "green"},
                          std::pair<std::string, std::string>{" has been processed successfully! Your current balance is now: ", "default"},
                          std::pair<std::string, std::string>{"$11.50", "green"}));
  auto calls = function_calls("take_payment");
  ASSERT_EQ(calls.size(), 1u);
  // Compares the whole serialized request, so the member order, the amount written as 10.0 and the
  // automatic-charge flag are all pinned.
  EXPECT_EQ(calls[0].dump(), R"({"user_id":")" + uid + R"(","amount":10.0,"is_auto_charge":true})");
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_auto_top_up_success");
  EXPECT_EQ(events[0]["params"].dump(), R"({"amount":10.0})");

  // The next gate finds the new balance and charges nothing.
  styled_ui.clear();
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_TRUE(styled_ui.printed.empty());
  // Counts the charges that went through, so it would also catch a second one made without any
  // message.
  EXPECT_EQ(charges().size(), 1u);
}

// The cooldown is enforced by the backend here: the client still sends the second request and
// learns from the reply that it is refused.
TEST_F(BalanceTest, BackendCooldownRefusesASecondAutomaticCharge) {
  sign_in();
  set_billing(billing_fields(1'500'000, true));
  // A trigger of 100 keeps the balance below it even after the first top-up (11.50), which is what
  // makes the second gate try to charge again.
  set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 100}});
  EXPECT_TRUE(run(ensure_balance()));
  styled_ui.clear();
  EXPECT_TRUE(run(ensure_balance())) << "11.50 is above the minimum although the second charge is refused";
  EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre("\nError: Automatic payment not allowed within the cooldown period."));
  EXPECT_EQ(charges().size(), 1u);
  // Two requests were sent but one charge was made; the difference is the refused attempt.
  EXPECT_EQ(function_calls("take_payment").size(), 2u);
}

// Amounts below 5 are raised to 5, and fractions of a cent are dropped, not rounded.
TEST_F(BalanceTest, ChargeAmountIsRaisedToTheMinimumAndCutToCents) {
  // 12.345 becomes 1234.5 cents, cut to 1234, hence 12.34. 19.99 times 100 falls just under 1999
  // in binary floating point, so the cut gives 1998 and 19.98 is sent.
  const std::vector<std::pair<double, std::string>> cases = {{3, "5.0"}, {12.345, "12.34"}, {19.99, "19.98"}, {10, "10.0"}};
  for (const auto& [setting, sent] : cases) {
    SCOPED_TRACE(setting);
    below_trigger_with_card(setting);
    // Forgets the requests of earlier rounds, so that exactly one payment call is expected in
    // each.
    server().clear_requests();
    // The gate's answer is not checked, as this test is about the amount in the request and not
    // about whether the charge goes through.
    run(ensure_balance());
    auto calls = function_calls("take_payment");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["amount"].dump(), sent);
  }
}

// With top-up on, a missing card refuses the gate even at 1.50, well over the 0.20 minimum. This
// differs from a charge that was tried and refused, after which the minimum decides.
TEST_F(BalanceTest, NoSavedCardRefusesEvenAboveTheMinimum) {
  sign_in();
  set_billing(billing_fields(1'500'000, false));
  set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", 12.345}, {"trigger_balance", 2}});
  EXPECT_FALSE(run(ensure_balance()));
  EXPECT_THAT(styled_ui.texts_in("yellow"),
              ElementsAre("\nAutomatic payment could not be initiated because no saved payment method was found. Use /payment-details to add a payment method."));
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  // 12.345 is reported as 12.34, so the amount has already been cut to cents when the missing card
  // is found.
  EXPECT_EQ(events[0]["params"].dump(), R"({"amount":12.34,"reason":"missing_payment_method"})");
  EXPECT_TRUE(function_calls("take_payment").empty());
}

// Each reply code is turned into a message for the user and a reason for analytics; the two are
// checked together because they don't always share a name.
TEST_F(BalanceTest, EachRefusalCodeHasItsMessageAndReason) {
  struct Case {
    Json code;
    std::string message;
    std::string reason;
  };
  // A missing code and an empty one behave the same. "pending_balance" is reported under a
  // different name, "balance_update_error". Codes are case-sensitive, so "Card_Error" is not
  // recognised and gets the general message with the amount.
  const std::vector<Case> cases = {
      {nullptr, "\nError: The payment could not be processed.", "unknown"},
      {"", "\nError: The payment could not be processed.", "unknown"},
      {"card_error", "\nError: There was a problem using your provided card, please update your card details using the /payment-details.", "card_error"},
      {"stripe_error", "\nError: Stripe was not able to process this transaction.", "stripe_error"},
      {"pending_balance",
       "\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this shortly; apologies for the inconvenience.",
       "balance_update_error"},
      {"missing_payment_details",
       "\nError: Payment details have not been setup, please use the /payment-details command to setup your card for payment.",
       "missing_payment_details"},
      {"cooldown", "\nError: Automatic payment not allowed within the cooldown period.", "cooldown"},
      {"wait_timeout", "\nError: Timed out waiting for another instance to take the payment.", "wait_timeout"},
      {"Card_Error", "\nAutomatic payment of $10.00 was unsuccessful.", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.dump());
    below_trigger_with_card();
    server().clear_requests();
    styled_ui.clear();
    Json payload = Json::object();
    // A null code leaves the member out altogether, so that case tests an absent code and not a
    // JSON null.
    if (!c.code.is_null()) payload["response_code"] = c.code;
    script_payment(402, Json{{"success", false}, {"payload", payload}});
    EXPECT_TRUE(run(ensure_balance())) << "the re-read balance of 1.50 is above the minimum";
    EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre(c.message));
    auto events = analytics_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "zc_auto_top_up_failure");
    EXPECT_EQ(events[0]["params"]["reason"], c.reason);
    EXPECT_EQ(events[0]["params"]["amount"], 10.0);
  }
}

// When a refusal already carries a balance, the gate decides on that value instead of reading the
// document again.
TEST_F(BalanceTest, RefusalBalanceIsUsedWithoutAnotherRead) {
  below_trigger_with_card();
  // The document and the reply disagree on purpose: 0.10 would refuse the gate and the reply's 1.5
  // lets it pass, so the result shows which one was used.
  set_billing(billing_fields(100'000, true));  // 0.10 in the document
  script_payment(429, Json{{"success", false}, {"payload", {{"response_code", "cooldown"}, {"balance", 1.5}}}});
  server().clear_requests();
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_EQ(billing_reads(), 2u) << "the gate's read and the card check; no read after the refusal";
}

TEST_F(BalanceTest, RefusalWithAnErrorPageIsARefusalWithoutCode) {
  below_trigger_with_card();
  // The body is a JSON string and not an object, so there is no payload, code or balance to take
  // from it. The gate falls back to the stored 1.50 and passes.
  script_payment(502, Json("<html><body>Bad Gateway</body></html>"));
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre("\nError: The payment could not be processed."));
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["params"]["reason"], "unknown");
}

TEST_F(BalanceTest, SuccessfulRepliesOfEveryShape) {
  {
    SCOPED_TRACE("waited: another instance paid");
    below_trigger_with_card();
    // "waited" means that a different instance paid: the notice names no amount, and no analytics
    // event is expected, since this instance made no charge.
    script_payment(200, Json{{"success", true}, {"payload", {{"balance", 1234.5}, {"response_code", "waited"}}}});
    EXPECT_TRUE(run(ensure_balance()));
    ASSERT_EQ(styled_ui.styled.size(), 1u);
    EXPECT_THAT(runs(styled_ui.styled[0]),
                ElementsAre(std::pair<std::string, std::string>{"\nWaited for another instance to take the payment. ", "default"},
                            std::pair<std::string, std::string>{"Your current balance is now: ", "default"},
                            std::pair<std::string, std::string>{"$1,234.50", "green"}));
    // Drives the loop for a moment, so that an event sent late would have arrived before the check
    // that there is none.
    rt::run_until_complete(rt::sleep(std::chrono::milliseconds(200)));
    EXPECT_TRUE(analytics_events().empty());
  }
  {
    SCOPED_TRACE("success is a text, not the boolean");
    below_trigger_with_card();
    server().clear_requests();
    styled_ui.clear();
    // Only the boolean true counts as success. The text "true" is reported as a failed payment,
    // yet the balance in the same reply is still used for the decision.
    script_payment(200, Json{{"success", "true"}, {"payload", {{"balance", 11.5}}}});
    EXPECT_TRUE(run(ensure_balance())) << "the reply's balance of 11.50 decides";
    EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre("\nAutomatic payment of $10.00 was unsuccessful."));
    EXPECT_EQ(analytics_events(1)[0]["params"]["reason"], "unknown");
  }
  {
    SCOPED_TRACE("no balance in the reply: read for the notice, then again by the gate");
    below_trigger_with_card();
    // Overrides the 1.50 set by the helper, so that the balance read after the charge falls below
    // the minimum.
    set_billing(billing_fields(100'000, true));
    server().clear_requests();
    styled_ui.clear();
    script_payment(200, Json{{"success", true}});
    EXPECT_FALSE(run(ensure_balance())) << "0.10 after the charge";
    EXPECT_EQ(runs(styled_ui.styled[0]).back().first, "$0.10");
    // The four reads are the gate's first read, the card check, the one for the success notice and
    // the gate's last one.
    EXPECT_EQ(billing_reads(), 4u);
    ASSERT_EQ(styled_ui.styled.size(), 2u);
    EXPECT_EQ(runs(styled_ui.styled[1])[0].first, "\nWarning: Your current balance (");
  }
}

// A successful charge does not pass the gate by itself. The resulting balance must reach 0.20:
// exactly 0.20 passes, while 0.15 is refused with a warning.
TEST_F(BalanceTest, MinimumBalanceAfterTheChargeDecides) {
  for (double after : {0.15, 0.20}) {
    SCOPED_TRACE(after);
    below_trigger_with_card();
    styled_ui.clear();
    script_payment(200, Json{{"success", true}, {"payload", {{"balance", after}}}});
    const bool passed = run(ensure_balance());
    EXPECT_EQ(passed, after >= 0.2);
    // The success notice is the first styled line in both rounds, so a second one can only be the
    // warning.
    const bool warned = styled_ui.styled.size() == 2;
    EXPECT_EQ(warned, after < 0.2);
    if (warned) {
      EXPECT_THAT(runs(styled_ui.styled[1]),
                  ElementsAre(std::pair<std::string, std::string>{"\nWarning: Your current balance (", "default"},
                              std::pair<std::string, std::string>{"$0.15", "red"},
                              std::pair<std::string, std::string>{") is now below the minimum required (", "default"},
                              std::pair<std::string, std::string>{"$0.20", "green"},
                              std::pair<std::string, std::string>{"). Operations requiring funds may fail.", "red"}));
    }
  }
}

TEST_F(BalanceTest, NetworkFailureOfTheChargeFallsBackToAnotherRead) {
  below_trigger_with_card();
  // Only the payment address is cut off; balance reads still work, which is why the gate can find
  // 1.50 again and pass.
  testkit::ScopedEnv down("ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:1");
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre("\nAutomatic payment of $10.00 was unsuccessful."));
  // With the balance unreadable too, the gate refuses.
  styled_ui.clear();
  // The payment override is still in force here, so now neither service can be reached and the
  // gate has no balance to decide on.
  testkit::ScopedEnv docs_down("ZEMBRA_DOCUMENT_ROOT_URL", "http://127.0.0.1:1/documents");
  EXPECT_FALSE(run(ensure_balance()));
  EXPECT_THAT(styled_ui.texts_in("red"),
              ElementsAre("\nUnable to retrieve your current balance. Please check your connection or try again later."));
}

// A balance of 0.15 is above the user's trigger of 0.10 but under the 0.20 minimum, and the
// minimum alone is enough to start a top-up. The message still quotes the trigger as the user set
// it.
TEST_F(BalanceTest, LowTriggerStillTopsUpBelowTheMinimum) {
  sign_in();
  set_billing(billing_fields(150'000, true));
  set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 0.1}});
  EXPECT_TRUE(run(ensure_balance()));
  EXPECT_THAT(styled_ui.texts_in("yellow"),
              ElementsAre("\nYour balance ($0.15) is below the trigger amount ($0.10). Attempting automatic top-up of $10.00..."));
}

// Covers the text helpers behind amounts: parsing what a user types, cutting to cents, formatting
// with separators, and stripping control characters from an address.
TEST(AmountText, PythonFloatGrammarAndCents) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Blanks around the number are ignored and a single underscore may stand between digits, so
  // "1_000" is 1000 but "1__0" and "_1" are refused. Currency signs, decimal commas, hexadecimal
  // and an exponent without digits give no value.
  const std::vector<Case> cases = {
      {"12.5", 12.5}, {"  12.5\t", 12.5}, {"1e2", 100}, {"1_000", 1000}, {".5", 0.5}, {"5.", 5}, {"-20", -20},
      {"abc", std::nullopt}, {"$10", std::nullopt}, {"1,5", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"0x10", std::nullopt}, {"", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_float_text(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value);
    }
  }
  // Infinity and NaN parse successfully, so a caller must reject them separately. "1e999"
  // overflows to infinity instead of failing.
  EXPECT_TRUE(std::isinf(*parse_float_text("inf")));
  EXPECT_TRUE(std::isinf(*parse_float_text("-Infinity")));
  EXPECT_TRUE(std::isinf(*parse_float_text("1e999")));
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));

  // Repeats the arithmetic step for step, so that an exact comparison holds; multiplying by 0.01
  // and dividing by 100 can differ in the last bit.
  EXPECT_EQ(*cut_to_cents(19.99), std::trunc(19.99 * 100) * 0.01);
  EXPECT_DOUBLE_EQ(*cut_to_cents(19.99), 19.98);
  EXPECT_DOUBLE_EQ(*cut_to_cents(5.004), 5.0);
  EXPECT_DOUBLE_EQ(*cut_to_cents(10.999), 10.99);
  // Non-finite input has no value in cents, and the finite but huge 1e300 is refused too.
  EXPECT_FALSE(cut_to_cents(INFINITY));
  EXPECT_FALSE(cut_to_cents(NAN));
  EXPECT_FALSE(cut_to_cents(1e300));

  EXPECT_EQ(money_grouped(1234.5), "1,234.50");
  EXPECT_EQ(money_grouped(-3.5), "-3.50");
  EXPECT_EQ(money_grouped(1234567.891), "1,234,567.89");
  // Formatting rounds where cut_to_cents truncates: 999.999 carries over to 1,000.00 and gains a
  // separator.
  EXPECT_EQ(money_grouped(999.999), "1,000.00");
  // The escape, bell and two-byte C1 control characters are dropped, while the printable text
  // between them stays.
  EXPECT_EQ(printable_url("https://x.test/\x1b]8;;evil\x07p\xc2\x9b"), "https://x.test/]8;;evilp");
}

}  // namespace
}  // namespace zembra
