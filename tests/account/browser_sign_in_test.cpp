/*
 * Checks browser sign-in from the local web server up to the complete flow. The server hands out a
 * page with a one-time state, accepts a posted record on its own thread and completes a shared
 * future, which the test reads by driving the event loop. The flow tests replace the browser
 * opener with one that plays the page, then check the returned record, the port, the order of
 * events and that the server stops. The rest runs the page's script in Node and tests which
 * addresses may be opened. Log checks throughout guard against leaked tokens.
 */
#include "account/browser_sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/cloud_settings.hpp"
#include "foundation/build_info.hpp"
#include "platform/desktop/browser.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pyjson.hpp"
#include "support/core_fixtures.hpp"
#include "support/signin_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::LogCapture;
using testkit::PlayOptions;
using testkit::RawReply;
using testkit::RawRequest;
using testkit::ScopedEnv;

// The upper bound for waits that should succeed; a passing test normally finishes long before it.
constexpr auto LONG_WAIT = testkit::kConditionLimit;

// Runs the loop long enough for completions posted from the server thread to land.
void drain_loop() { rt::run_until_complete(rt::sleep(std::chrono::milliseconds(100))); }

// Waits (driving the loop) for the future's outcome: its value, or the failure's message.
struct Outcome {
  std::optional<Json> value;
  std::string error;
  // Set when the failure was a std::invalid_argument, so tests can tell malformed input from other
  // failures by type as well as by text.
  bool invalid_argument = false;
};
// Turns both endings of the future into plain data, so a test can check a failure without its own
// try block. The handler for std::invalid_argument must come first, because std::exception is its
// base class and would catch it as well.
Outcome outcome_of(const SignInFuturePtr& future) {
  Outcome out;
  try {
    out.value = rt::run_until_complete(future->wait(LONG_WAIT));
  } catch (const std::invalid_argument& e) {
    out.invalid_argument = true;
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// Starts a real server for each test and talks to it over a socket, without the flow around it.
// The fixture keeps the future, so a test can see whether a request completed, failed or left it
// alone.
class SignInServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    future = std::make_shared<SignInFuture>();
    // Port 0 lets the system choose a free port, so tests don't collide; the real number is then
    // read back from the server.
    server = start_local_server_thread(0, future);
    ASSERT_TRUE(server);
    port = server->port();
  }
  void TearDown() override {
    // The pointer is empty when the start failed in SetUp, and TearDown runs even then.
    if (server) server->shutdown();
  }

  // Sends a bare GET with default headers, with no browser behaviour around it.
  RawReply get(const std::string& target) {
    RawRequest r;
    r.target = target;
    return testkit::send_raw_http(port, r);
  }
  // Plays the page's part: the record is posted together with the state that the server expects,
  // unless the options change the state, origin or content type.
  RawReply post_callback(const Json& credentials, const PlayOptions& options = {}) {
    return testkit::play_browser("http://localhost:" + std::to_string(port), credentials, options);
  }

  LogCapture logs;
  // Members are built before SetUp runs, so the key is already in the environment when the server
  // starts.
  ScopedEnv api_key{"ZEMBRA_FIREBASE_API_KEY", "test-api-key-0123456789"};
  SignInFuturePtr future;
  LocalAuthServerPtr server;
  int port = 0;
  // Both tokens start with "secret-", which lets a single search of the log find a leak of either
  // one. The extra member shows that unknown data is passed on.
  const Json creds = {{"user_id", "u1"}, {"email", "a@example.com"}, {"id_token", "secret-id-token"},
                      {"refresh_token", "secret-refresh-token"}, {"extra", {1, 2}}};
};

// The page must carry the configuration and the state of this very server, and loading it must not
// complete the sign-in.
TEST_F(SignInServerTest, ServesThePageWithConfigurationAndAFreshState) {
  RawReply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("const firebaseConfig = " + pyjson::dumps_default(CLOUD_SETTINGS()) + ";"));
  // A leftover of this text would mean that a slot in the page template was not filled in.
  EXPECT_THAT(page.body, Not(HasSubstr("placeholder}")));
  EXPECT_THAT(page.body, HasSubstr("<title>Firebase Login</title>"));
  std::string state = testkit::page_state(page.body);
  EXPECT_EQ(state.size(), 64u);
  // The state in the page must be the one the server compares callbacks with. A newly made state
  // differs, so it is not a constant.
  EXPECT_EQ(state, server->state());
  EXPECT_NE(state, new_sign_in_state());

  RawReply icon = get("/favicon.ico");
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.body, "");
  // Completions are posted from the server thread to the loop. Without this pause, the check below
  // could pass merely because a wrong completion had not landed yet.
  drain_loop();
  EXPECT_FALSE(future->done());
}

// Requests outside the two known routes, or with a foreign Host header, are answered with an error
// but must not end the sign-in that is still waiting.
TEST_F(SignInServerTest, AnswersOtherPathsMethodsAndHostsWithoutTouchingTheFuture) {
  struct Case {
    std::string method, target;
    std::optional<std::string> host;
    int status;
    std::string text;
  };
  // Targets are matched in full, so "/?x=1" is not "/". A Host with a wrong name or a wrong port
  // gives 403 even on a valid path.
  const Case cases[] = {
      {"GET", "/index.html", {}, 404, "File not found: /index.html"},
      {"GET", "/?x=1", {}, 404, "File not found: /?x=1"},
      {"POST", "/other", {}, 404, "File not found: /other"},
      {"POST", "/callback?x=1", {}, 404, "File not found: /callback?x=1"},
      {"PUT", "/callback", {}, 501, "Unsupported method"},
      {"GET", "/", std::string("evil.example:" + std::to_string(port)), 403, "unexpected host"},
      {"POST", "/callback", std::string("localhost:1"), 403, "unexpected host"},
  };
  for (const auto& c : cases) {
    RawRequest r;
    r.method = c.method;
    r.target = c.target;
    r.host = c.host;
    // The other methods carry a complete record, so they are refused for their path, method or
    // host and not for an empty body.
    if (c.method != "GET") r.body = creds.dump();
    RawReply reply = testkit::send_raw_http(port, r);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_THAT(reply.body, HasSubstr(c.text)) << c.method << " " << c.target;
  }
  EXPECT_TRUE(logs.contains("error: HTTP Server Error: code 404, message File not found: /index.html"));
  // The numeric loopback address is accepted as a Host too, provided that the port matches.
  RawRequest numeric;
  numeric.host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(testkit::send_raw_http(port, numeric).status, 200);
  drain_loop();
  EXPECT_FALSE(future->done());
}

// Asks the kernel's socket table instead of trying to connect, because a loopback connection would
// also succeed if the server listened on every interface.
TEST_F(SignInServerTest, ListensOnTheLoopbackAddressOnly) {
  // /proc/net/tcp lists listening sockets as hex "address:port" with state 0A.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[16];
  // The table writes ports as four upper-case hex digits, so port 8080 appears as ":1F90".
  std::snprintf(want, sizeof want, ":%04X", port);
  std::vector<std::string> addresses;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    // The table's heading line is split in the same way but has no state 0A, so it drops out. The
    // length check keeps substr from starting before the text.
    if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) addresses.push_back(local);
  }
  EXPECT_EQ(addresses, std::vector<std::string>{"0100007F" + std::string(want)});
}

TEST_F(SignInServerTest, DeliversAGenuineCallbackOnceWithoutItsState) {
  RawReply reply = post_callback(creds);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, R"({"status": "success"})");
  Outcome got = outcome_of(future);
  ASSERT_TRUE(got.value) << got.error;
  // The state is needed only to accept the callback, so it is removed before the record is
  // delivered.
  EXPECT_EQ(*got.value, creds);  // extra members pass, the state does not

  // A later callback with a valid state still gets a 200, but the first record must stay in place.
  Json second = creds;
  second["user_id"] = "someone-else";
  EXPECT_EQ(post_callback(second).status, 200);
  // The warning can be logged after the reply has reached the client, so the loop is driven until
  // it shows up.
  EXPECT_TRUE(testkit::drive_until([&] { return logs.contains("warning: Future was already done when POST callback received."); }));
  EXPECT_EQ(*outcome_of(future).value, creds);
  EXPECT_TRUE(logs.contains("warning: Future was already done when POST callback received."));
  // The log lists the names of the members and none of their values; the two checks after it
  // confirm this for the tokens and the state.
  EXPECT_TRUE(logs.contains("debug: Received auth data from browser: ['user_id', 'email', 'id_token', 'refresh_token', 'extra', 'state']"));
  EXPECT_THAT(logs.all(), Not(HasSubstr("secret-")));
  EXPECT_THAT(logs.all(), Not(HasSubstr(server->state())));
}

TEST_F(SignInServerTest, DeliversAnIncompleteRecordWithAWarning) {
  // Email and refresh token are missing. The server just warns and delivers the record; deciding
  // whether it is usable is left to the flow.
  Json partial = {{"user_id", "u1"}, {"id_token", "t"}};
  EXPECT_EQ(post_callback(partial).status, 200);
  EXPECT_EQ(*outcome_of(future).value, partial);
  EXPECT_TRUE(logs.contains("Warning: Received incomplete auth data structure from browser."));
}

// Each malformed or forged callback: its reply, and the future fails.
struct BadCallback {
  std::string name;
  int status;
  std::string message;  // in the reply body and the future's failure
  // True when the body does not parse at all. An array or null parses but is not an object, so it
  // counts as false here.
  bool invalid_json;
};

class SignInServerBadCallbackTest : public SignInServerTest, public ::testing::WithParamInterface<BadCallback> {};

// A refused callback gets a JSON error and also fails the waiting future, so the user is not left
// waiting for the timeout.
TEST_P(SignInServerBadCallbackTest, IsRefusedAndFailsTheFuture) {
  const BadCallback& c = GetParam();
  RawReply reply;
  std::string page_state = testkit::page_state(get("/").body);
  // Sends exactly the given body and headers and adds no state, so each case controls what is
  // missing or wrong.
  auto post_raw = [&](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    RawRequest r;
    r.method = "POST";
    r.target = "/callback";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return testkit::send_raw_http(port, r);
  };
  const std::pair<std::string, std::string> json_type{"Content-Type", "application/json"};
  if (c.name == "not json") reply = post_raw("{not json", {json_type});
  if (c.name == "empty body") reply = post_raw("", {json_type});
  if (c.name == "truncated json") reply = post_raw(R"({"id_token": "secret-partial)", {json_type});
  if (c.name == "array") reply = post_raw("[1, 2]", {json_type});
  if (c.name == "null") reply = post_raw("null", {json_type});
  // The body is left unset, unlike the "empty body" case, which sets an empty text. That is the
  // difference between no Content-Length header and a body without JSON.
  if (c.name == "no content length") {
    RawRequest r;
    r.method = "POST";
    r.target = "/callback";
    r.headers = {json_type};
    reply = testkit::send_raw_http(port, r);
  }
  // Sixty-four zeros have the right length and characters for a state, so the value itself must be
  // compared for this to be refused.
  if (c.name == "wrong state") reply = post_callback(creds, testkit::with_state(std::string(64, '0')));
  if (c.name == "no state") reply = post_raw(creds.dump(), {json_type});
  if (c.name == "state of another type") {
    Json body = creds;
    body["state"] = 12;
    reply = post_raw(body.dump(), {json_type});
  }
  if (c.name == "text/plain") reply = post_callback(creds, testkit::with_content_type("text/plain"));
  if (c.name == "form") reply = post_callback(creds, testkit::with_content_type("application/x-www-form-urlencoded"));
  if (c.name == "other origin") reply = post_callback(creds, testkit::with_origin("https://evil.example"));
  // The right state is included, which leaves the size as the reason for refusal. The padding
  // alone fills the limit and the other members push the body past it.
  if (c.name == "oversized") {
    Json body = creds;
    body["state"] = page_state;
    body["padding"] = std::string(MAX_CALLBACK_BODY_BYTES, 'x');
    reply = post_raw(body.dump(), {json_type});
  }
  EXPECT_EQ(reply.status, c.status) << c.name;
  EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.name;
  Json body = Json::parse(reply.body);
  EXPECT_EQ(body["status"], "error");
  // The browser gets a fixed message for unparsable input, while the parser's details go to the
  // future's failure.
  if (c.invalid_json) {
    EXPECT_EQ(body["message"], "Invalid JSON format");
  }
  Outcome got = outcome_of(future);
  EXPECT_FALSE(got.value) << c.name;
  EXPECT_THAT(got.error, HasSubstr(c.message)) << c.name;
  // The exception type does not follow the HTTP status: an array or null is answered with 500, yet
  // still fails the future as an invalid argument.
  EXPECT_EQ(got.invalid_argument, c.invalid_json || c.name == "array" || c.name == "null") << c.name;
  // One case cuts the body off inside a token, so this also covers parser errors that might quote
  // their input.
  EXPECT_THAT(logs.all(), Not(HasSubstr("secret-")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignInServerBadCallbackTest,
    ::testing::Values(BadCallback{"not json", 400, "Invalid JSON received: ", true},
                      BadCallback{"empty body", 400, "Invalid JSON received: ", true},
                      BadCallback{"truncated json", 400, "Invalid JSON received: ", true},
                      BadCallback{"array", 500, "must be a JSON object", false},
                      BadCallback{"null", 500, "must be a JSON object", false},
                      BadCallback{"no content length", 500, "Missing Content-Length header", false},
                      BadCallback{"wrong state", 500, "state does not match", false},
                      BadCallback{"no state", 500, "state does not match", false},
                      BadCallback{"state of another type", 500, "state does not match", false},
                      BadCallback{"text/plain", 500, "content type must be application/json", false},
                      BadCallback{"form", 500, "content type must be application/json", false},
                      BadCallback{"other origin", 500, "unexpected origin", false},
                      BadCallback{"oversized", 500, "too large", false}),
    [](const auto& info) {
      // GoogleTest expects parameter names made of letters, digits and underscores, so
      // "text/plain" becomes "text_plain". Names must stay distinct after this replacement.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A start that fails has to be reported twice: by an empty server pointer for the caller and by a
// failed future for whoever waits on it.
TEST(SignInServerStart, APortInUseFailsTheStartAndTheFuture) {
  LogCapture logs;
  // A plain socket occupies the port. Binding with port 0 picks a free one, and getsockname then
  // tells which, so the test needs no fixed number.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket has to be listening and stay open until both attempts have been made, so that the
  // address is really taken.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);

  auto future = std::make_shared<SignInFuture>();
  EXPECT_FALSE(start_local_server_thread(busy, future));
  EXPECT_TRUE(logs.contains("error: \nERROR: Port " + std::to_string(busy) + " is already in use."));
  Outcome got = outcome_of(future);
  EXPECT_FALSE(got.value);
  EXPECT_FALSE(got.error.empty());

  // A future that is already done is left as it was.
  auto done = std::make_shared<SignInFuture>();
  // The result is set before the failing start, so an error that arrives afterwards has to respect
  // it.
  done->set_result(Json{{"kept", true}});
  EXPECT_FALSE(start_local_server_thread(busy, done));
  // Gives a late failure time to land before the stored value is compared.
  drain_loop();
  EXPECT_EQ(*outcome_of(done).value, (Json{{"kept", true}}));
  ::close(fd);
}

TEST(SignInServerStart, ShutdownStopsServingAndEndsTheThread) {
  LogCapture logs;
  auto future = std::make_shared<SignInFuture>();
  auto server = start_local_server_thread(0, future);
  ASSERT_TRUE(server);
  int port = server->port();
  EXPECT_TRUE(logs.contains("debug: Local auth server thread started successfully on http://localhost:" + std::to_string(port)));
  _shutdown_server_sync(server);
  // After the stop returns, the port must refuse connections at once; there is no retry here.
  EXPECT_THROW(testkit::send_raw_http(port, RawRequest{}), std::runtime_error);
  EXPECT_TRUE(logs.contains("debug: Local auth server thread finished serve_forever."));
  // The message names the port that was asked for, which is 0, and not the one the system
  // assigned.
  EXPECT_TRUE(logs.contains("debug: Server runner thread for port 0 exiting."));
  // Shutdown may be called again, or with no server at all, so cleanup code need not track whether
  // it has already run.
  _shutdown_server_sync(server);  // a second stop changes nothing
  _shutdown_server_sync(nullptr);
  EXPECT_TRUE(logs.contains("debug: No HTTP server instance to shut down."));
}

// ---- The flow ---------------------------------------------------------------------------------

class BrowserSignInFlowTest : public ::testing::Test {
 protected:
  // The opener is global, and the one set here captures this fixture, so it must be removed before
  // the fixture is destroyed.
  void TearDown() override { browser::set_opener_for_tests({}); }

  // The opener plays the page in a worker with `credentials` (none: it only records the address).
  void open_with(std::optional<Json> credentials, bool launched = true, PlayOptions options = {}) {
    // Everything but the fixture is captured by value, since the opener is called after open_with
    // has returned and its arguments are gone.
    browser::set_opener_for_tests([this, credentials, launched, options](std::string url) -> rt::awaitable<bool> {
      opened.push_back(url);
      events.push_back("open");
      if (credentials) {
        // Playing the page blocks until the server has answered, so it runs on a worker and the
        // loop stays free to receive the completion.
        auto play = [url, c = *credentials, options] { return testkit::play_browser(url, c, options).status; };
        co_await rt::run_blocking(std::move(play));
      }
      co_return launched;
    });
  }

  // Whether the local server at `port` stops answering within a generous time (driving the loop).
  static bool stops_answering(int port) {
    return testkit::drive_until([port] {
      try {
        testkit::send_raw_http(port, RawRequest{});
      } catch (const std::runtime_error&) {
        return true;
      }
      return false;
    });
  }

  LogCapture logs;
  ScopedEnv api_key{"ZEMBRA_FIREBASE_API_KEY", "test-api-key-0123456789"};
  std::vector<std::string> opened;
  // The opener and the port callback write to the same list, which makes their relative order
  // visible.
  std::vector<std::string> events;
  const Json creds = {{"user_id", "u1"}, {"email", "a@example.com"}, {"id_token", "secret-id-token"},
                      {"refresh_token", "secret-refresh-token"}, {"extra", "kept"}};
};

TEST_F(BrowserSignInFlowTest, ReturnsThePostedRecordAndThePortThenStopsTheServer) {
  open_with(creds);
  std::vector<std::pair<int, std::string>> ready;
  PortReadyCallback on_ready = [&](int port, const std::string& url) {
    ready.emplace_back(port, url);
    events.push_back("ready");
  };
  // Port 8080 is requested, but the flow is expected to choose its own port and report it in the
  // result.
  BrowserSignInResult result = rt::run_until_complete(authenticate_via_browser(8080, 60.0, on_ready));
  ASSERT_TRUE(result.port);
  EXPECT_NE(*result.port, 8080);
  ASSERT_TRUE(result.credentials);
  EXPECT_EQ(*result.credentials, creds);
  std::string url = "http://localhost:" + std::to_string(*result.port);
  EXPECT_EQ(ready, (std::vector<std::pair<int, std::string>>{{*result.port, url}}));
  EXPECT_EQ(opened, std::vector<std::string>{url});
  // The address is announced before the browser is opened, so the user has it at hand even if
  // opening takes long or fails.
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "open"}));
  // One probe and the page's own load: two page requests in all.
  int page_loads = 0;
  for (const auto& l : logs.lines())
    if (l.find("HTTP Server: \"GET / HTTP/1.1\" 200") != std::string::npos) ++page_loads;
  EXPECT_EQ(page_loads, 2);
  EXPECT_FALSE(logs.contains("did not respond within 2 seconds"));
  EXPECT_TRUE(logs.contains("info: Waiting for user login in browser (Timeout: 60 seconds)..."));
  EXPECT_TRUE(logs.contains("info: Authentication successful!"));
  EXPECT_TRUE(stops_answering(*result.port));
  EXPECT_THAT(logs.all(), Not(HasSubstr("secret-")));
}

TEST_F(BrowserSignInFlowTest, RejectsARecordWithoutEmailButAcceptsOneWithoutRefreshToken) {
  // The member is removed entirely, so this is an absent email and not an empty one.
  Json no_email = creds;
  no_email.erase("email");
  open_with(no_email);
  BrowserSignInResult result = rt::run_until_complete(authenticate_via_browser());
  EXPECT_FALSE(result.credentials);
  EXPECT_TRUE(result.port);
  auto lines = logs.lines();
  // Finds the first log line that contains the text; the iterators can then be compared to check
  // the order of two messages.
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  ASSERT_NE(at("Authentication callback received invalid data: ['user_id'"), lines.end());
  // Success is logged as soon as the record arrives and the check of its members comes afterwards,
  // so a rejected record leaves both lines in this order.
  EXPECT_LT(at("Authentication successful!"), at("Authentication callback received invalid data"));
  EXPECT_THAT(logs.all(), Not(HasSubstr("secret-")));

  Json no_refresh = creds;
  // The member is kept with a null value, and it must come back in exactly that form.
  no_refresh["refresh_token"] = nullptr;
  open_with(no_refresh);
  result = rt::run_until_complete(authenticate_via_browser());
  ASSERT_TRUE(result.credentials);
  EXPECT_EQ(*result.credentials, no_refresh);
}

TEST_F(BrowserSignInFlowTest, TimesOutWithThePortWhenNoCallbackComes) {
  // No page is played and the opener reports failure, so nothing will post a record and the flow
  // has to run into its time limit.
  open_with(std::nullopt, /*launched=*/false);
  // An exception from the caller's callback is logged and must not end the sign-in.
  PortReadyCallback failing = [](int, const std::string&) { throw std::runtime_error("printer on fire"); };
  BrowserSignInResult result = rt::run_until_complete(authenticate_via_browser(std::nullopt, 1.0, failing));
  EXPECT_FALSE(result.credentials);
  // The port is returned even without credentials, so a caller can tell a failed login from a
  // server that was never started.
  ASSERT_TRUE(result.port);
  EXPECT_TRUE(logs.contains("debug: on_port_ready callback raised an exception: printer on fire"));
  EXPECT_TRUE(logs.contains("warning: Warning: Could not automatically open browser. Please manually navigate to: http://localhost:"));
  EXPECT_TRUE(logs.contains("warning: Authentication timed out. No login detected within the time limit."));
  EXPECT_TRUE(stops_answering(*result.port));
}

TEST_F(BrowserSignInFlowTest, ACancelledWaitEndsWithoutCredentials) {
  open_with(std::nullopt);
  auto result = std::make_shared<std::optional<BrowserSignInResult>>();
  // The result slot is a parameter, not a capture: coroutine parameters are copied into its frame,
  // whereas captures live in the lambda object and may be gone after a suspension.
  auto body = [](std::shared_ptr<std::optional<BrowserSignInResult>> out) -> rt::awaitable<void> {
    *out = co_await authenticate_via_browser();
  };
  rt::Task task = rt::spawn(body(result), "sign-in");
  // Cancel once the flow waits for the callback.
  ASSERT_TRUE(testkit::drive_until([&] { return logs.contains("Waiting for user login"); }));
  task.cancel();
  rt::run_until_complete(rt::wait_done(task, LONG_WAIT));
  ASSERT_TRUE(task.done());
  // The flow turns the cancellation into an ordinary result without credentials, so the task
  // itself finishes normally.
  EXPECT_FALSE(task.cancelled());  // the cancellation ends inside the flow
  ASSERT_TRUE(*result);
  EXPECT_FALSE((*result)->credentials);
  ASSERT_TRUE((*result)->port);
  EXPECT_TRUE(logs.contains("warning: Authentication task was cancelled."));
  EXPECT_TRUE(stops_answering(*(*result)->port));
}

TEST_F(BrowserSignInFlowTest, AnUnsetConfigurationStartsNothing) {
  open_with(creds);
  // An empty key, the sample value, and a marker anywhere inside a longer text all count as unset.
  for (std::string key : {"", "YOUR_API_KEY", "abcTEST_KEY_REPLACE_MEdef"}) {
    ScopedEnv bad{"ZEMBRA_FIREBASE_API_KEY", key};
    BrowserSignInResult result = rt::run_until_complete(authenticate_via_browser());
    EXPECT_FALSE(result.credentials) << key;
    // No port is returned because the check comes before the server is started; the empty list of
    // opened addresses and the log check below confirm this.
    EXPECT_FALSE(result.port) << key;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(logs.contains("error: \n--- Firebase Configuration Error ---"));
  EXPECT_TRUE(logs.contains("error: ERROR: Firebase configuration is not set correctly."));
  EXPECT_FALSE(logs.contains("Local auth server"));
}

// The page's own script, run in Node with a minimal DOM: what it shows for each configuration.
TEST(SignInPage, ScriptChecksTheConfigurationAndStartsTheWidget) {
  try {
    // Node may be missing altogether or fail to run. Either way the test is skipped, since the
    // page's script can't be executed without it.
    if (rt::run_until_complete(proc::run({"node", "--version"})).exit_code != 0) GTEST_SKIP() << "no node";
  } catch (const proc::SpawnError&) {
    GTEST_SKIP() << "no node";
  }
  std::filesystem::path runner = std::filesystem::path(ZEMBRA_SOURCE_DIR) / "tests/support/signin_page_runner.js";
  testkit::TempDir dir;
  const Json good = {{"apiKey", "AIza-test"}, {"authDomain", "example.firebaseapp.invalid"}};
  struct Case {
    std::string name;
    Json config;
    // Whether the runner provides a substitute for the Firebase library; without one, the page
    // must show the script's own error.
    bool sdk;
    // The complete JSON that the runner is expected to print: visible error, message, library
    // calls and, after a sign-in, the posted request.
    Json shows;
    bool sign_in = false;
  };
  const std::string missing = "Firebase configuration is missing or incomplete. Check application setup.";
  // Empty and sample configurations stop with the same error and start nothing. With a good one,
  // the widget starts on its container in popup mode, and a sign-in must post the record together
  // with the page's state.
  const Case cases[] = {
      {"empty", Json::object(), true, Json{{"error", missing}, {"message", ""}, {"started", Json::array()}}},
      {"placeholder", Json{{"apiKey", "YOUR_API_KEY"}}, true,
       Json{{"error", missing}, {"message", ""}, {"started", Json::array()}}},
      {"no sdk", good, false, Json{{"error", "firebase is not defined"}, {"message", ""}, {"started", Json::array()}}},
      {"sdk", good, true,
       Json{{"error", nullptr},
            {"message", ""},
            {"started", {{"initializeApp", "AIza-test"}, {"start", "#firebaseui-auth-container", "popup", 3}}}}},
      {"sign in", good, true,
       Json{{"error", nullptr},
            {"message", "Login successful! You can close this window."},
            {"started",
             {{"initializeApp", "AIza-test"}, {"start", "#firebaseui-auth-container", "popup", 3}, {"redirect", false}}},
            {"posted",
             {{{"url", "/callback"},
               {"method", "POST"},
               {"headers", {{"Content-Type", "application/json"}}},
               {"body",
                {{"user_id", "u-1"}, {"email", "a@example.com"}, {"id_token", "id-true"}, {"refresh_token", "rt-1"},
                 {"state", "STATE"}}}}}}},
       true},
  };
  for (const auto& c : cases) {
    // A new state for each page, passed in at rendering time so the posted one can be compared
    // with it.
    std::string state = new_sign_in_state();
    auto page = dir.write(c.name + ".html", render_sign_in_page(c.config, state, "https://cdn.example"));
    std::vector<std::string> argv = {"node", runner.string(), page.string()};
    if (c.sdk) argv.push_back("with-sdk-stub");
    if (c.sign_in) argv.push_back("sign-in");
    auto run = rt::run_until_complete(proc::run(std::move(argv)));
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    Json shows = c.shows;
    // "STATE" in the expected data only marks the place; it is replaced by this round's value
    // before the comparison.
    if (shows.contains("posted")) shows["posted"][0]["body"]["state"] = state;
    EXPECT_EQ(Json::parse(run.out), shows) << c.name;
  }
  // The base address ends in a slash here and has none in the cases above; the joined links must
  // not contain a double slash.
  std::string page = render_sign_in_page(good, "abc", "https://cdn.example/");
  EXPECT_THAT(page, HasSubstr("src=\"https://cdn.example/firebasejs/9.6.10/firebase-app-compat.js\""));
  EXPECT_THAT(page, HasSubstr("href=\"https://cdn.example/firebasejs/ui/6.0.1/firebase-ui-auth.css\""));
}

// Plain http is allowed for the local host alone; any other address needs https and must contain
// neither blanks nor control characters.
TEST(BrowserOpener, OpensOnlyHttpsAndTheLocalPage) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://checkout.example/pay?x=1", true}, {"http://localhost:8123", true}, {"http://127.0.0.1:9/", true},
      {"http://localhost", true},                 {"http://example.com", false},   {"http://localhost.evil.example", false},
      {"http://localhost:80@evil.example", false}, {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"https://a.example/\x1b[2J", false},        {"https://a.example/ b", false}, {"-https://x", false},
      {"https://", false},                          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::is_openable_url(c.url), c.ok) << c.url;

  std::vector<std::string> seen;
  browser::set_opener_for_tests([&](std::string url) -> rt::awaitable<bool> {
    seen.push_back(url);
    co_return true;
  });
  // The check sits in front of the opener: the refused address returns false and, as the list
  // below shows, does not reach it.
  EXPECT_FALSE(rt::run_until_complete(browser::open_url("http://example.com")));
  EXPECT_TRUE(rt::run_until_complete(browser::open_url("https://a.example/")));
  EXPECT_EQ(seen, std::vector<std::string>{"https://a.example/"});
  // Removes the opener, which refers to a local variable of this test.
  browser::set_opener_for_tests({});
}

}  // namespace
}  // namespace zembra
