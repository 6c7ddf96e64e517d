// The walk that finds nested repositories: every ".git" below the top, in ignored folders too,
// never through a link, never inside a repository's own metadata; and the follower that keeps
// that answer current between commands.
#include "sandbox/nested_repos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/inotify_budget.hpp"
#include "platform/files/mount_table.hpp"

#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

std::vector<std::string> found(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& p : find_nested_repos(root).git_entries) names.push_back(p.string());
  return names;
}

TEST(NestedRepos, FindsEveryNestedGitEntryAndNothingElse) {
  testkit::TempDir root;
  fs::create_directories(root / ".git/modules/lib/foo");  // the top's metadata: not a nested repository
  fs::create_directories(root / "vendor/lib/.git/hooks");
  fs::create_directories(root / "node_modules/pkg/.git");  // an ignored folder is looked into too
  root.write("lib/foo/.git", "gitdir: ../../.git/modules/lib/foo\n");
  fs::create_directories(root / "vendor/lib/sub/.git");     // a repository inside a nested one
  fs::create_directories(root / "vendor/lib/.git/x/.git");  // inside metadata: not looked into
  testkit::TempDir outside;
  fs::create_directories(outside / "elsewhere/.git");
  fs::create_directory_symlink(outside.path(), root / "link");  // never followed
  root.write("src/.gitignore", "x\n");
  EXPECT_THAT(found(root.path()), UnorderedElementsAre("vendor/lib/.git", "node_modules/pkg/.git", "lib/foo/.git",
                                                       "vendor/lib/sub/.git"));
  EXPECT_FALSE(find_nested_repos(root.path()).incomplete);
}

TEST(NestedRepos, ADeepTreeStopsAtTheBoundAndSaysSo) {
  testkit::TempDir root;
  fs::path deep = root.path();
  for (int i = 0; i <= kNestedRepoWalkDepth + 1; ++i) deep /= "d";
  fs::create_directories(deep / ".git");
  const NestedRepos r = find_nested_repos(root.path());
  EXPECT_TRUE(r.incomplete);
  EXPECT_TRUE(r.git_entries.empty());
}

// The follower answers as a whole walk would after every change a command or the user makes
// between two calls, and it answers from the kernel's reports, not by walking again.
std::vector<std::string> sorted(const NestedRepos& r) {
  std::vector<std::string> names;
  for (const auto& p : r.git_entries) names.push_back(p.string());
  std::sort(names.begin(), names.end());
  return names;
}

struct FollowStep {
  std::string change;  // a shell script run in the project ($OUT: a folder outside it)
  std::vector<std::string> repos;
};

TEST(NestedReposFollowed, AnswersAsAWholeWalkAfterEveryChange) {
  testkit::TempDir root;
  testkit::TempDir outside;
  const FollowStep steps[] = {
      {"mkdir -p vendor/a/.git deep/x/y/.git && mkdir -p lib/b && echo 'gitdir: ../../.git/modules/b' > lib/b/.git",
       {"deep/x/y/.git", "lib/b/.git", "vendor/a/.git"}},
      {"git init -q new/repo", {"deep/x/y/.git", "lib/b/.git", "new/repo/.git", "vendor/a/.git"}},
      {"rm -rf vendor/a", {"deep/x/y/.git", "lib/b/.git", "new/repo/.git"}},
      {"mv lib/b lib/c", {"deep/x/y/.git", "lib/c/.git", "new/repo/.git"}},
      {"mkdir -p t/u/v/w && git init -q t/u/v/w && mkdir t/u/v/w/sub && git init -q t/u/v/w/sub",
       {"deep/x/y/.git", "lib/c/.git", "new/repo/.git", "t/u/v/w/.git", "t/u/v/w/sub/.git"}},
      // A tree moved in from outside, with a repository deep inside, and moved out again.
      {"mkdir -p \"$OUT/tree/r/s\" && git init -q \"$OUT/tree/r/s\" && mv \"$OUT/tree\" moved",
       {"deep/x/y/.git", "lib/c/.git", "moved/r/s/.git", "new/repo/.git", "t/u/v/w/.git", "t/u/v/w/sub/.git"}},
      {"mv moved \"$OUT/back\"", {"deep/x/y/.git", "lib/c/.git", "new/repo/.git", "t/u/v/w/.git", "t/u/v/w/sub/.git"}},
      // A folder replaced by another of the same name.
      {"rm -rf t/u && mkdir -p t/u/v2 && git init -q t/u/v2", {"deep/x/y/.git", "lib/c/.git", "new/repo/.git", "t/u/v2/.git"}},
      // Two folders swapped by renames.
      {"mv t t.tmp && mv lib t && mv t.tmp lib", {"deep/x/y/.git", "lib/u/v2/.git", "new/repo/.git", "t/c/.git"}},
      // ".git" replaced by a gitfile, then by a link (which is no repository here).
      {"rm -rf new/repo/.git && echo 'gitdir: elsewhere' > new/repo/.git",
       {"deep/x/y/.git", "lib/u/v2/.git", "new/repo/.git", "t/c/.git"}},
      {"rm new/repo/.git && ln -s \"$OUT\" new/repo/.git", {"deep/x/y/.git", "lib/u/v2/.git", "t/c/.git"}},
      // A folder replaced by a link to a repository outside: never followed.
      {"git init -q \"$OUT/far\" && rm -rf deep && ln -s \"$OUT/far\" deep && ln -s \"$OUT\" out",
       {"lib/u/v2/.git", "t/c/.git"}},
      // Many folders at once, with a repository among them.
      {"seq 1 300 | sed 's|.*|many/&/a/b|' | xargs mkdir -p && git init -q many/150/a/b",
       {"lib/u/v2/.git", "many/150/a/b/.git", "t/c/.git"}},
      {"rm -rf many lib", {"t/c/.git"}},
  };
  EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
  EXPECT_TRUE(nested_repos_followed(root.path()));
  for (const auto& step : steps) {
    ASSERT_EQ(testkit::system_null_stdin("cd '" + root.path().string() + "' && OUT='" + outside.path().string() +
                                         "' && (" + step.change + ") >/dev/null 2>&1"),
              0)
        << step.change;
    const NestedRepos now = current_nested_repos(root.path());
    EXPECT_THAT(sorted(now), ElementsAreArray(step.repos)) << step.change;
    EXPECT_EQ(sorted(now), sorted(find_nested_repos(root.path()))) << step.change;
    EXPECT_FALSE(now.incomplete);
    EXPECT_TRUE(nested_repos_followed(root.path())) << step.change;
  }
}

// Past the walk's bounds the project is walked whole, and reported incomplete, until it fits.
TEST(NestedReposFollowed, PastTheBoundsItIsWalkedWholeUntilItFits) {
  testkit::TempDir root;
  fs::create_directories(root / "vendor/a/.git");
  EXPECT_EQ(sorted(current_nested_repos(root.path())), std::vector<std::string>{"vendor/a/.git"});
  fs::path deep = root / "deep";
  for (int i = 0; i <= kNestedRepoWalkDepth + 1; ++i) deep /= "d";
  fs::create_directories(deep);
  NestedRepos now = current_nested_repos(root.path());
  EXPECT_TRUE(now.incomplete);
  EXPECT_EQ(sorted(now), std::vector<std::string>{"vendor/a/.git"});
  EXPECT_FALSE(nested_repos_followed(root.path()));
  fs::remove_all(root / "deep");
  fs::create_directories(root / "late/.git");
  now = current_nested_repos(root.path());  // fits again: walked whole once more
  EXPECT_FALSE(now.incomplete);
  EXPECT_EQ(sorted(now), (std::vector<std::string>{"late/.git", "vendor/a/.git"}));
  now = current_nested_repos(root.path());
  EXPECT_EQ(sorted(now), (std::vector<std::string>{"late/.git", "vendor/a/.git"}));
  EXPECT_TRUE(nested_repos_followed(root.path()));
}

int sh(const fs::path& root, const std::string& script) {
  return testkit::system_null_stdin("cd '" + root.string() + "' && (" + script + ") >/dev/null 2>&1");
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The project as the calling thread sees it: a thread in a mount namespace of its own, where a
// mount over a folder of the project shows a repository, is answered for its namespace, not from
// what another thread's namespace last showed. Root only; the mount is the thread's namespace's
// alone and goes with it.
TEST(NestedReposFollowed, TheAnswerIsForTheCallingThreadsMounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  testkit::TempDir root, shown;
  fs::create_directories(root / "vendor");
  ASSERT_EQ(sh(shown.path(), "git init -q lib"), 0);
  EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
  EXPECT_TRUE(nested_repos_followed(root.path()));
  std::vector<std::string> in_thread;
  std::string failed;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(shown.path().c_str(), (root / "vendor").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failed = std::strerror(errno);
      return;
    }
    in_thread = sorted(current_nested_repos(root.path()));
    ::umount2((root / "vendor").c_str(), MNT_DETACH);
  }).join();
  mount_table::forget_current();  // nothing kept of the thread's namespace
  if (!failed.empty()) GTEST_SKIP() << "no mount namespace of the thread's own: " << failed;
  EXPECT_EQ(in_thread, std::vector<std::string>{"vendor/lib/.git"});
  // And this thread's namespace, without the mount, is answered for again.
  EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
}

// A folder removed and made again between two calls (the file system handing out its inode number
// again), then a repository made in it: the follower knows the new folder is another one.
TEST(NestedReposFollowed, AFolderRemovedAndMadeAgainIsListedAnew) {
  testkit::TempDir root;
  root.write("build/out.o", "x");
  EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
  bool reused = false;
  for (int attempt = 0; attempt < 30 && !reused; ++attempt) {
    const ino_t before = inode_of(root / "build");
    ASSERT_EQ(sh(root.path(), "rm -rf build && mkdir build"), 0);
    reused = inode_of(root / "build") == before;
    if (!reused) EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
  }
  if (!reused) GTEST_SKIP() << "this file system gave the new folder another inode number in 30 tries";
  ASSERT_EQ(sh(root.path(), "git init -q build/dep"), 0);
  const NestedRepos now = current_nested_repos(root.path());
  EXPECT_EQ(sorted(now), std::vector<std::string>{"build/dep/.git"});
  EXPECT_FALSE(now.incomplete);
  EXPECT_TRUE(nested_repos_followed(root.path()));
  // And the folder made again is followed from now on.
  ASSERT_EQ(sh(root.path(), "git init -q build/second"), 0);
  EXPECT_EQ(sorted(current_nested_repos(root.path())), (std::vector<std::string>{"build/dep/.git", "build/second/.git"}));
}

// More changes than the kernel queues reports for: the reports are lost, and the answer is a whole
// walk's again, the repository made among them included.
TEST(NestedReposFollowed, LostReportsAreMadeGoodByAWholeLook) {
  testkit::TempDir root;
  fs::create_directories(root / "src");
  EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
  std::size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200000) GTEST_SKIP() << "the kernel queues " << queued << " reports: too many to overflow here";
  ASSERT_EQ(sh(root.path(), "seq 1 " + std::to_string(queued + 100) + " | (cd src && xargs touch) && git init -q src/dep"), 0);
  const NestedRepos now = current_nested_repos(root.path());
  EXPECT_EQ(sorted(now), std::vector<std::string>{"src/dep/.git"});
  EXPECT_FALSE(now.incomplete);
}

// The follower's watches come from one share of the user's inotify watches, which the goal's
// change watch takes from too: with the share used up by the other, the project is walked whole,
// and each folder the follower watches leaves one fewer for the other.
TEST(NestedReposFollowed, ItsWatchesComeFromTheShareTheGoalsChangeWatchTakesFromToo) {
  auto free_watches = [] {
    platform::inotify_budget::Held probe;
    std::size_t free = 0;
    while (probe.take()) ++free;
    return free;
  };
  // Followed first (one watch, given back as the next project is followed): what an earlier
  // project's follower held is back in the share before the goal's watch takes it.
  testkit::TempDir earlier;
  current_nested_repos(earlier.path());
  testkit::TempDir crowded;
  fs::create_directories(crowded / "a");
  {
    platform::inotify_budget::Held the_goals;
    while (the_goals.take()) {
    }
    EXPECT_TRUE(current_nested_repos(crowded.path()).git_entries.empty());
    EXPECT_FALSE(nested_repos_followed(crowded.path()));
  }
  testkit::TempDir root;
  for (const char* folder : {"a", "b", "c"}) fs::create_directories(root / folder);
  const std::size_t before = free_watches();
  EXPECT_TRUE(current_nested_repos(root.path()).git_entries.empty());
  if (!nested_repos_followed(root.path())) GTEST_SKIP() << "the kernel's reports are not used where the test's files lie";
  EXPECT_EQ(free_watches(), before - 4);  // the project's folder and its three
}

// A folder that cannot be read may hide a repository: the walk and the follower say they are
// incomplete until it can be read again.
TEST(NestedRepos, AFolderThatCannotBeReadLeavesTheAnswerIncomplete) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testkit::TempDir root;
  ASSERT_EQ(sh(root.path(), "git init -q vendor/dep && mkdir -p open/x"), 0);
  EXPECT_FALSE(current_nested_repos(root.path()).incomplete);
  for (const char* mode : {"000", "100", "400"}) {
    ASSERT_EQ(sh(root.path(), std::string("chmod ") + mode + " vendor"), 0);
    EXPECT_TRUE(find_nested_repos(root.path()).incomplete) << mode;
    EXPECT_TRUE(current_nested_repos(root.path()).incomplete) << mode;
    ASSERT_EQ(sh(root.path(), "chmod 755 vendor"), 0);
    const NestedRepos now = current_nested_repos(root.path());
    EXPECT_FALSE(now.incomplete) << mode;
    EXPECT_EQ(sorted(now), std::vector<std::string>{"vendor/dep/.git"}) << mode;
  }
}

// The bound real projects never meet, and a project past a (test-sized) bound reported incomplete
// by the walk and the follower alike.
TEST(NestedRepos, TheEntryBoundIsHighAndAProjectPastItIsIncomplete) {
  EXPECT_GE(kNestedRepoWalkEntries, std::size_t{2000000});
  EXPECT_EQ(nested_repo_walk_entries(), kNestedRepoWalkEntries);
  testkit::TempDir root;
  fs::create_directories(root / "vendor/dep/.git");
  set_nested_repo_walk_entries_for_tests(50);
  struct Reset {
    ~Reset() { set_nested_repo_walk_entries_for_tests(std::nullopt); }
  } reset;
  EXPECT_FALSE(current_nested_repos(root.path()).incomplete);
  ASSERT_EQ(sh(root.path(), "mkdir many && cd many && seq 1 60 | xargs touch"), 0);
  EXPECT_TRUE(find_nested_repos(root.path()).incomplete);
  EXPECT_TRUE(current_nested_repos(root.path()).incomplete);
  fs::remove_all(root / "many");
  EXPECT_FALSE(current_nested_repos(root.path()).incomplete);
}

}  // namespace
}  // namespace zembra
