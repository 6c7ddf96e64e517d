// The stand-in's record of requests stays within its budget: the newest entries are kept, the
// oldest let go and counted, through the real zembra-standin program.
#include <string>

#include <httplib.h>

#include <gtest/gtest.h>

#include "support/standin_server.hpp"

namespace zembra {
namespace {

using testkit::StandinServer;
using Json = StandinServer::Json;

class StandinRecordBudget : public ::testing::Test {
 protected:
  // A request the stand-in records (every path outside its control area is recorded, known or not).
  void send(const std::string& path, const std::string& body = "x") {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(30);
    auto r = client.Post(path, body, "text/plain");
    ASSERT_TRUE(r) << path;
  }
  Json record() const { return server_.control("GET", "/_standin/requests"); }

  StandinServer server_;
};

TEST_F(StandinRecordBudget, DefaultsToTenThousandEntriesOr256MegabytesAndNothingDropped) {
  Json info = server_.control("GET", "/_standin/info");
  EXPECT_EQ(info["record_max_entries"], 10000);
  EXPECT_EQ(info["record_max_bytes"], 256LL << 20);
  send("/first");
  Json r = record();
  ASSERT_EQ(r["requests"].size(), 1u);
  EXPECT_EQ(r["dropped"], 0);
}

TEST_F(StandinRecordBudget, KeepsTheNewestEntriesCountsTheDroppedAndNeverReusesIds) {
  server_.control("POST", "/_standin/config", Json{{"record_max_entries", 3}});
  for (int i = 1; i <= 5; ++i) send("/r" + std::to_string(i));
  Json r = record();
  ASSERT_EQ(r["requests"].size(), 3u) << r.dump();
  EXPECT_EQ(r["requests"][0]["path"], "/r3");
  EXPECT_EQ(r["requests"][2]["path"], "/r5");
  EXPECT_EQ(r["requests"][0]["id"], 3);
  EXPECT_EQ(r["requests"][2]["id"], 5);
  EXPECT_EQ(r["dropped"], 2);
  // The helpers the tests use read the same list.
  EXPECT_EQ(server_.requests().size(), 3u);

  // Clearing forgets the entries and the count; ids go on, so an old id never names a new entry.
  server_.clear_requests();
  send("/after");
  r = record();
  ASSERT_EQ(r["requests"].size(), 1u);
  EXPECT_EQ(r["requests"][0]["id"], 6);
  EXPECT_EQ(r["dropped"], 0);
}

TEST_F(StandinRecordBudget, ByteBudgetDropsTheOldestButKeepsTheNewestEvenWhenItAloneIsOver) {
  // A 200 KB budget holds a few 40 KB requests, never all six.
  server_.control("POST", "/_standin/config", Json{{"record_max_bytes", 200 * 1024}});
  const std::string body(40 * 1024, 'a');
  for (int i = 1; i <= 6; ++i) send("/big" + std::to_string(i), body);
  Json r = record();
  const auto kept = r["requests"].size();
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, 6u);
  EXPECT_EQ(r["dropped"].get<long long>() + static_cast<long long>(kept), 6);
  EXPECT_EQ(r["requests"].back()["path"], "/big6");

  // One request larger than the whole budget is still there to read: the newest always stays.
  send("/huge", std::string(300 * 1024, 'b'));
  r = record();
  ASSERT_EQ(r["requests"].size(), 1u);
  EXPECT_EQ(r["requests"][0]["path"], "/huge");
  EXPECT_EQ(r["dropped"].get<long long>(), 6);
}

TEST_F(StandinRecordBudget, RefusesABudgetThatIsNotACount) {
  for (const Json& bad : {Json{{"record_max_entries", 0}}, Json{{"record_max_entries", -5}},
                          Json{{"record_max_bytes", "lots"}}}) {
    EXPECT_THROW(server_.control("POST", "/_standin/config", bad), std::runtime_error) << bad.dump();
  }
  EXPECT_EQ(server_.control("GET", "/_standin/info")["record_max_entries"], 10000);
}

// The scripted model's lists of answered and unmatched relay requests keep within the same budget,
// so a long /init against a stand-in left running does not grow them without end.
TEST_F(StandinRecordBudget, TheModelScriptsAnsweredAndMissedListsKeepTheSameBudget) {
  server_.control("POST", "/_standin/config", Json{{"record_max_entries", 3}});
  server_.control("POST", "/_standin/model-script",
                  Json::array({Json{{"relay", "generic_relay"}, {"times", -1}, {"text", "hi"}}}));
  const std::string token = server_.mint_tokens()["id_token"].get<std::string>();
  auto relay = [&](const std::string& name) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(30);
    const httplib::Headers headers = {{"X-Zembra-Auth-Key", server_.env("ZEMBRA_ENCRYPTED_AUTH_KEY")},
                                      {"Authorization", "Bearer " + token}};
    const Json payload = {{"call_params", {{"messages", Json::array({{{"role", "user"}, {"content", "q"}}})}}}};
    auto r = client.Post("/v1_19_" + name, headers, payload.dump(), "application/json");
    if (!r) {
      ADD_FAILURE() << name << ": no reply";
      return -1;
    }
    return r->status;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(relay("generic_relay"), 200);
    EXPECT_EQ(relay("openai_relay"), 500);  // no turn for it: a miss
  }
  Json status = server_.control("GET", "/_standin/model-script");
  ASSERT_EQ(status["answered"].size(), 3u) << status.dump();
  ASSERT_EQ(status["misses"].size(), 3u) << status.dump();
  EXPECT_EQ(status["answered_dropped"], 2);
  EXPECT_EQ(status["misses_dropped"], 2);
  // The newest stay: the last answered request is the last generic_relay one recorded.
  const Json requests = record()["requests"];
  EXPECT_EQ(status["answered"].back()["request_id"], requests[requests.size() - 2]["id"]);
  EXPECT_EQ(status["misses"].back()["request_id"], requests.back()["id"]);

  // A new script starts both lists and their counts afresh.
  server_.control("POST", "/_standin/model-script", Json::array({Json{{"relay", "generic_relay"}, {"text", "x"}}}));
  status = server_.control("GET", "/_standin/model-script");
  EXPECT_EQ(status["answered"], Json::array());
  EXPECT_EQ(status["answered_dropped"], 0);
  EXPECT_EQ(status["misses_dropped"], 0);
}

}  // namespace
}  // namespace zembra
