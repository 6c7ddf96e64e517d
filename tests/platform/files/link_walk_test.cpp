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
#include <algorithm>
#include <iterator>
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

// Walks of one judgement that share their way (Reached) end where the kernel's open lands and are
// offered the same steps as walks from "/": a way through a link or a ".." is never taken from an
// earlier walk, and a folder whose name only begins like one reached earlier is not taken for it.
// A walk that expects no link (one lookup where the kernel names what it opened by the path's own
// text) is offered the same steps and ends at the same file, links and ".." anywhere included; so
// are walks from a way taken in one lookup beforehand.
TEST(LinkWalk, WalksSharingTheirWayJudgeWhatWalksFromTheRootJudge) {
  zembra::testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "home/.config");
  fs::create_directories(base / "dotfiles/gh");
  fs::create_directories(base / "homes/.config");
  std::ofstream(base / "dotfiles/gh/hosts.yml") << "token";
  std::ofstream(base / "dotfiles/npmrc") << "token";
  std::ofstream(base / "homes/.config/other") << "x";
  fs::create_symlink("../../dotfiles/gh", base / "home/.config/gh");
  fs::create_symlink(base / "dotfiles/npmrc", base / "home/.npmrc");
  fs::create_symlink("..", base / "home/up");
  // Absolute links: their targets' ways start from "/" again, through a link and a "..".
  fs::create_symlink(base / "home/.config", base / "home/config");
  fs::create_symlink(base / "dotfiles/../homes/.config", base / "home/others");
  const char* const paths[] = {"home/.config/gh/hosts.yml", "home/.npmrc",   "home/.config/gh",
                               "homes/.config/other",       "home/up/dotfiles/npmrc", "home/.config/missing",
                               "home/.config/gh/../gh/hosts.yml", "homes/.config/../.config/other",
                               "homes/.config/.config/other", "home/config/gh/hosts.yml", "home/others/other",
                               "home/config/missing/x", "homes//.config/./other", "home/.config"};
  // What each walk is offered, and where it ends.
  auto walk_all = [&](link_walk::Reached* reached, bool reversed, bool expecting_no_link = false) {
    std::vector<std::string> seen;
    link_walk::Steps steps;
    steps.at_link = [&](int, const std::string& name) {
      seen.push_back("link " + name);
      return std::string();
    };
    steps.at_up = [&](int, int) {
      seen.push_back("up");
      return std::string();
    };
    steps.at_stop = [&](int, const std::string& name, bool missing, bool&) {
      seen.push_back("stop " + name + (missing ? " missing" : ""));
      return std::string();
    };
    std::vector<std::string> order(std::begin(paths), std::end(paths));
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& p : order) {
      SCOPED_TRACE(p);
      const fs::path path = base / p;
      seen.push_back("walk " + p);
      link_walk::Walked walked = expecting_no_link
                                     ? link_walk::walk_expecting_no_link(path, steps, /*folders_only=*/false, reached)
                                     : link_walk::walk(path, steps, /*folders_only=*/false, reached);
      const OwnedFd kernel(::open(path.c_str(), O_PATH | O_CLOEXEC));
      EXPECT_EQ(walked.whole(), static_cast<bool>(kernel));
      if (kernel && walked.whole()) EXPECT_TRUE(same_file(walked.fd.get(), kernel.get()));
      if (!walked.whole()) seen.push_back("rest " + walked.rest.string());
    }
    return seen;
  };
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    link_walk::Reached reached;
    const std::vector<std::string> from_the_root = walk_all(nullptr, reversed);
    EXPECT_EQ(walk_all(&reached, reversed), from_the_root);
    EXPECT_EQ(walk_all(&reached, reversed), from_the_root);  // every way taken from an earlier walk
    EXPECT_EQ(walk_all(nullptr, reversed, /*expecting_no_link=*/true), from_the_root);
    link_walk::Reached shared;
    EXPECT_EQ(walk_all(&shared, reversed, /*expecting_no_link=*/true), from_the_root);
    // Ways taken in one lookup before the walks: a folder reached through a link is not taken.
    link_walk::Reached seeded;
    for (const char* folder : {"home", "home/config", "home/others", "home/up", "homes/.config/../.config"})
      link_walk::reach_directly(base / folder, seeded);
    ASSERT_EQ(seeded.folders.size(), 1u);
    EXPECT_EQ(seeded.folders.front().first, (base / "home").string());
    EXPECT_EQ(walk_all(&seeded, reversed), from_the_root);
    // Only ways of plain names were kept: none through a link or past a "..".
    for (const auto& [text, fd] : reached.folders) {
      EXPECT_EQ(text.find("/up"), std::string::npos) << text;
      EXPECT_EQ(text.find("/gh"), std::string::npos) << text;
      EXPECT_EQ(text.find("/config"), std::string::npos) << text;
      EXPECT_EQ(text.find("/others"), std::string::npos) << text;
      EXPECT_TRUE(fs::is_directory(text)) << text;
    }
  }
  // A file where only folders may be: where the walk name by name stops, so does the one lookup.
  link_walk::Steps stops;
  std::string stopped;
  stops.at_stop = [&](int, const std::string& name, bool, bool&) {
    stopped = name;
    return std::string();
  };
  EXPECT_FALSE(link_walk::walk_expecting_no_link(base / "homes/.config/other", stops, /*folders_only=*/true).whole());
  EXPECT_EQ(stopped, "other");
}

}  // namespace
