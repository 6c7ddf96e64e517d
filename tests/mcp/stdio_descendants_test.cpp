// What a stdio server's close ends: its process group, and nothing that came to us from elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "mcp/stdio_transport.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace zembra::mcp {
namespace {

namespace fs = std::filesystem;

bool stdio_lock_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Closing a server ends what runs in its process group. A process that only came to us as an
// orphan cannot be told apart from one of another origin (a daemon a command left, the browser of
// a sign-in), so the close leaves orphans alone.
TEST(StdioServerDescendants, TheCloseEndsTheServersGroupAndNoOrphanOfOthers) {
  proc::become_child_subreaper();
  testkit::TempDir dir;
  const fs::path in_group = dir / "in-group.lock";
  const fs::path in_group_up = dir / "in-group.up";
  const fs::path other = dir / "other.lock";
  const fs::path other_pid = dir / "other.pid";
  // The server starts a grandchild in its own group, waits until it runs, then serves (echoes).
  const std::string script = "flock '" + in_group.string() + "' sh -c 'echo up > \"" + in_group_up.string() +
                             "\"; sleep 600' >/dev/null 2>&1 & while [ ! -e '" + in_group_up.string() +
                             "' ]; do sleep 0.01; done; exec cat";
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    auto transport = open_stdio_transport({"/bin/sh", {"-c", script}, server_environment({})});
    co_await transport->send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    const Json echoed = co_await transport->receive();  // the grandchild runs by now
    EXPECT_EQ(echoed["method"], "ping");
    // After the server started, something else leaves a process in a session of its own; its
    // parent ends once it runs, so it comes to us.
    std::vector<std::string> argv{"sh", "-c",
                                  "setsid flock '" + other.string() + "' sh -c 'echo $$ > \"" + other_pid.string() +
                                      ".tmp\"; mv \"" + other_pid.string() + ".tmp\" \"" + other_pid.string() +
                                      "\"; sleep 600' >/dev/null 2>&1 & while [ ! -e '" + other_pid.string() +
                                      "' ]; do sleep 0.01; done"};
    co_await proc::run(argv);
    EXPECT_TRUE(fs::exists(other_pid));
    EXPECT_TRUE(stdio_lock_held(in_group));
    EXPECT_TRUE(stdio_lock_held(other));
    co_await transport->close();
  }());
  // The group was sent its kill; the lock goes once the kernel has ended its holders.
  EXPECT_TRUE(testkit::wait_until([&] { return !stdio_lock_held(in_group); }));
  EXPECT_TRUE(stdio_lock_held(other)) << "an orphan of another origin was ended";
  std::ifstream pid_file(other_pid);
  int pid = 0;
  // Its whole session (a group of its own); none when it has gone (getpgid's -1 would name init).
  if (pid_file >> pid && pid > 0)
    if (const pid_t group = ::getpgid(pid); group > 1) ::kill(-group, SIGKILL);
  proc::reap_adopted_zombies();
}

// A server that exits while a process it started still holds both its pipes: a write waiting for
// room fails, what the server wrote before it exited is still read, and then the stream ends,
// without waiting for the helper.
TEST(StdioServerDescendants, TheStreamEndsWithTheServerNotWithAHelperHoldingItsPipes) {
  const std::string script =
      "exec 3<&0; sleep 600 <&3 3<&- & echo '{\"jsonrpc\": \"2.0\", \"method\": \"last\"}'; sleep 0.5; exit 0";
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    auto transport = open_stdio_transport({"/bin/sh", {"-c", script}, server_environment({})});
    const auto started = rt::now();
    // More than the pipe holds, and no one reads it: the write waits until the server has gone.
    bool broken = false;
    try {
      co_await transport->send(Json{{"jsonrpc", "2.0"}, {"method", "big"}, {"params", {{"x", std::string(4 << 20, 'x')}}}});
    } catch (const BrokenResourceError&) {
      broken = true;
    }
    EXPECT_TRUE(broken);
    co_await rt::sleep(std::chrono::milliseconds(100));  // the exit is seen before anything is read
    const Json last = co_await transport->receive();
    EXPECT_EQ(last["method"], "last");
    bool ended = false;
    try {
      co_await transport->receive();
    } catch (const EndOfStream&) {
      ended = true;
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(rt::now() - started, testkit::kConditionLimit) << "the stream waited for the helper (ten minutes' sleep)";
    bool still_broken = false;
    try {
      co_await transport->send(Json{{"jsonrpc", "2.0"}, {"method", "more"}});
    } catch (const BrokenResourceError&) {
      still_broken = true;
    }
    EXPECT_TRUE(still_broken);
    co_await transport->close();
  }());
}

// A server that starts a helper in its own group (holding its output), says the helper's pid and
// exits. Returns that pid once the stream has ended and the server has been reaped.
rt::awaitable<int> helper_of_a_server_that_exited(Transport& transport) {
  const Json said = co_await transport.receive();
  bool ended = false;
  try {
    co_await transport.receive();
  } catch (const EndOfStream&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  co_await testkit::co_wait_until([&] { return transport.process()->returncode().has_value(); });
  EXPECT_TRUE(transport.process()->returncode()) << "the server was not reaped";
  co_return said["params"]["pid"].get<int>();
}
const std::string kLeavesAHelper =
    "sleep 600 & echo '{\"jsonrpc\": \"2.0\", \"method\": \"helper\", \"params\": {\"pid\": '$!'}}'; exit 0";

// What the server left in its group ends with it, before the close, which then has nothing to do.
TEST(StdioServerDescendants, AHelperLeftInTheGroupEndsWithTheServer) {
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    auto transport = open_stdio_transport({"/bin/sh", {"-c", kLeavesAHelper}, server_environment({})});
    const int server = transport->process()->pid();
    co_await helper_of_a_server_that_exited(*transport);
    co_await testkit::co_wait_until([server] { return !testkit::process_group_alive(server); });
    EXPECT_FALSE(testkit::process_group_alive(server)) << "the helper outlived the server";
    co_await transport->close();
  }());
}

// Once the server is reaped its group's id is free, and a new process may lead a group under that
// id. Nothing of ours signals it: not the close, not the destruction, not the crash clean-up.
constexpr const char* kReusedIdVar = "ZEMBRA_TEST_REUSED_GROUP_ID";

// Sets the last pid handed out: pids are given in turn after it. Only root in a PID namespace of
// its own may.
bool set_last_pid(const std::string& last) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool set = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  ::close(fd);
  return set;
}

TEST(StdioServerGroupIdInner, AReusedGroupIdIsNeverSignalled) {
  if (!std::getenv(kReusedIdVar)) GTEST_SKIP() << "run by StdioServerGroupId.AReusedGroupIdIsNeverSignalled";
  if (!set_last_pid(testkit::read_file("/proc/sys/kernel/ns_last_pid")))
    GTEST_SKIP() << "cannot choose the next pid here (it takes root in a PID namespace of its own)";
  const auto exists = [](int pid) { return fs::exists("/proc/" + std::to_string(pid)); };
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "the id reused after the close" : "the id reused before the close");
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      auto transport = open_stdio_transport({"/bin/sh", {"-c", kLeavesAHelper}, server_environment({})});
      const int server = transport->process()->pid();
      const int helper = co_await helper_of_a_server_that_exited(*transport);
      if (close_first) co_await transport->close();
      // Both ended and reaped by their reapers: the id is free.
      co_await testkit::co_wait_until([&] { return !(exists(helper) || exists(server)); });
      EXPECT_FALSE(exists(helper) || exists(server)) << "the server's group id is still taken";
      // A process that leads a group of its own takes the id.
      set_last_pid(std::to_string(server - 1));
      auto taker = testkit::start_bystander();
      if (taker.pid() != server) {
        ADD_FAILURE() << "the id was not free";
        co_return;
      }
      EXPECT_EQ(::getpgid(server), server);
      kill_stdio_server_groups();
      EXPECT_TRUE(testkit::process_group_alive(server)) << "the crash clean-up killed a group that reused the id";
      if (!close_first) {
        co_await transport->close();
        EXPECT_TRUE(testkit::process_group_alive(server)) << "the close killed a group that reused the id";
      }
      transport.reset();
      EXPECT_TRUE(testkit::process_group_alive(server)) << "the destruction killed a group that reused the id";
    }());
  }
}

TEST(StdioServerGroupId, AReusedGroupIdIsNeverSignalled) {
  const auto r = testkit::rerun_in_pid_namespace("StdioServerGroupIdInner.AReusedGroupIdIsNeverSignalled", kReusedIdVar);
  if (!r) GTEST_SKIP() << "no PID namespace (bubblewrap) to choose pids in";
  if (r->out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r->out;
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_THAT(r->out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << r->out;
}

}  // namespace
}  // namespace zembra::mcp
