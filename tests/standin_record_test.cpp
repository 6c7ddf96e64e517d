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

}  // namespace
}  // namespace zembra
