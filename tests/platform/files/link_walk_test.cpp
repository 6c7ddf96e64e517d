// The walk ends where the kernel's own open of the path lands, whatever the links' texts say (a
// relative or absolute target, a ".." after a link, a link at the end), and ends short, with the
// names left, where the kernel's open would fail (a missing name, a file on the way, a loop of
// links). Each step the caller judges is offered: a link before it is followed, a ".." before it is
// taken; a refusal ends the walk there.
#include "platform/files/link_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using platform::rooted_fs::OwnedFd;

bool same_file(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

TEST(LinkWalk, EndsWhereTheKernelsOpenLands) {
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "home");
  fs::create_directories(base / "project/sub/deep");
  std::ofstream(base / "project/zembra.json") << "{}";
  std::ofstream(base / "home/zembra.json") << "{}";  // where the text of "x/../zembra.json" points
  fs::create_symlink(base / "project/sub", base / "home/x");
  fs::create_symlink("x/../zembra.json", base / "home/.zembra.json");
  fs::create_symlink("../project/sub/deep/../..", base / "home/rel");
  fs::create_symlink("loop", base / "home/loop");
  fs::create_symlink("dangling-target", base / "home/dangling");
  struct Case {
    const char* path;  // below `base`
    const char* rest;  // where the walk ends short: the names left; nullptr where the kernel opens it
  };
  const Case cases[] = {
      {"home/.zembra.json", nullptr},
      {"home/x/../zembra.json", nullptr},
      {"home/x/deep/../../zembra.json", nullptr},
      {"home/rel/zembra.json", nullptr},
      {"home/./x//deep/.", nullptr},
      {"home/x/missing/../zembra.json", "missing/../zembra.json"},
      {"home/dangling", "dangling-target"},
      {"project/zembra.json/below", "zembra.json/below"},
      {"home/loop", "loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path path = base / c.path;
    link_walk::Walked walked = link_walk::walk(path, {});
    EXPECT_EQ(walked.refusal, "");
    if (c.rest == nullptr) {
      const OwnedFd kernel(::open(path.c_str(), O_PATH | O_CLOEXEC));
      ASSERT_TRUE(kernel);
      ASSERT_TRUE(walked.whole());
      EXPECT_TRUE(same_file(walked.fd.get(), kernel.get()));
    } else {
      EXPECT_FALSE(walked.whole());
      EXPECT_EQ(walked.rest, fs::path(c.rest));
    }
  }

  // The steps the caller judges: each link, each "..", and where the walk stops; a refusal ends it.
  std::vector<std::string> seen;
  link_walk::Steps steps;
  steps.at_link = [&](int, const std::string& name) {
    seen.push_back("link " + name);
    return std::string();
  };
  steps.at_up = [&](int here, int above) {
    seen.push_back(std::string("up") + (same_file(above, OwnedFd(::open((base / "project").c_str(), O_PATH)).get())
                                            ? " into the project"
                                            : ""));
    (void)here;
    return std::string();
  };
  EXPECT_TRUE(link_walk::walk(base / "home/.zembra.json", steps).whole());
  EXPECT_EQ(seen, (std::vector<std::string>{"link .zembra.json", "link x", "up into the project"}));
  steps.at_up = [](int, int) { return std::string("not up"); };
  const link_walk::Walked refused = link_walk::walk(base / "home/.zembra.json", steps);
  EXPECT_EQ(refused.refusal, "not up");
  EXPECT_EQ(refused.rest, fs::path("../zembra.json"));
  bool stopped = false;
  steps.at_stop = [&](int, const std::string& name, bool missing, bool&) {
    stopped = name == "loop" && !missing;
    return std::string();
  };
  EXPECT_FALSE(link_walk::walk(base / "home/loop", steps).whole());
  EXPECT_TRUE(stopped);
}

}  // namespace
