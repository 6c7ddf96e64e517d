// A stdio server's descendants end with its close, also one that started a session of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

TEST(StdioServerDescendants, NoneOutlivesTheClose) {
  proc::become_child_subreaper();
  testkit::TempDir dir;
  const fs::path lock = dir / "grandchild.lock";
  const fs::path up = dir / "grandchild.up";
  // The server starts a grandchild in a new session, waits until it runs, then serves (echoes).
  const std::string script = "setsid flock '" + lock.string() + "' sh -c 'echo up > \"" + up.string() +
                             "\"; sleep 600' >/dev/null 2>&1 & while [ ! -e '" + up.string() +
                             "' ]; do sleep 0.01; done; exec cat";
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    auto transport = open_stdio_transport({"/bin/sh", {"-c", script}, server_environment({})});
    co_await transport->send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    const Json echoed = co_await transport->receive();  // the grandchild runs by now
    EXPECT_EQ(echoed["method"], "ping");
    EXPECT_TRUE(stdio_lock_held(lock));
    co_await transport->close();
  }());
  EXPECT_FALSE(stdio_lock_held(lock));
}

}  // namespace
}  // namespace zembra::mcp
