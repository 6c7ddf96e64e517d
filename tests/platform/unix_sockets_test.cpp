// Reading the kernel's list of bound unix sockets: only pathname sockets count, each once.
#include "platform/unix_sockets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(UnixSocketListing, KeepsAbsolutePathsOnceAndSkipsTheRest) {
  const std::string listing =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000022cae6bb: 00000002 00000000 00010000 0001 01 66105 /root/.docker/desktop/docker.sock\n"
      "000000001721307d: 00000002 00000000 00010000 0001 01 59812 @/tmp/.X11-unix/X0\n"     // abstract
      "0000000022cae6bc: 00000003 00000000 00000000 0001 03 66106\n"                        // unnamed
      "0000000022cae6bd: 00000003 00000000 00000000 0001 03 66107 /home/u/my sockets/s\n"  // spaces
      "0000000022cae6be: 00000002 00000000 00010000 0001 01 66108 relative.sock\n"
      "0000000022cae6bf: 00000003 00000000 00000000 0001 03 66109 /root/.docker/desktop/docker.sock\n";
  // Six rows give two paths, in order of first appearance. The @ row, the row without a path and
  // the relative one are dropped, and the last row repeats docker.sock under another inode. The
  // path with a blank comes back whole, so it cannot be read as a single blank-separated field.
  EXPECT_THAT(unix_sockets::paths_in_listing(listing),
              ElementsAre(fs::path("/root/.docker/desktop/docker.sock"), fs::path("/home/u/my sockets/s")));
  EXPECT_TRUE(unix_sockets::paths_in_listing("").empty());
  EXPECT_TRUE(unix_sockets::paths_in_listing("Num RefCount Protocol Flags Type St Inode Path\n").empty());
}

TEST(UnixSocketListing, TheRunningKernelListsAListenerOfOurs) {
  zembra::testkit::TempDir dir;
  const fs::path path = dir / "listener.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is held back, so the path stays terminated. A longer
  // path would be cut, and the search below would then miss it.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The list has to be read while fd is open: closing the socket takes it out of the kernel's
  // list, even though its file remains.
  const auto paths = unix_sockets::bound_paths();
  ::close(fd);
  EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end());
}

}  // namespace
