// What a stdio server's close ends: its process group, and nothing that came to us from elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "mcp/stdio_transport.hpp"
#include "platform/process.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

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
  bool in_group_held = true;
  for (int i = 0; i < 2000 && in_group_held; ++i) {
    in_group_held = stdio_lock_held(in_group);
    if (in_group_held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(in_group_held);
  EXPECT_TRUE(stdio_lock_held(other)) << "an orphan of another origin was ended";
  std::ifstream pid_file(other_pid);
  int pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(-::getpgid(pid), SIGKILL);  // its whole session
  proc::reap_adopted_zombies();
}

// A server that exits while a process it started still holds both its pipes: a write waiting for
// room fails, what the server wrote before it exited is still read, and then the stream ends,
// without waiting for the helper.
TEST(StdioServerDescendants, TheStreamEndsWithTheServerNotWithAHelperHoldingItsPipes) {
  const std::string script =
      "exec 3<&0; sleep 60 <&3 3<&- & echo '{\"jsonrpc\": \"2.0\", \"method\": \"last\"}'; sleep 0.5; exit 0";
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
    EXPECT_LT(rt::now() - started, std::chrono::seconds(5)) << "the stream waited for the helper";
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

}  // namespace
}  // namespace zembra::mcp
