#include "platform/web/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/rt.hpp"
#include "support/standin_server.hpp"
#include "support/waits.hpp"

namespace {

using nlohmann::ordered_json;
using zembra::testkit::header_names;
using zembra::testkit::header_value;
using zembra::testkit::StandinServer;

class HttpTest : public zembra::testkit::WithStandin<> {
 protected:
  // The path is appended as it stands, so callers pass it with its leading slash and already
  // encoded.
  static std::string url(std::string_view path) { return server().base_url() + std::string(path); }

  // Sets just the method and the address; headers, body, timeout and callbacks keep their defaults
  // until a test fills them in.
  static http::Request request(http::Method method, std::string_view path) {
    http::Request r;
    r.method = method;
    r.url = url(path);
    return r;
  }

  // Waits (generously) until the stand-in has finished answering every recorded request.
  static ordered_json settled_requests() {
    // The server adds client_stayed to a record once it is done with that request. With no records
    // at all the wait ends at once, so callers check the size of the result before they read an
    // entry.
    zembra::testkit::wait_until([] {
      bool done = true;
      for (const auto& e : server().requests()) done = done && e.contains("client_stayed");
      return done;
    });
    return server().requests();
  }

};

TEST_F(HttpTest, SendsMethodHeadersAndBodiesAsGiven) {
  struct Case {
    const char* name;
    http::Method method;
    std::function<void(http::Request&)> body;
    std::string expected_body;
    std::optional<std::string> expected_type;
  };
  const std::vector<Case> cases = {
      {"get", http::Method::Get, [](http::Request&) {}, "", std::nullopt},
      {"delete", http::Method::Delete, [](http::Request&) {}, "", std::nullopt},
      {"raw", http::Method::Post, [](http::Request& r) { http::set_raw_body(r, "c2VhbGVk+/="); }, "c2VhbGVk+/=",
       std::nullopt},
      {"empty post", http::Method::Post, [](http::Request&) {}, "", std::nullopt},
      {"json", http::Method::Put,
       [](http::Request& r) { http::set_json_body(r, ordered_json{{"b", 1}, {"a", "\xc3\xa9"}}); },
       R"({"b":1,"a":"\u00e9"})", "application/json"},
      {"form", http::Method::Patch,
       [](http::Request& r) { http::set_form_body(r, {{"grant_type", "refresh_token"}, {"refresh_token", "a+b c/="}}); },
       "grant_type=refresh_token&refresh_token=a%2Bb+c%2F%3D", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so the record must be emptied or the second case would find two
    // requests where one is expected.
    server().clear_requests();
    server().script({{"path", "/echo"}, {"status", 200}, {"json", {{"ok", true}}}});
    http::Request r = request(c.method, "/echo?x=1");
    // This assigns the whole list, so it comes before c.body: a header added by a body helper
    // would otherwise be wiped out.
    r.headers = {{"X-First", "1"}, {"X-Second", "two words"}, {"X-Empty", ""}};
    c.body(r);
    http::Response response = rt::run_until_complete(http::fetch(r));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json(), (ordered_json{{"ok", true}}));
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");

    ordered_json record = server().requests();
    ASSERT_EQ(record.size(), 1u);
    const auto& e = record[0];
    EXPECT_EQ(e["method"], std::string(http::method_name(c.method)));
    EXPECT_EQ(e["target"], "/echo?x=1");
    EXPECT_EQ(e["body"], c.expected_body);
    // Both sides are optional, so nullopt demands that the header is absent, not merely empty.
    EXPECT_EQ(header_value(e, "Content-Type"), c.expected_type);
    EXPECT_EQ(header_value(e, "X-Second"), "two words");
    // libcurl takes a header line with nothing after the colon as an order to leave that header
    // out, so an empty value needs a special form to arrive.
    EXPECT_EQ(header_value(e, "X-Empty"), "");
    // libcurl can add Expect: 100-continue to an upload and then hold the body back while it waits
    // for the server's go-ahead.
    EXPECT_FALSE(header_value(e, "Expect").has_value());
    // Our headers follow curl's own, in the order given.
    std::vector<std::string> names = header_names(e);
    std::vector<std::string> ours;
    for (const auto& n : names) {
      // Searching backwards from position 0 can match at the very start only, which makes this a
      // prefix test.
      if (n.rfind("X-", 0) == 0) ours.push_back(n);
    }
    EXPECT_THAT(ours, ::testing::ElementsAre("X-First", "X-Second", "X-Empty"));
    EXPECT_EQ(names.at(0), "Host");
  }
}

TEST_F(HttpTest, StatusErrorCarriesTheResponseAndNamesNoSecrets) {
  server().script({{"path", "/v1/pay"},
                   {"status", 402},
                   {"headers", {{"X-Reason", "funds"}}},
                   {"json", {{"payload", {{"response_code", "card_error"}}}}}});
  // A secret is placed in the query, in a header and in the body. The exact comparison of what()
  // below shows that the message holds none of them, just the method, the path without its query,
  // and the status.
  http::Request r = request(http::Method::Post, "/v1/pay?key=SECRET-KEY");
  r.headers = {{"Authorization", "Bearer SECRET-TOKEN"}};
  http::set_form_body(r, {{"refresh_token", "SECRET-REFRESH"}});
  try {
    rt::run_until_complete(http::fetch(r));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 402);
    EXPECT_EQ(e.response().header("X-Reason"), "funds");
    EXPECT_EQ(e.response().json()["payload"]["response_code"], "card_error");
    EXPECT_STREQ(e.what(), "POST /v1/pay failed with HTTP status 402");
  }

  // send() hands back any status without raising.
  server().script({{"path", "/v1/pay"}, {"status", 500}, {"body", "oops"}});
  http::Response response = rt::run_until_complete(http::send(request(http::Method::Get, "/v1/pay")));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "oops");
}

TEST_F(HttpTest, RedirectsAreNotFollowed) {
  server().script({{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", url("/elsewhere")}}}});
  EXPECT_THROW(rt::run_until_complete(http::fetch(request(http::Method::Get, "/moved"))), http::StatusError);
  // A followed redirect would have left a second request in the record.
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(HttpTest, UnknownPathAnswers404ThroughFetch) {
  try {
    rt::run_until_complete(http::fetch(request(http::Method::Get, "/nothing/here")));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(HttpTest, IdleTimeoutRaisesTimeoutErrorAndDropsTheConnection) {
  // The answer is held back for 20 seconds, far beyond the 300 ms limit set below, so the timeout
  // is what ends the request.
  server().script({{"path", "/slow"}, {"delay_ms", 20000}, {"json", ordered_json::object()}});
  http::Request r = request(http::Method::Get, "/slow?token=SECRET");
  r.timeout = std::chrono::milliseconds(300);
  try {
    rt::run_until_complete(http::fetch(r));
    FAIL() << "no TimeoutError";
  } catch (const http::TimeoutError& e) {
    // The 300 milliseconds are printed as seconds, and the query with its token is left out.
    EXPECT_STREQ(e.what(), "GET /slow timed out after 0.3 s");
  }
  // The server learns that the client has gone only when it finishes with the request, so reading
  // the plain record here could come too early to find client_stayed.
  ordered_json record = settled_requests();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["client_stayed"], false);
}

// The context switches of the transfer thread so far (it is named "zembra-http").
std::optional<long> transfer_thread_switches() {
  // Linux keeps one directory per thread of the process here, with the thread's name in comm and
  // its counters in status.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "zembra-http") continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      // Both kinds of switch are added up: 12 voluntary and 3 nonvoluntary give 15. std::stol
      // skips the white space after the colon.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
  }
  // No thread has that name, as when none has been started yet; the caller must check before using
  // the value.
  return std::nullopt;
}

TEST_F(HttpTest, WithNoTransferRunningTheTransferThreadSleepsUntilWoken) {
  server().script({{"path", "/first"}, {"json", ordered_json::object()}});
  EXPECT_EQ(rt::run_until_complete(http::fetch(request(http::Method::Get, "/first"))).status, 200);
  // Waits until the server is done with the first request, so that the end of that exchange is
  // less likely to fall into the measured two seconds.
  settled_requests();
  const std::optional<long> before = transfer_thread_switches();
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A thread polling on a timer would have woken about twenty times; an idle one not at all (a
  // little slack for a connection the server closes meanwhile).
  EXPECT_LE(*transfer_thread_switches() - *before, 3);
  // The next request wakes it at once.
  server().script({{"path", "/second"}, {"json", ordered_json::object()}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::run_until_complete(http::fetch(request(http::Method::Get, "/second"))).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, zembra::testkit::kConditionLimit) << "left sleeping";
}

TEST_F(HttpTest, CancellingTheAwaitingTaskAbortsTheTransfer) {
  server().script({{"path", "/hang"}, {"delay_ms", 600000}, {"json", ordered_json::object()}});
  const auto started = std::chrono::steady_clock::now();
  bool cancelled = false;
  // This closure may capture by reference: it lives until the end of the full expression, and
  // run_until_complete returns before that. The spawned one below captures nothing.
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    rt::Task task = rt::spawn(
        []() -> asio::awaitable<void> { co_await http::fetch(request(http::Method::Post, "/hang")); }(), "hang");
    // Wait until the request reached the server, then cancel.
    co_await zembra::testkit::co_wait_until([] { return !server().requests().empty(); });
    // Cancelling before the request arrived could end the task with nothing sent, and the check of
    // the record below would then have no entry to look at.
    task.cancel();
    try {
      // Joining a cancelled task raises Cancelled here. Had the transfer ended in the normal way,
      // cancelled would stay false.
      co_await rt::join(task);
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
  }());
  EXPECT_TRUE(cancelled);
  // Far below the reply's delay (ten minutes): the transfer stopped instead of running to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, zembra::testkit::kConditionLimit);
  ordered_json record = settled_requests();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["client_stayed"], false);
}

TEST_F(HttpTest, StreamsSuccessBodiesPieceByPiece) {
  server().script({{"path", "/stream"}, {"chunks", {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}}, {"chunk_delay_ms", 30}});
  std::vector<std::string> pieces;
  http::Request r = request(http::Method::Get, "/stream");
  // Each piece is copied into a string of its own, so nothing refers to the chunk's memory after
  // the call.
  r.on_chunk = [&](std::string_view chunk) { pieces.emplace_back(chunk); };
  http::Response response = rt::run_until_complete(http::fetch(r));
  // The pieces went to on_chunk, so the response does not hold them a second time.
  EXPECT_EQ(response.body, "");
  std::string joined;
  // The pieces are joined before the comparison because the network may split or merge what the
  // server wrote; only the bytes and their order are certain.
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  // An error body is not streamed: it stays with the StatusError.
  server().script({{"path", "/stream"}, {"status", 429}, {"chunks", {"slow ", "down"}}});
  // The same request, callback included, is used again. Pieces left from the first run would make
  // the empty check below fail.
  pieces.clear();
  try {
    rt::run_until_complete(http::fetch(r));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.response().body, "slow down");
  }
  EXPECT_TRUE(pieces.empty());

  // An error body that does not end is kept only up to a cap, and the transfer ends there.
  ordered_json chunks = ordered_json::array();
  // Eight chunks of 256 KiB make 2 MiB, twice the size that is expected to be kept.
  for (int i = 0; i < 8; ++i) chunks.push_back(std::string(256 << 10, 'e'));
  server().script({{"path", "/stream"}, {"status", 500}, {"chunks", chunks}});
  try {
    rt::run_until_complete(http::fetch(r));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 500);
    // Exactly 1 MiB, so the chunk that reaches the cap must not push the body past it.
    EXPECT_EQ(e.response().body.size(), std::size_t{1} << 20);
  }
  EXPECT_TRUE(pieces.empty());
}

// A transfer paused for its reader is resumed by the reader's release alone: while only a paused
// transfer runs, nothing else wakes the transfer thread. The server sends far more than the credit
// before the reader takes anything, and the reader releases only once the transfer has paused.
TEST_F(HttpTest, APausedStreamIsResumedByItsReadersRelease) {
  ordered_json chunks = ordered_json::array();
  std::string sent;
  for (int i = 0; i < 16; ++i) {
    // Sixteen chunks of 64 KiB, each filled with its own letter from a to p, so that a lost or
    // swapped chunk shows in the comparison.
    chunks.push_back(std::string(64 << 10, static_cast<char>('a' + i)));
    sent += chunks.back().get<std::string>();
  }
  server().script({{"path", "/flood"}, {"chunks", chunks}});
  struct Reader {
    // With a credit of one byte, any chunk longer than that puts the transfer over its limit until
    // the reader releases.
    std::shared_ptr<http::ReadCredit> credit = std::make_shared<http::ReadCredit>(1);
    std::string received;
    std::size_t unreleased = 0;
    bool releasing = false;
    bool done = false;
    std::string error;
  } reader;
  http::Request r = request(http::Method::Get, "/flood");
  r.credit = reader.credit;
  // Until releasing is set, the bytes are only counted in unreleased, which keeps the credit used
  // up and forces the pause. Afterwards each chunk is given back as it arrives, so the rest can
  // flow.
  r.on_chunk = [&reader](std::string_view chunk) {
    reader.received += chunk;
    if (reader.releasing) {
      reader.credit->release(chunk.size());
    } else {
      reader.unreleased += chunk.size();
    }
  };
  bool resumed = false;
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    rt::Task task = rt::spawn(
        [](http::Request request, Reader* reader) -> asio::awaitable<void> {
          try {
            co_await http::fetch(std::move(request));
            reader->done = true;
          } catch (const std::exception& e) {
            reader->error = e.what();
          }
        }(r, &reader),
        "flood");
    // Waiting for a recorded pause makes sure the release below meets a transfer that has really
    // stopped, not one still running.
    const bool paused = co_await zembra::testkit::co_wait_until([&] { return reader.credit->pauses() > 0; });
    EXPECT_TRUE(paused) << "the transfer never paused";
    // The flag is set before the release because the release can start new chunks at once. Chunks
    // that arrived with the flag still off would be added to unreleased, and nothing would give
    // them back.
    reader.releasing = true;
    // std::exchange hands over the saved count and sets it to zero in one step, so the same bytes
    // are not released twice.
    reader.credit->release(std::exchange(reader.unreleased, 0));
    resumed = co_await zembra::testkit::co_wait_until([&] { return reader.done || !reader.error.empty(); });
    // A transfer that is still stuck is cancelled, or the join below would wait for it without
    // end.
    if (!resumed) task.cancel();
    try {
      co_await rt::join(task);
    } catch (const rt::Cancelled&) {
    }
  }());
  // The outcome is checked out here because ASSERT macros contain a plain return, which a
  // coroutine does not allow.
  ASSERT_TRUE(resumed) << "the release did not resume the paused transfer";
  EXPECT_EQ(reader.error, "");
  // The texts are compared inside EXPECT_TRUE so that a failure prints two sizes rather than a
  // megabyte of letters.
  EXPECT_TRUE(reader.received == sent) << "received " << reader.received.size() << " of " << sent.size() << " bytes";
}

TEST_F(HttpTest, OverlappingRequestsAllComplete) {
  // One scripted answer has to serve all five requests, hence times -1. The 200 ms delay keeps
  // each one open long enough for the others to start.
  server().script({{"path", "/slowish"}, {"delay_ms", 200}, {"times", -1}, {"json", {{"n", 1}}}});
  int completed = 0;
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    std::vector<rt::Task> tasks;
    for (int i = 0; i < 5; ++i) {
      // Coroutine lambdas take what they use as parameters: the closure itself dies at once.
      tasks.push_back(rt::spawn(
          [](int* done) -> asio::awaitable<void> {
            auto response = co_await http::fetch(request(http::Method::Get, "/slowish"));
            if (response.json()["n"] == 1) ++*done;
          }(&completed),
          "overlap"));
    }
    // Each task is joined before the outer coroutine ends, since they all write to completed
    // through a pointer.
    for (auto& t : tasks) co_await rt::join(t);
  }());
  EXPECT_EQ(completed, 5);
}

TEST_F(HttpTest, HeaderLineBreaksAreRefusedBeforeSending) {
  // A line break in the value, a line break in the name, a colon in the name and an empty name.
  // Each could change how the header block is read, for instance by adding an "Injected" line.
  for (const http::Headers& headers : {http::Headers{{"X-Token", "a\r\nInjected: yes"}}, http::Headers{{"X-Bad\nName", "v"}},
                                       http::Headers{{"Bad:Name", "v"}}, http::Headers{{"", "v"}}}) {
    http::Request r = request(http::Method::Get, "/echo");
    r.headers = headers;
    EXPECT_THROW(rt::run_until_complete(http::send(r)), std::invalid_argument);
  }
  // An empty record shows that the check happens before anything is sent.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpTest, ConnectionFailureIsATransportError) {
  // A port that was free a moment ago and has no listener now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname then writes it
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);

  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/token?key=SECRET";
  try {
    rt::run_until_complete(http::fetch(r));
    FAIL() << "no TransportError";
  } catch (const http::TransportError& e) {
    // Only the beginning is fixed, because the rest is the transport's own wording. That wording
    // must not repeat the query either, which the next check covers.
    EXPECT_THAT(e.what(), ::testing::StartsWith("GET /v1/token failed: "));
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("SECRET")));
  }
}

TEST(HttpUrl, PercentEncodesPiecesAndRefusesDotSegments) {
  // Letters, digits and - . _ ~ pass unchanged. Everything else is encoded byte by byte, so the
  // two UTF-8 bytes of an accented e become %C3%A9.
  EXPECT_EQ(http::encode_path_segment("abc-._~09"), "abc-._~09");
  EXPECT_EQ(http::encode_path_segment("a b/c?d#e&f=g"), "a%20b%2Fc%3Fd%23e%26f%3Dg");
  EXPECT_EQ(http::encode_path_segment("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(http::encode_path_segment("..."), "...");
  // Dots are not encoded, so "." and ".." would reach the URL as steps within the path; they are
  // refused instead, as is an empty segment. Three dots are an ordinary name.
  for (const char* bad : {"", ".", ".."}) EXPECT_THROW(http::encode_path_segment(bad), std::invalid_argument) << bad;

  // The slash separates segments here and is kept, whereas encode_path_segment turns it into %2F.
  // A leading, trailing or doubled slash would make an empty segment and is refused.
  EXPECT_EQ(http::encode_path("billing/u 1"), "billing/u%201");
  EXPECT_EQ(http::encode_path("feedback"), "feedback");
  for (const char* bad : {"billing/../x", "billing//x", "/billing", "billing/", "./a", ""}) {
    EXPECT_THROW(http::encode_path(bad), std::invalid_argument) << bad;
  }

  // A blank becomes %20 in a query value but + in form_encode below, so the two are not
  // interchangeable.
  EXPECT_EQ(http::encode_query_value("a&b=c d+e"), "a%26b%3Dc%20d%2Be");
  EXPECT_EQ(http::encode_query_value(""), "");
  EXPECT_EQ(http::form_encode({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");

  // Host, port, query and fragment are cut away, and an address without a path gives "/". A text
  // that has no host works too.
  EXPECT_EQ(http::url_path("https://host:1/a/b?key=x#f"), "/a/b");
  EXPECT_EQ(http::url_path("https://host"), "/");
  EXPECT_EQ(http::url_path("https://host?key=x"), "/");
  EXPECT_EQ(http::url_path("/v1/x?y"), "/v1/x");
}

TEST(HttpHeaders, SetHeaderReplacesInPlaceIgnoringCase) {
  http::Headers h = {{"A", "1"}, {"Authorization", "old"}, {"B", "2"}};
  // The entry is found whatever its case and keeps its old spelling and place; just the value
  // changes. A name not yet in the list is added at the end.
  http::set_header(h, "authorization", "new");
  http::set_header(h, "C", "3");
  EXPECT_EQ(h, (http::Headers{{"A", "1"}, {"Authorization", "new"}, {"B", "2"}, {"C", "3"}}));
  EXPECT_EQ(http::find_header(h, "b"), "2");
  EXPECT_EQ(http::find_header(h, "missing"), std::nullopt);
}

}  // namespace

// A transfer that goes over the limit and pauses while a release is under way must still be woken
// by the release that brings the count back within it: nothing else would wake it before a timer.
TEST(ReadCredit, TheReleaseThatBringsThePausedCountWithinTheLimitWakesTheTransfer) {
  struct Case {
    const char* name;
    std::size_t queued_before;  // handed over before the release starts
    std::size_t held_meanwhile; // handed over by the transfer between the release's look and take
    std::size_t released;
    int wakes;
  };
  // The limit is 10. In the first row 10 are held, the transfer adds 5 during the release and goes
  // over at 15, and taking 10 leaves 5, so one wake is due. In the second, 15 falls to 5, again
  // one wake. In the third, 30 falls to 20, still over, so none. In the last, 8 falls to 4 without
  // ever having been over, so nobody needs waking.
  for (const Case& c : {
           Case{"within the limit until the transfer goes over", 10, 5, 10, 1},
           Case{"over the limit all along", 15, 0, 10, 1},
           Case{"still over after the release", 30, 0, 10, 0},
           Case{"within the limit all along", 8, 0, 4, 0},
       }) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    http::ReadCredit credit(10, [&] { ++wakes; });
    credit.hold(c.queued_before);
    bool paused = false;
    // release runs this hook after it has looked at the count and before it takes its share.
    // Acting as the transfer here makes the race happen the same way on every run, without a
    // second thread.
    credit.between_look_and_take = [&] {
      if (c.held_meanwhile == 0) return;
      credit.hold(c.held_meanwhile);
      // Asked while the release has not yet taken anything, so the count is 15 against a limit of
      // 10 and the transfer would pause.
      paused = credit.over();
    };
    credit.release(c.released);
    // An exact count is required: a missing wake leaves the transfer stuck, and an extra one would
    // be needless work.
    EXPECT_EQ(wakes, c.wakes);
    if (c.held_meanwhile) EXPECT_TRUE(paused);
  }
}
