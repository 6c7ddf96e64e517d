// /add-funds against the loopback stand-in: amount checks, the saved-card charge with every reply
// and refusal, and the checkout page.
#include "command_handlers/topup_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "support/billing_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
using Piece = std::pair<std::string, std::string>;

// Runs /add-funds against a local server and checks what the user sees, what is sent and which
// analytics event follows. An amount is first checked for presence, form and minimum; with a saved
// card it is then charged through take_payment, and without one a checkout page is requested
// through get_payment_details. Tests set the billing document, optionally script a server reply,
// call add_funds and then read the recorder and the server's request list. Both records
// accumulate, so loops clear what they count.
std::vector<Piece> runs(const std::vector<StyledSegment>& segments) {
  std::vector<Piece> out;
  for (const auto& s : segments) out.emplace_back(s.text, s.style);
  return out;
}

class TopupCmdTest : public testkit::BillingFixture {
 protected:
  void SetUp() override {
    BillingFixture::SetUp();
    sign_in();
  }
  void add_funds(std::optional<std::string> amount) { run(topup_cmd(std::move(amount))); }
  void script(const std::string& function, int status, const Json& body) {
    server().script_reply("POST", "/v1_19_" + function, status, body);
  }
  // True when the input was disabled once for this command, enabled once, and the enabling was the
  // last event. The counts are tested first, so back() is not reached on an empty list.
  bool handed_back_once() {
    std::size_t disables = 0, enables = 0;
    for (const auto& e : styled_ui.events) {
      disables += e == "disable_input:Adding funds";
      // Matches by prefix, because the text after the colon may vary.
      enables += e.rfind("enable_input:", 0) == 0;
    }
    return disables == 1 && enables == 1 && styled_ui.events.back().rfind("enable_input:", 0) == 0 && !styled_ui.input_disabled;
  }
};

TEST_F(TopupCmdTest, MissingAmountAsksForOneWithoutTouchingTheInput) {
  // An absent amount and one made of blanks must give the same prompt.
  for (std::optional<std::string> amount : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    styled_ui.clear();
    add_funds(amount);
    EXPECT_EQ(styled_ui.printed, (std::vector<testkit::RecordingUi::Printed>{{"\nPlease provide an amount.", "yellow"},
                                                                             {"Usage: /add-funds <amount>", "white"}}));
    // No events means the input was never disabled: the amount is checked before the prompt is
    // taken away.
    EXPECT_TRUE(styled_ui.events.empty());
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(TopupCmdTest, AmountsThatAreNotFiniteNumbersAreRefused) {
  // "1e999" overflows a double, while "1e300" still fits in one and is refused with the same
  // message.
  for (const char* text : {"abc", "$10", "1,5", "inf", "nan", "-Infinity", "1e999", "1e300"}) {
    SCOPED_TRACE(text);
    styled_ui.clear();
    add_funds(text);
    EXPECT_EQ(styled_ui.printed, (std::vector<testkit::RecordingUi::Printed>{
                                     {"\nInvalid amount. Please enter a positive numeric value for the funds to add.", "red"}}));
    EXPECT_TRUE(styled_ui.events.empty());
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(TopupCmdTest, AmountsBelowTheMinimumSendTheirEvent) {
  // Zero and negative amounts are valid numbers, so they get the minimum-payment message rather
  // than the invalid-amount one.
  for (const char* text : {"4.99", "0", "-20"}) {
    styled_ui.clear();
    add_funds(text);
    EXPECT_THAT(styled_ui.texts_in("yellow"), ElementsAre("\nMinimum payment allowed is $5.00."));
    EXPECT_TRUE(styled_ui.events.empty());
  }
  auto events = analytics_events(3);
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> params;
  for (const auto& e : events) {
    EXPECT_EQ(e["name"], "zc_add_funds_fail");
    params.push_back(e["params"].dump());
  }
  // The events are compared in any order, so the test does not depend on which one reaches the
  // server first. The amounts are reported as typed, including the negative one.
  EXPECT_THAT(params, ::testing::UnorderedElementsAre(R"({"amount":4.99,"reason":"Amount too low"})",
                                                      R"({"amount":0.0,"reason":"Amount too low"})",
                                                      R"({"amount":-20.0,"reason":"Amount too low"})"));
  EXPECT_TRUE(function_calls("take_payment").empty());
}

TEST_F(TopupCmdTest, SavedCardIsChargedTheAmountCutToCents) {
  // Extra digits are cut, not rounded: 10.999 becomes 10.99. 19.99 becomes 19.98 because 19.99 *
  // 100 in a double is slightly below 1999, and cutting leaves 1998 cents. Surrounding blanks are
  // ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "5.0"}, {"10.999", "10.99"}, {"5.004", "5.0"}, {"19.99", "19.98"}, {" 12.5 ", "12.5"}};
  // Balances are stored in millionths of a dollar, so this is $1,205.75; the flag says whether a
  // card is saved.
  set_billing(billing_fields(1'205'750'000, true));
  for (const auto& [text, sent] : cases) {
    SCOPED_TRACE(text);
    // Forgets the previous round's requests, so that exactly one take_payment call can be expected
    // below.
    server().clear_requests();
    add_funds(text);
    auto calls = function_calls("take_payment");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["amount"].dump(), sent);
    EXPECT_EQ(calls[0]["is_auto_charge"], false);
  }
}

TEST_F(TopupCmdTest, SuccessfulPaymentShowsTheNewBalanceAndHandsThePromptBack) {
  // $1,205.75 plus the $25.00 payment gives the $1,230.75 expected below, which also exercises the
  // thousands separator.
  set_billing(billing_fields(1'205'750'000, true));
  add_funds("25");
  ASSERT_EQ(styled_ui.styled.size(), 1u);
  EXPECT_THAT(runs(styled_ui.styled[0]),
              ElementsAre(Piece{"\nPayment of ", "default"}, Piece{"$25.00", "green"},
                          Piece{" has been processed successfully! Your current balance is now: ", "default"},
                          Piece{"$1,230.75", "green"}));
  EXPECT_TRUE(handed_back_once());
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_add_funds_success");
  EXPECT_EQ(events[0]["params"].dump(), R"({"amount":25.0})");
  EXPECT_EQ(charges().size(), 1u);
}

TEST_F(TopupCmdTest, ReplyWithoutBalanceIsReadAgainOrShownUnavailable) {
  set_billing(billing_fields(30'000'000, true));
  script("take_payment", 200, Json{{"success", true}});
  add_funds("10");
  EXPECT_EQ(runs(styled_ui.styled.at(0)).back(), (Piece{"$30.00", "green"}));

  styled_ui.clear();
  script("take_payment", 200, Json{{"success", true}, {"payload", Json::object()}});
  Json document_down = Json{{"method", "GET"}, {"path", "/v1/projects/zembra-standin/databases/(default)/documents/billing/" + uid},
                            {"status", 500}, {"json", Json::object()}, {"times", 1}};
  // The first document read is the saved-card check; the second, after the payment, fails.
  server().script(Json{{"method", "GET"}, {"path", document_down["path"]}, {"status", 200},
                       {"json", Json{{"fields", billing_fields(30'000'000, true)}}}});
  server().script(document_down);
  add_funds("10");
  // A failed balance read does not turn the payment into an error: the success line still appears,
  // with a placeholder for the balance.
  EXPECT_EQ(runs(styled_ui.styled.at(0)).back(), (Piece{"(unavailable)", "green"}));
}

TEST_F(TopupCmdTest, UnsuccessfulRepliesAndRefusals) {
  struct Case {
    const char* name;
    int status;
    Json body;
    std::string message;
    std::string reason;
  };
  const std::string not_processed = "\nError: The payment could not be processed.";
  // A 200 status is not enough: "success" must be the boolean true, and the text "true" counts as
  // a failure. The message and the analytics reason are chosen separately, so pending_balance is
  // reported as balance_update_error, while codes that a manual payment does not know fall back to
  // "unknown". The last body is a plain JSON string, so looking up fields in it must not break the
  // command.
  const std::vector<Case> cases = {
      {"success as text", 200, Json{{"success", "true"}}, "\nError: The payment could not be processed. Please try again later.", "unknown"},
      {"no code", 402, Json{{"success", false}, {"payload", Json::object()}}, not_processed, "unknown"},
      {"card_error", 402, Json{{"payload", {{"response_code", "card_error"}}}},
       "\nError: There was a problem using your provided card, please update your card details using the /payment-details command and try again.",
       "card_error"},
      {"stripe_error", 402, Json{{"payload", {{"response_code", "stripe_error"}}}},
       "\nError: Stripe was not able to process this transaction, please try again later.", "stripe_error"},
      {"pending_balance", 402, Json{{"payload", {{"response_code", "pending_balance"}}}},
       "\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this shortly; apologies for the inconvenience.",
       "balance_update_error"},
      {"missing_payment_details", 400, Json{{"payload", {{"response_code", "missing_payment_details"}}}},
       "\nError: Payment details have not been setup, please use the /payment-details command to setup your card for payment.",
       "missing_payment_details"},
      {"cooldown is an automatic-only code", 429, Json{{"payload", {{"response_code", "cooldown"}}}}, not_processed, "unknown"},
      {"a proxy's error page", 502, Json("<html>Bad Gateway</html>"), not_processed, "unknown"},
  };
  // The saved card is needed to reach take_payment; without it the command would ask for a
  // checkout page first.
  set_billing(billing_fields(10'000'000, true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    styled_ui.clear();
    // Analytics events are counted per case too, so the ones from earlier cases must go.
    server().clear_requests();
    script("take_payment", c.status, c.body);
    add_funds("10");
    EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre(c.message));
    EXPECT_TRUE(handed_back_once());
    auto events = analytics_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "zc_add_funds_fail");
    EXPECT_EQ(events[0]["params"]["reason"], c.reason);
    EXPECT_EQ(events[0]["params"]["amount"], 10.0);
  }
  // Scripted replies stand in for the payment function, so no case may leave a charge behind.
  EXPECT_TRUE(charges().empty());
}

TEST_F(TopupCmdTest, WithoutSavedCardTheCheckoutPageIsOpened) {
  set_billing(billing_fields(0, false));
  add_funds("12.5");
  auto calls = function_calls("get_payment_details");
  ASSERT_EQ(calls.size(), 1u);
  // Compares the serialized text, so the order of the keys matters as well as their values.
  EXPECT_EQ(calls[0].dump(), R"({"user_id":")" + uid + R"(","amount":12.5})");
  ASSERT_EQ(opened_urls.size(), 1u);
  EXPECT_EQ(opened_urls[0].rfind("https://checkout.stripe.standin/", 0), 0u);
  ASSERT_EQ(styled_ui.styled.size(), 1u);
  EXPECT_THAT(runs(styled_ui.styled[0]),
              ElementsAre(Piece{"\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:\n\n",
                              "default"},
                          Piece{opened_urls[0], "blue link " + opened_urls[0]}));
  EXPECT_TRUE(function_calls("take_payment").empty());
  EXPECT_TRUE(handed_back_once());
  // Events may arrive after the command has returned. The pause gives a stray one time to show up
  // before the list is checked for being empty.
  rt::run_until_complete(rt::sleep(std::chrono::milliseconds(100)));
  EXPECT_TRUE(analytics_events().empty());
}

TEST_F(TopupCmdTest, CheckoutFailuresAreReportedAndThePromptComesBack) {
  set_billing(billing_fields(0, false));
  struct Case {
    const char* name;
    int status;
    Json body;
    std::string message;
  };
  // A text payload is shown to the user as the error, while a missing one gives the general
  // message. A session address with plain http is treated like a failed request even though the
  // reply says success.
  const std::vector<Case> cases = {
      {"declined without text", 200, Json{{"success", false}}, "\nError: Failed to initiate checkout for payment details and fund addition."},
      {"declined with text", 200, Json{{"success", false}, {"payload", "Stripe is down"}}, "\nError: Stripe is down"},
      {"server error", 500, Json{{"success", false}}, "\nError: Failed to initiate checkout for payment details and fund addition."},
      {"an address that is not https", 200, Json{{"success", true}, {"payload", {{"session_url", "http://evil.test/pay"}}}},
       "\nError: Failed to initiate checkout for payment details and fund addition."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    styled_ui.clear();
    script("get_payment_details", c.status, c.body);
    add_funds("10");
    EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre(c.message));
    EXPECT_TRUE(handed_back_once());
  }
  // Checked after all the cases, so it also covers the http address: it was received but never
  // opened.
  EXPECT_TRUE(opened_urls.empty());
  EXPECT_TRUE(function_calls("take_payment").empty());
}

TEST_F(TopupCmdTest, CheckoutWithoutAddressGoesOnToChargeTheUnsavedCard) {
  set_billing(billing_fields(0, false));
  // Success without a session address means there is no page to open, so the command carries on to
  // the charge.
  script("get_payment_details", 200, Json{{"success", true}, {"payload", Json::object()}});
  add_funds("10");
  EXPECT_THAT(styled_ui.texts_in("red"),
              ElementsAre("\nError: Payment details have not been setup, please use the /payment-details command to setup your card for payment."));
  // The refusal shown above came from take_payment itself, which was called although no card is
  // saved.
  EXPECT_EQ(function_calls("take_payment").size(), 1u);
  EXPECT_TRUE(handed_back_once());
}

}  // namespace
}  // namespace zembra::command_handlers
