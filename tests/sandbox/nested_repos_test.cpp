// The walk that finds nested repositories: every ".git" below the top, in ignored folders too,
// never through a link, never inside a repository's own metadata; and the follower that keeps
// that answer current between commands.
#include "sandbox/nested_repos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
      {"for i in $(seq 1 300); do mkdir -p many/$i/a/b; done && git init -q many/150/a/b",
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

}  // namespace
}  // namespace zembra
