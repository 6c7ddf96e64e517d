// The MCP client manager against real peers: server-everything over stdio and streamable HTTP, and
// small misbehaving servers of our own (fake_stdio_server.py, fake_http_server.py).
#include "foundation/build_info.hpp"
#include "mcp/mcp_link.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/build_info.hpp"

#include "mcp/client_session.hpp"
#include "mcp/stdio_transport.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::mcp {
namespace link_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kHere = fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp";
const fs::path kEverything =
    fs::path(ZEMBRA_DEPS_DIR) / "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

template <class T>
T run(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

Json fake(const std::string& mode, Json env = Json::object()) {
  return {{"type", "stdio"},
          {"command", "/usr/bin/python3"},
          {"args", {(kHere / "fake_stdio_server.py").string(), mode}},
          {"env", std::move(env)}};
}

Json everything_stdio() {
  return {{"type", "stdio"}, {"command", "node"}, {"args", {kEverything.string(), "stdio"}}, {"env", Json::object()}};
}

// The message of the McpServerError that `op` fails with ("" when it does not fail so).
std::string failure_of(rt::awaitable<std::shared_ptr<McpSession>> op) {
  try {
    run(std::move(op));
  } catch (const McpServerError& e) {
    return e.what();
  }
  return "";
}
std::string failure_of(rt::awaitable<Json> op) {
  try {
    run(std::move(op));
  } catch (const McpServerError& e) {
    return e.what();
  }
  return "";
}

// True once no process of the group (or the pid) is left, within `limit`.
bool gone(pid_t pid_or_negative_group, std::chrono::milliseconds limit = testkit::kConditionLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid_or_negative_group, 0) != 0 && errno == ESRCH) return true;
    // Orphans handed to this process (a subreaper, once any test made it one) are reaped on the
    // loop as they end; this wait does not run the loop, so it reaps them itself.
    proc::reap_adopted_zombies();
    // A zombie waiting for its reaper no longer runs.
    if (pid_or_negative_group > 0) {
      std::ifstream stat("/proc/" + std::to_string(pid_or_negative_group) + "/stat");
      std::string text;
      std::getline(stat, text);
      auto close = text.rfind(')');
      if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The lines server-everything wrote to stderr up to the first that says it listens or cannot start
// (or up to the end of the stream, when it exits first).
rt::awaitable<std::string> http_startup_words(proc::Process& server) {
  std::string text;
  char chunk[512];
  for (;;) {
    const auto end = text.rfind('\n');
    if (end != std::string::npos) {
      const std::string whole = text.substr(0, end);  // a line counts once it is complete
      if (whole.find("listening on port") != std::string::npos || whole.find("Failed to start") != std::string::npos)
        co_return text;
    }
    std::error_code ec;
    std::size_t n = co_await server.stderr_pipe()->async_read_some(asio::buffer(chunk),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return text;
    text.append(chunk, n);
  }
}

// server-everything over streamable HTTP, started on a port picked here, once it says it listens.
// The port was free when picked, but another process may take it before the server binds it: the
// server then says so and exits, and the next port is tried.
struct HttpEverything {
  proc::Process process;
  int port = 0;
};
std::optional<HttpEverything> start_http_everything() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    proc::Options o;
    o.argv = {"node", kEverything.string(), "streamableHttp"};
    o.env_overrides["PORT"] = std::to_string(port);
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Pipe;
    proc::Process server = proc::Process::start(o);
    const std::string said = run(http_startup_words(server));
    if (said.find("listening on port " + std::to_string(port)) != std::string::npos)
      return HttpEverything{std::move(server), port};
    run(server.terminate());
    if (said.find("already in use") == std::string::npos) {
      ADD_FAILURE() << "server-everything did not start: " << said;
      return std::nullopt;
    }
  }
  ADD_FAILURE() << "no free port for server-everything after 5 tries";
  return std::nullopt;
}

class McpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<McpLinkManager>();
    // Only a safety net: a real server (node, python) may take seconds to start on a busy machine.
    // The cases about time-outs set their own short limits.
    manager->connection_timeout = 60;
    manager->initialization_timeout = 60;
    // These tests are about the client itself: every definition they use is trusted as it is.
    manager->set_trust_gate([](std::string, Json definition) -> rt::awaitable<Json> { co_return definition; });
  }
  void TearDown() override { run(manager->aclose()); }

  std::shared_ptr<McpSession> session(const std::string& name, Json definition) {
    return run(manager->get_session(name, std::move(definition)));
  }

  std::shared_ptr<McpLinkManager> manager;
  testkit::TempDir tmp;
};

TEST_F(McpLinkTest, EverythingServerOverStdioListsAndCallsToolsAndReadsResources) {
  auto s = session("everything", everything_stdio());
  EXPECT_EQ(manager->get_server_status("everything"), "connected");
  EXPECT_EQ(s->protocol_version(), "2025-06-18");

  Json tools = run(s->list_tools());
  std::vector<std::string> names;
  for (const auto& t : tools["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("echo"));
  Json echoed = run(s->call_tool("echo", {{"message", "hello there"}}));
  EXPECT_THAT(echoed["content"][0]["text"].get<std::string>(), HasSubstr("hello there"));

  Json resources = run(s->list_resources());
  ASSERT_FALSE(resources["resources"].empty());
  std::string uri = resources["resources"][0]["uri"];
  Json read = run(s->read_resource(uri));
  EXPECT_EQ(read["contents"][0]["uri"], uri);

  // The same wrapper for every later caller; a server no longer configured gets none.
  EXPECT_EQ(session("everything", everything_stdio()), s);
  EXPECT_EQ(failure_of(manager->get_session("everything", nullptr)), "MCP server 'everything' is not configured.");

  auto pids = manager->tracked_pids();
  ASSERT_EQ(pids.size(), 1u);
  run(manager->close_server("everything"));
  EXPECT_EQ(manager->get_server_status("everything"), "not connected");
  EXPECT_TRUE(gone(-pids[0])) << "the server's process group is gone";
}

TEST_F(McpLinkTest, EverythingServerOverStreamableHttp) {
  std::optional<HttpEverything> server = start_http_everything();
  ASSERT_TRUE(server);
  Json definition = {{"type", "http"},
                     {"url", "http://127.0.0.1:" + std::to_string(server->port) + "/mcp"},
                     {"headers", Json::object()}};
  std::shared_ptr<McpSession> s = session("web", definition);
  ASSERT_TRUE(s);
  Json tools = run(s->list_tools());
  EXPECT_FALSE(tools["tools"].empty());
  Json echoed = run(s->call_tool("echo", {{"message", "over http"}}));
  EXPECT_THAT(echoed["content"][0]["text"].get<std::string>(), HasSubstr("over http"));
  run(manager->close_server("web"));
  server->process.send_signal(SIGKILL);
}

TEST_F(McpLinkTest, PagesServerRequestsAndProgressAreHandled) {
  auto replies = tmp / "replies.jsonl";
  auto s = session("fake", fake("ok", {{"FAKE_REPLIES", replies.string()}}));
  Json first = run(s->list_tools());
  EXPECT_EQ(first["tools"].size(), 2u);
  EXPECT_EQ(first["nextCursor"], "2");
  Json last = run(s->list_tools(std::string("4")));
  EXPECT_EQ(last["tools"].size(), 1u);
  EXPECT_FALSE(last.contains("nextCursor"));
  Json resources = run(s->list_resources(std::string("2")));
  EXPECT_EQ(resources["resources"][0]["uri"], "test://r/2");
  EXPECT_EQ(run(s->read_resource("test://r/1"))["contents"][0]["text"], "body of test://r/1");

  // Before its answer the server sends a progress notice and asks for roots, which we do not offer.
  Json result = run(s->call_tool("echo", {{"a", 1}}));
  EXPECT_EQ(result["content"][0]["text"], "{\"a\": 1}");
  // The server records our answer to its request once it has read it: the file may exist a moment
  // before its line is whole.
  auto recorded = [&] {
    std::error_code ec;
    if (!fs::exists(replies, ec)) return std::string();
    return testkit::read_file(replies);
  };
  testkit::wait_until([&] { return recorded().ends_with('\n'); });
  auto lines = pytext::splitlines(recorded());
  ASSERT_EQ(lines.size(), 1u);
  Json reply = Json::parse(lines[0]);
  EXPECT_EQ(reply["id"], "s1");
  EXPECT_EQ(reply["error"]["code"], -32601);
}

TEST_F(McpLinkTest, OlderRevisionIsAcceptedAndUnknownOneRefused) {
  EXPECT_EQ(session("old", fake("old"))->protocol_version(), "2024-11-05");
  EXPECT_EQ(failure_of(manager->get_session("bad", fake("badversion"))),
            "MCP server 'bad' returned a malformed response.");
}

TEST_F(McpLinkTest, ConcurrentCallersShareOneStartup) {
  std::shared_ptr<McpSession> a, b;
  run([&]() -> rt::awaitable<void> {
    auto ta = rt::spawn([&]() -> rt::awaitable<void> { a = co_await manager->get_session("fake", fake("ok")); });
    auto tb = rt::spawn([&]() -> rt::awaitable<void> { b = co_await manager->get_session("fake", fake("ok")); });
    co_await rt::join(ta);
    co_await rt::join(tb);
  }());
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(manager->tracked_pids().size(), 1u) << "one server process";
}

struct StartFailure {
  std::string name;
  Json definition;
  std::string ending;
};

class McpStartFailureTest : public McpLinkTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(McpStartFailureTest, GivesTheSafeSentenceAndLeavesNoRecord) {
  const auto& c = GetParam();
  // A short limit only where the time-out is the case: the other servers may take seconds to
  // start (and exit, or write their 10 MB) on a busy machine.
  if (c.ending == " connection timed out.") {
    manager->connection_timeout = 3;
    manager->initialization_timeout = 3;
  }
  std::string message = failure_of(manager->get_session("srv", c.definition));
  EXPECT_EQ(message, "MCP server 'srv'" + c.ending);
  EXPECT_THAT(message, Not(HasSubstr("python"))) << "no configured value in the message";
  EXPECT_EQ(manager->get_server_status("srv"), "not connected");
}

INSTANTIATE_TEST_SUITE_P(
    Table, McpStartFailureTest,
    ::testing::Values(
        StartFailure{"missing_command",
                     {{"type", "stdio"}, {"command", "zembra-no-such-program"}, {"args", Json::array()}, {"env", Json::object()}},
                     " executable was not found."},
        StartFailure{"exits_at_once", fake("exit"), " failed to initialize."},
        StartFailure{"never_answers", fake("silent"), " connection timed out."},
        StartFailure{"wrong_id", fake("wrongid"), " connection timed out."},
        StartFailure{"nothing_listens", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", Json::object()}},
                     " could not be reached."}),
    [](const auto& info) { return info.param.name; });

TEST_F(McpLinkTest, GarbageLinesBetweenMessagesAreSkipped) {
  auto s = session("noisy", fake("garbage"));
  EXPECT_EQ(run(s->call_tool("echo", {{"x", 2}}))["content"][0]["text"], "{\"x\": 2}");
}

TEST_F(McpLinkTest, RetriesTransientFailuresWithBackoff) {
  int attempts = 0;
  manager->set_transport_opener([&](const std::string&, const Json&) -> rt::awaitable<std::shared_ptr<Transport>> {
    if (++attempts < 3) throw TimeoutError("slow");
    co_return open_stdio_transport({"/usr/bin/python3", {(kHere / "fake_stdio_server.py").string(), "ok"}, server_environment({})});
  });
  auto start = std::chrono::steady_clock::now();
  auto s = session("flaky", fake("ok"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(s);
  EXPECT_EQ(attempts, 3);
  EXPECT_GE(waited, std::chrono::milliseconds(740)) << "0.25 s and 0.5 s between the attempts";

  // A failure that is not transient is reported after one attempt.
  attempts = 0;
  manager->set_transport_opener([&](const std::string&, const Json&) -> rt::awaitable<std::shared_ptr<Transport>> {
    ++attempts;
    throw std::runtime_error("broken");
    co_return nullptr;
  });
  EXPECT_EQ(failure_of(manager->get_session("once", fake("ok"))), "MCP server 'once' failed to start.");
  EXPECT_EQ(attempts, 1);
}

TEST_F(McpLinkTest, OperationFailuresKeepOrDropTheSession) {
  auto s = session("fake", fake("ok"));
  // An error answer of the server: reported without its text; the session stays.
  EXPECT_EQ(failure_of(s->call_tool("fail", Json::object())), "MCP server 'fake' failed to complete an operation.");
  EXPECT_EQ(session("fake", fake("ok")), s);

  auto dying = session("dying", fake("dieoncall"));
  EXPECT_EQ(failure_of(dying->call_tool("echo", Json::object())),
            "MCP server 'dying' disconnected during an operation; completion is unknown.");
  EXPECT_EQ(manager->get_server_status("dying"), "not connected") << "the lost session was dropped";
  auto again = session("dying", fake("dieoncall"));
  EXPECT_NE(again, dying) << "a new connection, a new wrapper";
}

TEST_F(McpLinkTest, AnOversizedAnswerFailsOnlyItsCallAndTheSessionGoesOn) {
  auto s = session("fake", fake("ok"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(s->call_tool("big", Json::object())), "MCP server 'fake' sent a message over the 16 MiB limit.");
  // The call has no deadline of its own: the refusal must come as the answer is read. Making and
  // reading 16 MiB takes a loaded machine tens of seconds, so the bound is the suite's usual limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::kConditionLimit) << "failed at once, not left waiting";
  EXPECT_EQ(manager->get_server_status("fake"), "connected");
  EXPECT_EQ(session("fake", fake("ok")), s) << "the same session";
  EXPECT_EQ(run(s->call_tool("echo", {{"after", 1}}))["content"][0]["text"], "{\"after\": 1}");
  // A notice of the server's own over the limit fails nothing: the answer after it arrives.
  EXPECT_EQ(run(s->call_tool("bignote", {{"noted", 1}}))["content"][0]["text"], "{\"noted\": 1}");
}

// Answers the parser refuses fail their own call with the safe sentence (a wait for the call's
// deadline would end in another one), and the session goes on.
TEST_F(McpLinkTest, RefusedAnswersFailTheirOwnCallAtOnce) {
  auto s = session("refusing", fake("ok"));
  for (const std::string name : {"badutf8", "deep", "stringid", "batch"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of(s->call_tool(name, Json::object())), "MCP server 'refusing' returned a malformed response.");
    EXPECT_EQ(manager->get_server_status("refusing"), "connected");
  }
  EXPECT_EQ(run(s->call_tool("echo", {{"after", 1}}))["content"][0]["text"], "{\"after\": 1}");
  // The 2025-03-26 revision allows batches: there the batch's answer is the call's.
  auto batches = session("batches", fake("batches"));
  EXPECT_EQ(batches->protocol_version(), "2025-03-26");
  EXPECT_EQ(run(batches->call_tool("batch", Json::object()))["content"][0]["text"], "batch");
}

// A server that floods us with requests of its own: a bounded number is answered ("method not
// found"), the rest dropped, and our own call is answered.
TEST_F(McpLinkTest, AFloodOfServerRequestsIsBoundedAndOurCallsAreAnswered) {
  auto s = session("flooding", fake("ok"));
  EXPECT_EQ(run(s->call_tool("flood", Json::object()))["content"][0]["text"], "flood");
  EXPECT_EQ(run(s->call_tool("echo", {{"next", 1}}))["content"][0]["text"], "{\"next\": 1}");
  const int replies = std::stoi(run(s->call_tool("replies", Json::object()))["content"][0]["text"].get<std::string>());
  EXPECT_GT(replies, 0) << "requests within the bound are still answered";
  EXPECT_LT(replies, 100000) << "200,000 requests were answered without bound";
}

TEST_F(McpLinkTest, AnOversizedInitializeAnswerIsRefused) {
  // Writing 20 MB takes a while on a busy machine: the deadline is only a safety net here.
  manager->initialization_timeout = 120;
  EXPECT_EQ(failure_of(manager->get_session("srv", fake("huge"))), "MCP server 'srv' sent a message over the 16 MiB limit.");
  EXPECT_EQ(manager->get_server_status("srv"), "not connected");
}

TEST_F(McpLinkTest, AnEndedConnectionIsDisconnectedAtOnceAndReplacedOnNextUse) {
  auto s = session("fake", fake("ok"));
  ASSERT_EQ(manager->tracked_pids().size(), 1u);
  ::kill(manager->tracked_pids()[0], SIGKILL);
  // The reader sees the end of the stream; from then on the session is reported as lost.
  run([&]() -> rt::awaitable<void> {
    const auto until = rt::now() + testkit::kConditionLimit;
    while (!s->ended() && rt::now() < until) co_await rt::sleep(std::chrono::milliseconds(10));
  }());
  ASSERT_TRUE(s->ended());
  EXPECT_EQ(manager->get_server_status("fake"), "disconnected");
  auto fresh = session("fake", fake("ok"));
  EXPECT_NE(fresh, s);
  EXPECT_EQ(run(fresh->call_tool("echo", {{"n", 2}}))["content"][0]["text"], "{\"n\": 2}");
}

// The pipe ("pipe:[inode]") that process `pid` has as descriptor `fd`; "" when it has none.
std::string pipe_of(const std::string& pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ec).string();
}
// Whether this process still has a descriptor on `pipe` (either end).
bool we_hold(const std::string& pipe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    if (fs::read_symlink(entry.path(), gone).string() == pipe) return true;
  }
  return false;
}

// A server that exits while a helper it started (in its process group, or in a session of its own)
// still holds its standard input and output: the session ends with the server, not with the pipes.
class McpServerExitTest : public McpLinkTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Starts the server; returns the helper's pid, after checking that it shares the server's pipes.
  std::string start_leaving_server() {
    fs::remove(trigger);
    fs::remove(helper_file);
    fs::remove(called);
    live = session("leaving", fake("ok", {{"FAKE_EXIT_WHEN", trigger.string()},
                                          {"FAKE_HELPER", GetParam()},
                                          {"FAKE_HELPER_PID", helper_file.string()},
                                          {"FAKE_CALLED", called.string()}}));
    const std::string helper = testkit::read_file(helper_file);
    in_pipe = pipe_of(helper, 0);
    out_pipe = pipe_of(helper, 1);
    EXPECT_TRUE(we_hold(in_pipe) && we_hold(out_pipe)) << "the helper holds the other ends of our pipes";
    helpers.push_back(std::stoi(helper));
    return helper;
  }
  void TearDown() override {
    McpLinkTest::TearDown();
    for (int pid : helpers) {
      if (GetParam() == "session") {
        // Outside the server's group: nothing of ours ends it.
        EXPECT_FALSE(gone(pid, std::chrono::milliseconds(200))) << "a helper outside the group was ended";
        ::kill(pid, SIGKILL);
      }
      EXPECT_TRUE(gone(pid));
    }
  }

  fs::path trigger = tmp / "exit-now";
  fs::path helper_file = tmp / "helper-pid";
  fs::path called = tmp / "called";
  std::shared_ptr<McpSession> live;
  std::string in_pipe, out_pipe;
  std::vector<int> helpers;
};

TEST_P(McpServerExitTest, TheSessionEndsAtOnceAndTheNextUseStartsTheServerAgain) {
  // A call in flight fails at once with the disconnection sentence; nothing of ours stays on the pipes.
  start_leaving_server();
  run([&]() -> rt::awaitable<void> {
    auto failure = std::make_shared<std::string>();
    auto call = rt::spawn([s = live, failure]() -> rt::awaitable<void> {
      try {
        co_await s->call_tool("slow", {{"seconds", 60}});
      } catch (const McpServerError& e) {
        *failure = e.what();
      }
    });
    // The server leaves once the call has reached it.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return fs::exists(called); }));
    std::ofstream(trigger).close();
    const auto told = rt::now();
    EXPECT_TRUE(co_await rt::wait_done(call, testkit::kConditionLimit));
    EXPECT_LT(rt::now() - told, testkit::kConditionLimit) << "the call waited for the helper (ten minutes' sleep)";
    EXPECT_EQ(*failure, "MCP server 'leaving' disconnected during an operation; completion is unknown.");
  }());
  EXPECT_FALSE(we_hold(in_pipe));
  EXPECT_FALSE(we_hold(out_pipe));

  // The next use starts it again; this time it exits while idle and is shown disconnected.
  auto first = live;
  start_leaving_server();
  EXPECT_NE(live, first);
  EXPECT_EQ(run(live->call_tool("echo", {{"n", 1}}))["content"][0]["text"], "{\"n\": 1}");
  run([&]() -> rt::awaitable<void> {
    std::ofstream(trigger).close();
    const auto told = rt::now();
    co_await testkit::co_wait_until([&] { return manager->get_server_status("leaving") != "connected"; });
    EXPECT_LT(rt::now() - told, testkit::kConditionLimit) << "the status waited for the helper (ten minutes' sleep)";
  }());
  EXPECT_EQ(manager->get_server_status("leaving"), "disconnected");
  EXPECT_TRUE(live->ended());
  EXPECT_FALSE(we_hold(in_pipe));
  EXPECT_FALSE(we_hold(out_pipe));

  first = live;
  start_leaving_server();
  EXPECT_NE(live, first);
  EXPECT_EQ(manager->get_server_status("leaving"), "connected");
  EXPECT_EQ(run(live->call_tool("echo", {{"n", 2}}))["content"][0]["text"], "{\"n\": 2}");
}

INSTANTIATE_TEST_SUITE_P(Helpers, McpServerExitTest, ::testing::Values("group", "session"));

TEST_F(McpLinkTest, AbandonedCallIsCancelledOnTheServer) {
  auto marker = tmp / "cancelled";
  auto called = tmp / "called";
  auto s = session("fake", fake("ok", {{"FAKE_CANCELLED", marker.string()}, {"FAKE_CALLED", called.string()}}));
  run([&]() -> rt::awaitable<void> {
    auto call = rt::spawn([&]() -> rt::awaitable<void> { co_await s->call_tool("slow", {{"seconds", 3}}); });
    // Abandoned once the server has it.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return fs::exists(called); }));
    call.cancel();
    co_await rt::wait_done(call, testkit::kConditionLimit);
    EXPECT_TRUE(call.cancelled()) << "cancellation passes through the wrapper";
  }());
  // The server reads the notice once its slow call is over.
  testkit::wait_until([&] { return fs::exists(marker); });
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(manager->get_server_status("fake"), "connected") << "a caller's cancellation never drops the session";
  EXPECT_EQ(run(s->send_ping()), Json::object());
}

TEST_F(McpLinkTest, StdioServerGetsAMinimalEnvironmentPlusItsOwn) {
  testkit::ScopedEnv secret("ZEMBRA_TEST_SECRET", "do-not-leak");
  auto s = session("env", fake("ok", {{"EXTRA", "given"}}));
  Json env = Json::parse(run(s->call_tool("env", Json::object()))["content"][0]["text"].get<std::string>());
  EXPECT_EQ(env["EXTRA"], "given");
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_FALSE(env.contains("ZEMBRA_TEST_SECRET"));
}

TEST_F(McpLinkTest, NoServerProcessOrChildIsLeftAfterCloseOrShutdown) {
  for (bool whole_manager : {false, true}) {
    SCOPED_TRACE(whole_manager ? "aclose" : "close_server");
    auto pids_file = tmp / ("pids" + std::to_string(whole_manager));
    session("parent", fake("children", {{"FAKE_PIDS", pids_file.string()}}));
    std::istringstream in(testkit::read_file(pids_file));
    std::vector<int> pids{std::istream_iterator<int>(in), std::istream_iterator<int>()};
    ASSERT_EQ(pids.size(), 3u);
    const int group = manager->tracked_pids().at(0);
    if (whole_manager)
      run(manager->aclose(2.0));
    else
      run(manager->close_server("parent"));
    for (int pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(gone(-group)) << "no process left in the server's group";
  }
}

TEST_F(McpLinkTest, LastWaiterCancelledAbandonsTheStartup) {
  manager->initialization_timeout = 30;
  run([&]() -> rt::awaitable<void> {
    auto waiter = rt::spawn([&]() -> rt::awaitable<void> { co_await manager->get_session("slow", fake("silent")); });
    // The server's process has started; its startup never ends on its own.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return !manager->tracked_pids().empty(); }));
    EXPECT_EQ(manager->get_server_status("slow"), "connecting");
    auto pids = manager->tracked_pids();
    waiter.cancel();
    co_await rt::wait_done(waiter, testkit::kConditionLimit);
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_EQ(manager->get_server_status("slow"), "not connected");
    for (int pid : pids) EXPECT_TRUE(gone(-pid));
  }());
}

TEST_F(McpLinkTest, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(failure_of(manager->get_session("none", nullptr)), "MCP server 'none' is not configured.");
  EXPECT_EQ(failure_of(manager->get_session("num", {{"type", "stdio"}, {"command", 5}})),
            "MCP server 'num' has an invalid configuration.");
  EXPECT_EQ(failure_of(manager->get_session("ws", {{"type", "ws"}, {"url", "x"}})),
            "MCP server 'ws' has an invalid configuration.");
  EXPECT_EQ(failure_of(manager->get_session("hdr", {{"type", "http"}, {"url", "http://127.0.0.1:9"}, {"headers", {{"a", 1}}}})),
            "MCP server 'hdr' has an invalid configuration.");
  EXPECT_EQ(manager->get_server_status("none"), "not connected");
  run(manager->aclose());
  EXPECT_EQ(failure_of(manager->get_session("fake", fake("ok"))), "MCP server 'fake' manager is closed.");
  run(manager->close_server("never-seen"));  // nothing to do, never fails
}

// --- streamable HTTP peers of our own ----------------------------------------------------------------

class McpHttpTest : public McpLinkTest {
 protected:
  std::string start(const std::string& mode) {
    log = tmp / ("http-" + mode + ".jsonl");
    proc::Options o;
    o.argv = {"/usr/bin/python3", (kHere / "fake_http_server.py").string(), mode, log.string()};
    o.stderr_mode = proc::Stdio::Null;
    server = std::make_unique<proc::Process>(proc::Process::start(o));
    std::string port;
    char c;
    while (::read(server->stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n') port += c;
    return "http://127.0.0.1:" + port + "/mcp";
  }
  std::vector<Json> requests() {
    std::vector<Json> out;
    for (const auto& line : pytext::splitlines(testkit::read_file(log))) out.push_back(Json::parse(line));
    return out;
  }
  void TearDown() override {
    McpLinkTest::TearDown();
    if (server) server->send_signal(SIGKILL);
  }
  fs::path log;
  std::unique_ptr<proc::Process> server;
};

TEST_F(McpHttpTest, JsonAndEventStreamAnswersCarryTheSessionAndHeaders) {
  for (std::string mode : {"ok", "sse"}) {
    SCOPED_TRACE(mode);
    std::string url = start(mode);
    auto s = session(mode, {{"type", "http"}, {"url", url}, {"headers", {{"X-Token", "t0ken"}}}});
    EXPECT_EQ(run(s->call_tool("echo", {{"m", 1}}))["content"][0]["text"], "{\"m\": 1}");
    auto reqs = requests();
    ASSERT_GE(reqs.size(), 3u);  // initialize, initialized, the call
    EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json, text/event-stream");
    EXPECT_EQ(reqs[0]["headers"]["x-token"], "t0ken") << "configured headers go to a loopback address";
    EXPECT_FALSE(reqs[0]["headers"].contains("mcp-session-id"));
    EXPECT_TRUE(reqs[2]["headers"].contains("mcp-session-id"));
    EXPECT_EQ(reqs[2]["headers"]["mcp-protocol-version"], "2025-06-18");
    run(manager->close_server(mode));
    EXPECT_EQ(requests().back()["method"], "DELETE") << "the session is ended on close";
    server->send_signal(SIGKILL);
    server.reset();
  }
}

// Every answer of the session, initialize's included, comes as an event stream whose lines end
// with a lone CR, with CRLF cut between two writes, or with LF, CR and CRLF in turn.
TEST_F(McpHttpTest, EventStreamsAreReadWhateverTheirLineEnds) {
  for (std::string mode : {"ssecr", "ssesplit", "ssemixed"}) {
    SCOPED_TRACE(mode);
    std::string url = start(mode);
    auto s = session(mode, {{"type", "http"}, {"url", url}, {"headers", Json::object()}});
    EXPECT_EQ(run(s->call_tool("echo", {{"m", 1}}))["content"][0]["text"], "{\"m\": 1}");
    run(manager->close_server(mode));
    server->send_signal(SIGKILL);
    server.reset();
  }
}

TEST_F(McpHttpTest, ForgottenSessionIsReplacedByANewOneAndTheRequestRetriedOnce) {
  // 404 as the protocol says, 400 as some servers answer after a restart.
  for (std::string mode : {"forget", "forget400"}) {
    SCOPED_TRACE(mode);
    std::string url = start(mode);
    Json definition = {{"type", "http"}, {"url", url}, {"headers", Json::object()}};
    auto s = session(mode, definition);
    EXPECT_EQ(run(s->call_tool("echo", {{"ok", true}}))["content"][0]["text"], "{\"ok\": true}");
    std::size_t initializes = 0;
    for (const auto& r : requests())
      if (r["body"].is_object() && r["body"].value("method", "") == "initialize") ++initializes;
    EXPECT_EQ(initializes, 2u) << "one fresh session";
    auto fresh = session(mode, definition);
    EXPECT_NE(fresh, s);
    EXPECT_EQ(manager->get_server_status(mode), "connected");
    EXPECT_EQ(run(fresh->call_tool("echo", {{"n", 2}}))["content"][0]["text"], "{\"n\": 2}");
    run(manager->close_server(mode));
    server->send_signal(SIGKILL);
    server.reset();
  }
  // A server that forgets every session: the retry's failure is final.
  std::string url = start("alwaysforget");
  auto s = session("amnesiac", {{"type", "http"}, {"url", url}, {"headers", Json::object()}});
  EXPECT_EQ(failure_of(s->call_tool("echo", Json::object())),
            "MCP server 'amnesiac' disconnected during an operation; completion is unknown.");
  std::size_t calls = 0;
  for (const auto& r : requests())
    if (r["body"].is_object() && r["body"].value("method", "") == "tools/call") ++calls;
  EXPECT_EQ(calls, 2u) << "tried once more, not again and again";
}

struct HostileReply {
  std::string mode;
  std::string error;  // the call's error message, after "MCP server '<mode>' "
};

class McpHostileHttpTest : public McpHttpTest, public ::testing::WithParamInterface<HostileReply> {};

TEST_P(McpHostileHttpTest, FailsOnlyItsCallAtOnceAndTheSessionGoesOn) {
  const auto& c = GetParam();
  std::string url = start(c.mode);
  auto s = session(c.mode, {{"type", "http"}, {"url", url}, {"headers", Json::object()}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(s->call_tool("echo", Json::object())), "MCP server '" + c.mode + "' " + c.error);
  // The fault was a 300 s wait. Making and reading the oversized answer takes a loaded machine tens
  // of seconds, so the bound is the suite's usual limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::kConditionLimit) << "failed at once, not left waiting";
  EXPECT_EQ(manager->get_server_status(c.mode), "connected");
  EXPECT_EQ(run(s->call_tool("echo", {{"again", 1}}))["content"][0]["text"], "{\"again\": 1}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, McpHostileHttpTest,
    ::testing::Values(
        HostileReply{"html", "returned neither JSON nor an event stream (HTTP 200, content type 'text/html')."},
        HostileReply{"garbage", "returned a JSON body that does not parse (HTTP 200, content type 'application/json')."},
        HostileReply{"empty", "returned no reply (HTTP 200, content type 'application/json', empty body)."},
        HostileReply{"plain", "returned neither JSON nor an event stream (HTTP 200, content type 'text/plain')."},
        HostileReply{"cutstream", "returned an event stream that ended before the response (HTTP 200, content type "
                                  "'text/event-stream')."},
        HostileReply{"badevent", "returned an event that is not JSON (HTTP 200, content type 'text/event-stream')."},
        // The server's words in the body and in the content type's parameters stay out of the text.
        HostileReply{"quoting", "returned neither JSON nor an event stream (HTTP 200, content type 'text/html')."},
        HostileReply{"badtype", "returned neither JSON nor an event stream (HTTP 200, content type unrecognised)."},
        HostileReply{"big", "sent a message over the 16 MiB limit."}),
    [](const auto& info) { return info.param.mode; });

// The same refused answers over HTTP: in a JSON body, and as an event of a stream that goes on.
TEST_F(McpHttpTest, RefusedAnswersFailTheirOwnCallAtOnce) {
  struct Case {
    std::string mode, error;
  };
  for (const Case& c : {Case{"stringid", "returned a malformed response."}, Case{"batch", "returned a malformed response."},
                        Case{"deepevent", "returned a malformed response."},
                        Case{"badutf8", "returned a JSON body that does not parse (HTTP 200, content type 'application/json')."}}) {
    SCOPED_TRACE(c.mode);
    std::string url = start(c.mode);
    auto s = session(c.mode, {{"type", "http"}, {"url", url}, {"headers", Json::object()}});
    EXPECT_EQ(failure_of(s->call_tool("echo", Json::object())), "MCP server '" + c.mode + "' " + c.error);
    EXPECT_EQ(manager->get_server_status(c.mode), "connected");
    EXPECT_EQ(run(s->call_tool("echo", {{"again", 1}}))["content"][0]["text"], "{\"again\": 1}");
    run(manager->close_server(c.mode));
    server->send_signal(SIGKILL);
    server.reset();
  }
  // A server of the 2025-03-26 revision may answer in a batch.
  std::string url = start("batch0326");
  auto s = session("batch0326", {{"type", "http"}, {"url", url}, {"headers", Json::object()}});
  EXPECT_EQ(run(s->call_tool("echo", {{"b", 1}}))["content"][0]["text"], "{\"b\": 1}");
}

// An event over the limit is skipped to its end; the response after it in the same stream counts.
TEST_F(McpHttpTest, AnOversizedNoticeBeforeTheResponseFailsNothing) {
  std::string url = start("bignote");
  auto s = session("bignote", {{"type", "http"}, {"url", url}, {"headers", Json::object()}});
  EXPECT_EQ(run(s->call_tool("echo", Json::object()))["content"][0]["text"], "after the notice");
  EXPECT_EQ(manager->get_server_status("bignote"), "connected");
}

TEST_F(McpHttpTest, StatusStallAndRedirectFailures) {
  struct Case {
    std::string mode, ending;
    std::size_t posts;  // attempts made
  };
  for (const Case& c : {Case{"401", " rejected authentication.", 1}, Case{"503", " returned an HTTP error.", 3},
                        Case{"redirect", " returned an HTTP error.", 1}, Case{"stall", " connection timed out.", 3}}) {
    SCOPED_TRACE(c.mode);
    // A short limit only for the stalled server: the others answer, however slowly.
    const double limit = c.mode == "stall" ? 0.5 : 60;
    manager->connection_timeout = limit;
    manager->initialization_timeout = limit;
    std::string url = start(c.mode);
    std::string message = failure_of(manager->get_session(c.mode, {{"type", "http"}, {"url", url}, {"headers", Json::object()}}));
    EXPECT_EQ(message, "MCP server '" + c.mode + "'" + c.ending);
    EXPECT_THAT(message, Not(HasSubstr("secret")));
    // The server records a request when it reads it, which for a stalled attempt may come after
    // the client gave up on it.
    testkit::wait_until([&] { return requests().size() >= c.posts; });
    EXPECT_EQ(requests().size(), c.posts);
    server->send_signal(SIGKILL);
    server.reset();
  }
}

TEST(McpHttpHeaders, ConfiguredHeadersGoOnlyToHttpsOrLoopback) {
  EXPECT_TRUE(headers_allowed("https://api.example.com/mcp"));
  EXPECT_TRUE(headers_allowed("HTTPS://api.example.com/mcp"));
  EXPECT_TRUE(headers_allowed("http://localhost:3000/mcp"));
  EXPECT_TRUE(headers_allowed("http://127.0.0.5/mcp"));
  EXPECT_TRUE(headers_allowed("http://[::1]:8080/mcp"));
  EXPECT_FALSE(headers_allowed("http://api.example.com/mcp"));
  EXPECT_FALSE(headers_allowed("http://localhost.evil.com/mcp"));
  EXPECT_FALSE(headers_allowed("http://127.0.0.1.evil.com/mcp"));
}

}  // namespace
}  // namespace link_test
}  // namespace zembra::mcp
