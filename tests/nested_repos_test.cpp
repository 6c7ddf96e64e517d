// The walk that finds nested repositories: every ".git" below the top, in ignored folders too,
// never through a link, never inside a repository's own metadata.
#include "nested_repos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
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

}  // namespace
}  // namespace zembra
