#include "support/billing_fixtures.hpp"

#include <chrono>

#include "foundation/state.hpp"
#include "platform/desktop/browser.hpp"
#include "support/waits.hpp"

namespace zembra::testkit {

namespace {
// Shared by the tests of one program, so each sign_in there asks for a uid not used before:
// billing-user-1, then billing-user-2.
int g_user_counter = 0;
}  // namespace

void StyledUi::print_styled(const std::vector<StyledSegment>& segments) {
  // Plain prints add to `printed` alone, so an index into `styled` need not match one into
  // `printed`.
  styled.push_back(segments);
  std::string all;
  for (const auto& s : segments) all += s.text;
  printed.push_back({all, "styled"});
}

void BillingFixture::SetUp() {
  StandinSessionFixture::SetUp();  // the stand-in's variables, empty request record and scripts
  session().tui = &styled_ui;
  extra_env_.push_back(std::make_unique<ScopedEnv>("ZEMBRA_PACKAGE_INDEX_URL", server().base_url()));
  extra_env_.push_back(std::make_unique<ScopedEnv>("ZEMBRA_LIFECYCLE_URL", server().base_url() + "/version_lifecycle.json"));
  Json reset = Json::object();
  reset["reset"] = true;
  reset["cooldown_seconds"] = 3600;
  server().control("POST", "/_standin/billing", reset);
  Json releases = Json::object();
  // Sent as explicit JSON nulls, so the keys are present in the request.
  releases["latest"] = nullptr;
  releases["end_of_life"] = nullptr;
  releases["deprecated"] = nullptr;
  server().control("POST", "/_standin/releases", releases);
  browser::set_opener_for_tests([this](std::string url) -> rt::awaitable<bool> {
    opened_urls.push_back(url);
    co_return true;
  });
}

void BillingFixture::TearDown() {
  // The opener holds `this`, so it is replaced before the fixture goes.
  browser::set_opener_for_tests({});
  extra_env_.clear();
  StandinSessionFixture::TearDown();
}

std::string BillingFixture::sign_in() {
  Json request = Json::object();
  // Incremented here and only read on the next line, so uid and email carry the same number.
  request["uid"] = "billing-user-" + std::to_string(++g_user_counter);
  request["email"] = "user" + std::to_string(g_user_counter) + "@example.com";
  Json tokens = server().mint_tokens(request);
  uid = tokens["uid"].get<std::string>();
  auto& auth = session().auth;
  auth.user_id = uid;
  auth.user_email = tokens["email"].get<std::string>();
  auth.firebase_id_token = tokens["id_token"].get<std::string>();
  auth.firebase_refresh_token = tokens["refresh_token"].get<std::string>();
  return uid;
}

void BillingFixture::set_billing(const Json& fields) {
  Json documents = Json::object();
  // Call sign_in first: with an empty uid the path would be just "billing/".
  documents["billing/" + uid] = fields;
  Json seed = Json::object();
  seed["documents"] = documents;
  server().seed(seed);
}

BillingFixture::Json BillingFixture::billing_fields(long long balance_musd, bool saved_card) {
  Json fields = Json::object();
  // The typed encoding carries integers as decimal strings: 2500000 (2.50 dollars) becomes
  // {"integerValue": "2500000"}.
  fields["balance_musd"] = Json{{"integerValue", std::to_string(balance_musd)}};
  if (saved_card) {
    fields["stripe_customer_id"] = Json{{"stringValue", "cus_TEST1"}};
    fields["stripe_payment_method_id"] = Json{{"stringValue", "pm_TEST1"}};
  }
  return fields;
}

void BillingFixture::set_auto_charge(const Json& block) { session().user_settings["balance"] = block; }

bool BillingFixture::settle(const std::function<bool()>& ready) {
  return drive_until(ready);
}

std::vector<BillingFixture::Json> BillingFixture::function_calls(std::string_view name) {
  std::vector<Json> out;
  const std::string path = "/v1_19_" + std::string(name);
  for (const auto& r : server().requests()) {
    // A call with neither body still adds a null, so the result's size is the number of calls.
    if (r["path"] == path) out.push_back(r.contains("sealed_json") ? r["sealed_json"] : r.value("json", Json(nullptr)));
  }
  return out;
}

std::vector<BillingFixture::Json> BillingFixture::analytics_events(std::size_t at_least) {
  std::vector<Json> events;
  // Each poll rebuilds the list, since the record is read from its start and events would
  // otherwise repeat. The result of settle is dropped: after a time-out the caller gets the fewer
  // events that came.
  settle([&] {
    events.clear();
    for (const auto& call : function_calls("analytics")) {
      if (!call.is_object() || !call.contains("events")) continue;
      for (const auto& e : call["events"]) {
        Json event = Json::object();
        event["name"] = e.value("name", "");
        event["params"] = e.contains("params") ? e["params"] : Json::object();
        events.push_back(event);
      }
    }
    return events.size() >= at_least;
  });
  return events;
}

BillingFixture::Json BillingFixture::charges() { return server().control("GET", "/_standin/billing")["charges"]; }

}  // namespace zembra::testkit
