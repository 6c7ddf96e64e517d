// The link walk in folders hidden whole, kept between commands: whatever the host does in the tree
// between two walks (a link made deep in it, a folder moved in holding one, a folder replaced, the
// tree's own folder replaced, more changes than the kernel's queue holds, a file system mounted in
// it), the next walk finds every link that lies there then. Run on real folders with the real
// inotify queue; the walk under bubblewrap is in HiddenLinks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/mount_table.hpp"
#include "sandbox/hidden_walk.hpp"
#include "support/core_fixtures.hpp"
#include "support/own_mounts.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

class HiddenWalk : public ::testing::Test {
 protected:
  void SetUp() override { hidden_walk::forget(); }
  void TearDown() override { hidden_walk::forget(); }

  // The links the walk finds in the tree now, relative to it.
  std::vector<std::string> walk() {
    std::vector<fs::path> found;
    EXPECT_TRUE(hidden_walk::links_within(tree_, *mount_table::current(), found));
    std::vector<std::string> names;
    for (const fs::path& f : found) names.push_back(f.lexically_relative(tree_).string());
    return names;
  }

  // A profile of a few levels, holding one link deep in it.
  void make_tree() {
    for (int i = 0; i < 20; ++i) tmp_.write("tree/a/b/c/file" + std::to_string(i), "x");
    tmp_.write("tree/a/other/file", "x");
    fs::create_symlink("/outside/old", tree_ / "a/b/link");
  }

  testkit::TempDir tmp_;
  fs::path tree_ = tmp_.path() / "tree";
};

// Each change made between a first walk (kept) and the next: the next finds what lies there then.
TEST_F(HiddenWalk, WhatChangedBetweenTwoWalksIsFoundByTheNext) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree, const fs::path& outside)> change;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"a link made deep in the tree",
       [](const fs::path& t, const fs::path&) { fs::create_symlink("/outside/new", t / "a/b/c/new"); },
       {"a/b/link", "a/b/c/new"}},
      {"a folder moved in holding a link deep in it",
       [](const fs::path& t, const fs::path& o) {
         fs::create_directories(o / "moved/x/y");
         fs::create_symlink("/outside/new", o / "moved/x/y/new");
         fs::rename(o / "moved", t / "a/other/moved");
       },
       {"a/b/link", "a/other/moved/x/y/new"}},
      {"a folder moved within the tree, then a link made in it",
       [](const fs::path& t, const fs::path&) {
         fs::rename(t / "a/b/c", t / "a/other/c");
         fs::create_symlink("/outside/new", t / "a/other/c/new");
       },
       {"a/b/link", "a/other/c/new"}},
      {"a folder removed and made again with a link, under the same name",
       [](const fs::path& t, const fs::path&) {
         fs::remove_all(t / "a/b/c");
         fs::create_directories(t / "a/b/c/d");
         fs::create_symlink("/outside/new", t / "a/b/c/d/new");
       },
       {"a/b/link", "a/b/c/d/new"}},
      {"a folder swapped by rename with one holding a link",
       [](const fs::path& t, const fs::path& o) {
         fs::create_directories(o / "c");
         fs::create_symlink("/outside/new", o / "c/new");
         fs::rename(t / "a/b/c", o / "old-c");
         fs::rename(o / "c", t / "a/b/c");
       },
       {"a/b/link", "a/b/c/new"}},
      {"the tree's own folder replaced",
       [](const fs::path& t, const fs::path& o) {
         fs::create_directories(o / "tree/a");
         fs::create_symlink("/outside/new", o / "tree/a/new");
         fs::rename(t, o / "old-tree");
         fs::rename(o / "tree", t);
       },
       {"a/new"}},
      {"a link removed and a file made in its place",
       [](const fs::path& t, const fs::path&) {
         fs::remove(t / "a/b/link");
         std::ofstream(t / "a/b/link") << "x";
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hidden_walk::forget();
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path() / "outside");
    make_tree();
    ASSERT_THAT(walk(), UnorderedElementsAreArray(std::vector<std::string>{"a/b/link"}));
    ASSERT_THAT(walk(), UnorderedElementsAreArray(std::vector<std::string>{"a/b/link"}));  // kept, as it was
    c.change(tree_, tmp_.path() / "outside");
    EXPECT_THAT(walk(), UnorderedElementsAreArray(c.links));
    EXPECT_THAT(walk(), UnorderedElementsAreArray(c.links));  // kept again
  }
}

// More changes than the kernel's queue holds: the events past it are lost (the link made last among
// them told of by none), and the next walk lists the tree again.
TEST_F(HiddenWalk, AnOverflowOfTheQueueWalksTheTreeAgain) {
  std::size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200000) GTEST_SKIP() << "the queue holds " << queued << " events: too many to fill here";
  make_tree();
  ASSERT_THAT(walk(), UnorderedElementsAreArray(std::vector<std::string>{"a/b/link"}));
  for (std::size_t i = 0; i < queued + 10; ++i) {
    const fs::path f = tree_ / "a/other" / ("f" + std::to_string(i));
    std::ofstream{f};
  }
  fs::create_symlink("/outside/new", tree_ / "a/b/c/new");
  EXPECT_THAT(walk(), UnorderedElementsAreArray(std::vector<std::string>{"a/b/link", "a/b/c/new"}));
}

// A file system mounted in the tree tells no watch of what it shows: such a tree is walked whole.
TEST_F(HiddenWalk, AFileSystemMountedInTheTreeIsWalkedWhatever) {
  if (!testkit::in_own_mounts()) {
    testkit::run_again_in_own_mounts(tmp_.path());
    return;
  }
  make_tree();
  ASSERT_THAT(walk(), UnorderedElementsAreArray(std::vector<std::string>{"a/b/link"}));
  if (::mount("none", (tree_ / "a/b/c").c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  fs::create_symlink("/outside/new", tree_ / "a/b/c/new");
  mount_table::forget_current();
  EXPECT_THAT(walk(), UnorderedElementsAreArray(std::vector<std::string>{"a/b/link", "a/b/c/new"}));
  ::umount2((tree_ / "a/b/c").c_str(), MNT_DETACH);
}

// A tree past the walk's levels is cut short, kept or not; no folder there is a tree of none.
TEST_F(HiddenWalk, TooDeepIsCutShortAndNoFolderHoldsNone) {
  fs::path deep = tree_;
  for (int i = 0; i < hidden_walk::kDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  for (int i = 0; i < 2; ++i) {
    std::vector<fs::path> found;
    EXPECT_FALSE(hidden_walk::links_within(tree_, *mount_table::current(), found));
  }
  std::vector<fs::path> found;
  EXPECT_TRUE(hidden_walk::links_within(tmp_.path() / "none", *mount_table::current(), found));
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace zembra
