#include "account/analytics.hpp"

#include <ctime>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/standin_server.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using analytics::Json;
using testkit::header_value;
using testkit::make_jwt;
using testkit::ScopedEnv;

class AnalyticsTest : public testkit::StandinSessionFixture {
 protected:
  void SetUp() override {
    StandinSessionFixture::SetUp();
    sink_ = std::make_shared<testkit::RecordingSink>("analytics");
    logger::add_sink(sink_);
  }
  void TearDown() override {
    logger::remove_sink(sink_);
    StandinSessionFixture::TearDown();
  }

  // Calls the tracker on the loop, checks that it returned before anything was sent, then waits
  // (generously) until `expected` requests have been answered.
  Json track_and_wait(const std::function<void()>& tracker, std::size_t expected = 1) {
    // Starts as true so that the check below fails if the coroutine never gets as far as writing
    // it.
    bool sent_before_return = true;
    // The lambda captures nothing and gets pointers as parameters, because a coroutine copies its
    // parameters into its frame but leaves captures in the lambda object. The pointers refer to
    // locals of this function, which outlive the run.
    Json record = rt::run_until_complete(
        [](const std::function<void()>* t, std::size_t n, bool* early) -> asio::awaitable<Json> {
          (*t)();
          // The send task cannot have run yet: nothing reached the server.
          *early = !server().requests().empty();
          // A request is recorded on arrival and gains "client_stayed" later, so counting records
          // is not enough. Every record must have the key, not just the first n.
          co_await testkit::co_wait_until([n] {
            Json r = server().requests();
            bool answered = r.size() >= n;
            for (const auto& e : r) answered = answered && e.contains("client_stayed");
            return answered;
          });
          co_return server().requests();
        }(&tracker, expected, &sent_before_return));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns Json.
    EXPECT_FALSE(sent_before_return);
    return record;
  }

  // Runs the loop until a warning line arrives (or a generous limit passes).
  std::vector<std::string> wait_for_warnings() {
    rt::run_until_complete([](testkit::RecordingSink* sink) -> asio::awaitable<void> {
      co_await testkit::co_wait_until([sink] { return !sink->lines(spdlog::level::warn).empty(); });
      // Give a second warning, if there were one, the chance to show up.
      co_await rt::sleep(std::chrono::milliseconds(100));
    }(sink_.get()));
    // If the limit passed without a warning this is empty, and the callers' ElementsAre checks
    // then fail.
    return sink_->lines(spdlog::level::warn);
  }

  std::shared_ptr<testkit::RecordingSink> sink_;
};

TEST(SanitiseCommand, MakesTheEventSuffix) {
  // Hyphens turn into underscores, and what is neither a lower-case letter nor a hyphen is dropped
  // in these cases. Capitals are dropped too, not lowered: "/Add-Funds" loses A and F and leaves
  // "dd_unds". A leading hyphen is kept as an underscore, as "-/x" shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/payment-details", "payment_details"}, {"/add-funds", "add_funds"}, {"//goal", "goal"},
      {"/a/b", "ab"},           {"/Add-Funds", "dd_unds"},   {"/", ""},
      {"goal", "goal"},         {"/caf\xc3\xa9!", "caf"},   {"-/x", "_x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(analytics::sanitise_command(in), out) << in;
}

TEST_F(AnalyticsTest, EachTrackerSendsItsEventRecordSealedAndWithoutBearer) {
  // Signed in with a token near expiry: analytics must neither send nor refresh it.
  session().auth = AuthState{make_jwt({{"exp", static_cast<long long>(std::time(nullptr)) + 5}}), "rt-x", "u1", "a@b.c"};
  // The payload is compared as text, so key order and number format count: 25 and 25.0 would
  // differ. Each event string continues right after this prefix with the quoted event name and
  // closes the JSON.
  const std::string head = R"({"measurement_id":"G-STANDIN000","client_id":"zembra_console","events":[{"name":)";
  struct Case {
    const char* name;
    std::function<void()> track;
    std::string event;  // the rest after head
  };
  // A user id of nullopt leaves "user_id" out, while an empty one is sent as "". A null amount
  // stays in the add-funds failure but is dropped from the auto top-up events. Dev rates are
  // rounded to two places from their binary value: 0.125 and 0.375 are exact ties and go to the
  // even digit, giving 0.12 and 0.38, while 2.675 is stored slightly below the tie and gives 2.67.
  const std::vector<Case> cases = {
      {"startup", [] { analytics::track_startup(); }, R"("zc_startup","params":{}}]})"},
      {"command", [] { analytics::track_command("/payment-details", "u"); },
       R"("zc_cmd_payment_details","params":{}}],"user_id":"u"})"},
      {"command signed out", [] { analytics::track_command("/goal", std::nullopt); }, R"("zc_cmd_goal","params":{}}]})"},
      {"empty user id", [] { analytics::track_login_success(""); }, R"("zc_login_success","params":{}}],"user_id":""})"},
      {"login failure", [] { analytics::track_login_failure("Unable to login"); },
       R"("zc_login_fail","params":{"reason":"Unable to login"}}]})"},
      {"feedback failure", [] { analytics::track_feedback_failure("boom"); },
       R"("zc_feedback_fail","params":{"reason":"boom"}}]})"},
      {"add funds failure keeps none", [] { analytics::track_add_funds_failure("u", nullptr, "x"); },
       R"("zc_add_funds_fail","params":{"amount":null,"reason":"x"}}],"user_id":"u"})"},
      {"add funds success", [] { analytics::track_add_funds_success("u", 25); },
       R"("zc_add_funds_success","params":{"amount":25}}],"user_id":"u"})"},
      {"auto top-up failure drops none", [] { analytics::track_auto_topup_failure("u", nullptr, "auto_charge_disabled"); },
       R"("zc_auto_top_up_failure","params":{"reason":"auto_charge_disabled"}}],"user_id":"u"})"},
      {"auto top-up failure all none", [] { analytics::track_auto_topup_failure("u", nullptr, nullptr); },
       R"("zc_auto_top_up_failure","params":{}}],"user_id":"u"})"},
      {"auto top-up failure both", [] { analytics::track_auto_topup_failure("u", 10.0, "card_error"); },
       R"("zc_auto_top_up_failure","params":{"amount":10.0,"reason":"card_error"}}],"user_id":"u"})"},
      {"auto top-up success none", [] { analytics::track_auto_topup_success("u", nullptr); },
       R"("zc_auto_top_up_success","params":{}}],"user_id":"u"})"},
      {"auto top-up success", [] { analytics::track_auto_topup_success("u", 10.0); },
       R"("zc_auto_top_up_success","params":{"amount":10.0}}],"user_id":"u"})"},
      {"payment details failure", [] { analytics::track_payment_details_failure("u", "No session URL"); },
       R"("zc_payment_details_fail","params":{"reason":"No session URL"}}],"user_id":"u"})"},
      {"dev rate text", [] { analytics::track_dev_rate_update("u", "75"); },
       R"("zc_dev_rate_update","params":{"dev_rate":75.0}}],"user_id":"u"})"},
      {"dev rate half to even", [] { analytics::track_dev_rate_update("u", 0.125); },
       R"("zc_dev_rate_update","params":{"dev_rate":0.12}}],"user_id":"u"})"},
      {"dev rate 0.375", [] { analytics::track_dev_rate_update("u", 0.375); },
       R"("zc_dev_rate_update","params":{"dev_rate":0.38}}],"user_id":"u"})"},
      {"dev rate below the half", [] { analytics::track_dev_rate_update("u", 2.675); },
       R"("zc_dev_rate_update","params":{"dev_rate":2.67}}],"user_id":"u"})"},
      {"model failover", [] { analytics::track_model_failover("u", "gpt-x", "OPENAI", 2); },
       R"("zc_model_failover","params":{"model_name":"gpt-x","model_family":"OPENAI","fail_count":2}}],"user_id":"u"})"},
      {"llm stats", [] { analytics::track_llm_stats("u", 100, 20, 1.5, "m", "GEMINI"); },
       R"("zc_llm_stats","params":{"input_tokens":100,"output_tokens":20,"duration":1.5,"model_name":"m","llm_family":"GEMINI"}}],"user_id":"u"})"},
      {"low balance", [] { analytics::track_low_balance("u1"); }, R"("zc_low_balance","params":{}}],"user_id":"u1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the previous case's request would still be there, failing both the
    // sent-before-return check and the count of one.
    server().clear_requests();
    Json record = track_and_wait(c.track);
    // ASSERT, because record[0] below needs an element; a failure ends the whole test, not just
    // this case.
    ASSERT_EQ(record.size(), 1u);
    const Json& e = record[0];
    EXPECT_EQ(e["target"], "/v1_19_analytics");
    EXPECT_EQ(e["sealed_text"], head + c.event);
    EXPECT_FALSE(header_value(e, "Authorization").has_value());
  }
  EXPECT_TRUE(sink_->lines(spdlog::level::warn).empty());
  // The sink is not cleared between cases, so this expects exactly one info line per case.
  EXPECT_EQ(sink_->lines(spdlog::level::info).size(), cases.size());
  // Looks at the oldest line, so the startup case has to stay first in the table.
  EXPECT_THAT(sink_->lines(spdlog::level::info).front(),
              ::testing::StartsWith("Sending analytics event 'zc_startup' with payload: "));
}

TEST_F(AnalyticsTest, UnconvertibleDevRateSendsAndLogsNothing) {
  // "0x10" is in the list because hexadecimal text must not be read as 16.
  for (const Json& rate : {Json("abc"), Json(nullptr), Json::object(), Json("0x10"), Json("")}) {
    analytics::track_dev_rate_update("u", rate);
  }
  // The absence of a request cannot be waited for, so the loop runs for a fixed time in which a
  // wrongly started send could show up.
  rt::run_until_complete(rt::sleep(std::chrono::milliseconds(200)));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(sink_->lines(spdlog::level::info).empty());
  EXPECT_TRUE(sink_->lines(spdlog::level::warn).empty());
}

TEST_F(AnalyticsTest, FailedSendIsOneWarningAndNeverAnError) {
  server().script({{"path", "/v1_19_analytics"}, {"status", 500}, {"body", "down"}});
  // The server still answers with the 500, so this wait completes; the warning follows once the
  // client has handled that reply, hence the separate wait below.
  track_and_wait([] { analytics::track_goal_failure("u", "it broke"); });
  EXPECT_THAT(wait_for_warnings(),
              ::testing::ElementsAre(::testing::StartsWith(
                  "Failed to send analytics event 'zc_goal_fail': POST /v1_19_analytics failed with HTTP status 500")));
}

TEST_F(AnalyticsTest, UnreachableBackendIsOneWarning) {
  ScopedEnv nowhere("ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:1");
  rt::run_until_complete([]() -> asio::awaitable<void> {
    analytics::track_startup();
    co_return;
  }());
  // Only the prefix is matched, as the connection error text after it depends on the system.
  EXPECT_THAT(wait_for_warnings(),
              ::testing::ElementsAre(::testing::StartsWith("Failed to send analytics event 'zc_startup': POST /v1_19_analytics failed: ")));
}

TEST_F(AnalyticsTest, CancelledSendEndsWithoutWarning) {
  // The long delay holds the reply back, so the cancellation meets a request that is still in
  // flight.
  server().script({{"path", "/v1_19_analytics"}, {"delay_ms", 60000}, {"json", Json::object()}});
  bool cancelled = false;
  rt::run_until_complete([](bool* out) -> asio::awaitable<void> {
    rt::Task task = rt::spawn(analytics::send_to_google_analytics("zc_startup"), "send");
    // Cancelling before the request arrives could stop the task before it has sent anything.
    co_await testkit::co_wait_until([] { return !server().requests().empty(); });
    task.cancel();
    try {
      // join passes the task's cancellation on; had the send swallowed it and returned normally,
      // the flag would stay false.
      co_await rt::join(task);
    } catch (const rt::Cancelled&) {
      *out = true;
    }
  }(&cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(sink_->lines(spdlog::level::warn).empty());
}

}  // namespace
}  // namespace zembra
