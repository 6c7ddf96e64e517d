#pragma once

// Test helpers of the billing, usage and update area: a session signed in against the loopback
// stand-in backend, a Ui that keeps styled lines piece by piece, the analytics events and function
// calls the stand-in received, and a browser that only records what it was asked to open.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/standin_server.hpp"

namespace zembra::testkit {

// A RecordingUi that also keeps each styled line as its pieces. A styled line is recorded in
// `printed` as its joined text with the style "styled".
class StyledUi : public RecordingUi {
 public:
  std::vector<std::vector<StyledSegment>> styled;
  void print_styled(const std::vector<StyledSegment>& segments) override;
  void clear() {
    RecordingUi::clear();
    styled.clear();
  }
};

class BillingFixture : public StandinSessionFixture {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override;
  void TearDown() override;

  // Signs the session in as a fresh stand-in user (a new uid per test) and returns the uid.
  std::string sign_in();
  // Replaces the signed-in user's billing document fields (typed encoding).
  void set_billing(const Json& fields);
  // Fields of a document with a balance in micro-dollars and, optionally, a saved card.
  static Json billing_fields(long long balance_musd, bool saved_card);
  // The user settings' "balance" block.
  void set_auto_charge(const Json& block);

  // Runs an operation on the loop to its end.
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt::run_until_complete(std::move(op));
  }
  // Keeps the loop running until `ready` holds or about 10 s passed (background sends).
  bool settle(const std::function<bool()>& ready);

  // Opened payloads of the calls to one cloud function, oldest first.
  std::vector<Json> function_calls(std::string_view name);
  // {"name", "params"} of each analytics event sent so far; waits for `at_least` of them.
  std::vector<Json> analytics_events(std::size_t at_least = 0);
  // The charges the stand-in made ({"uid", "amount", "is_auto_charge", "time"}).
  Json charges();

  StyledUi styled_ui;
  std::string uid;
  std::vector<std::string> opened_urls;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> extra_env_;
};

}  // namespace zembra::testkit
