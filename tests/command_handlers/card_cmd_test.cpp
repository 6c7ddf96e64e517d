// /payment-details against the stand-in: the page opened and linked, every failure reported once,
// and the prompt handed back on every path.
#include "command_handlers/card_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "support/billing_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;

// Runs the command against a scripted billing server and checks what the user sees, which page is
// opened, which analytics event goes out and whether input is given back. A test that needs a
// particular reply queues it before the command starts; the success test relies on the server's
// own reply. Failures show the user this one fixed line whatever went wrong, while the precise
// reason goes into the analytics event. A cancelled call is not a failure and prints nothing.
const std::string PROBLEM = "\nProblem opening Stripe page, try again later.";

class CardCmdTest : public testkit::BillingFixture {
 protected:
  void SetUp() override {
    BillingFixture::SetUp();
    sign_in();
  }
  // Sets the reply for the payment details call, so it has to run before the command does. The
  // body is placed under "json" as given, which lets a case send an empty object.
  void script(int status, const Json& body) {
    Json s{{"method", "POST"}, {"path", "/v1_19_get_payment_details"}, {"status", status}};
    s["json"] = body;
    server().script(s);
  }
  // ElementsAre asks for exactly these two events in this order, so a missing or second
  // enable_input fails, as does one that comes too early. The text after "enable_input:" is left
  // open.
  void expect_handed_back_once() {
    EXPECT_THAT(styled_ui.events, ElementsAre("disable_input:Opening Stripe page", ::testing::StartsWith("enable_input:")));
  }
};

TEST_F(CardCmdTest, OpensThePageAndPrintsTheLinkAndNotes) {
  run(card_cmd());
  auto calls = function_calls("get_payment_details");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dump(), R"({"user_id":")" + uid + R"("})");
  ASSERT_EQ(opened_urls.size(), 1u);
  const std::string url = opened_urls[0];
  // rfind with position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(url.rfind("https://checkout.stripe.standin/", 0), 0u);
  ASSERT_EQ(styled_ui.styled.size(), 1u);
  EXPECT_EQ(styled_ui.styled[0][0].text,
            "\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:\n\n");
  EXPECT_EQ(styled_ui.styled[0][1].text, url);
  // The link's target travels inside the style string, so the address has to appear there as well
  // as in the visible text.
  EXPECT_EQ(styled_ui.styled[0][1].style, "blue link " + url);
  // Leaves out the first printed entry and requires the two notes to be all that follows it.
  EXPECT_EQ(std::vector<Printed>(styled_ui.printed.begin() + 1, styled_ui.printed.end()),
            (std::vector<Printed>{
                {"\nNote: By default, the app automatically takes a payment of $10 when your balance drops below $2. To adjust or disable this feature, please use the /auto-charge command.",
                 "default"},
                {"\nYou can also use /add-funds to add funds to your account. ", "default"}}));
  expect_handed_back_once();
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_payment_details_success");
}

TEST_F(CardCmdTest, FailuresShowOneLineAndSendTheirReason) {
  struct Case {
    const char* name;
    int status;
    Json body;
    Json reason;
  };
  // A missing and an empty address give the same reason, and an address that is not https is
  // turned down before it can be opened. When the server declines with a text, that text becomes
  // the reason; a reply without a success key counts as declined and gets the general reason.
  const std::vector<Case> cases = {
      {"empty payload", 200, Json{{"success", true}, {"payload", Json::object()}}, "No session URL"},
      {"empty address", 200, Json{{"success", true}, {"payload", {{"session_url", ""}}}}, "No session URL"},
      {"not https", 200, Json{{"success", true}, {"payload", {{"session_url", "javascript:alert(1)"}}}}, "Invalid session URL"},
      {"declined with a text", 200, Json{{"success", false}, {"payload", "card service down"}}, "card service down"},
      {"no success key, no payload", 200, Json::object(), "Failed to retrieve payment details."},
      {"error status", 500, Json{{"success", false}}, "POST /v1_19_get_payment_details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    styled_ui.clear();
    // Forgets the requests of the case before, so that the single event expected below belongs to
    // this case.
    server().clear_requests();
    script(c.status, c.body);
    run(card_cmd());
    EXPECT_EQ(styled_ui.printed, (std::vector<Printed>{{PROBLEM, "red"}}));
    expect_handed_back_once();
    auto events = analytics_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "zc_payment_details_fail");
    if (c.status == 200) {
      EXPECT_EQ(events[0]["params"]["reason"], c.reason);
    } else {
      // For an error status the reason must name the method and path of the call; the rest of its
      // wording is not pinned down.
      EXPECT_THAT(events[0]["params"]["reason"].get<std::string>(), ::testing::HasSubstr(c.reason.get<std::string>()));
    }
  }
  // Checked once after the loop, which does not reset the list: a page opened in any case would
  // still be in it.
  EXPECT_TRUE(opened_urls.empty());
}

TEST_F(CardCmdTest, SignedOutSessionReportsTheMissingToken) {
  // Removes the token after SetUp has signed in. The command must then fail before sending its
  // request, yet show the same line and give input back.
  session().auth.firebase_id_token.reset();
  run(card_cmd());
  EXPECT_EQ(styled_ui.printed, (std::vector<Printed>{{PROBLEM, "red"}}));
  expect_handed_back_once();
  EXPECT_TRUE(function_calls("get_payment_details").empty());
}

TEST_F(CardCmdTest, CancellationHandsThePromptBackAndPassesOn) {
  // The reply is held back for far longer than the test can take: the cancellation always finds
  // the call on its way.
  Json s{{"method", "POST"}, {"path", "/v1_19_get_payment_details"}, {"status", 200}, {"delay_ms", 600000}};
  s["json"] = Json{{"success", true}};
  server().script(s);
  auto body = []() -> rt::awaitable<void> { co_await card_cmd(); };
  rt::Task task = rt::spawn(body(), "card");
  // Waits until the request has reached the server, so the cancellation strikes a call under way
  // and not a task that has yet to start.
  EXPECT_TRUE(testkit::drive_until([&] { return !function_calls("get_payment_details").empty(); }));
  task.cancel();
  // The coroutine uses the captured task through the lambda object, so the lambda is kept in a
  // named variable that outlives the run.
  auto waiter = [task]() -> rt::awaitable<bool> { co_return co_await rt::wait_done(task, testkit::kConditionLimit); };
  EXPECT_TRUE(rt::run_until_complete(waiter()));
  // The task must end as cancelled: the command may tidy up, but not swallow the cancellation.
  EXPECT_TRUE(task.cancelled());
  EXPECT_TRUE(styled_ui.printed.empty());
  expect_handed_back_once();
}

}  // namespace
}  // namespace zembra::command_handlers
