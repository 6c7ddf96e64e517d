#pragma once

// Every git repository inside a project besides the top one: a nested checkout ("vendor/lib/.git",
// a folder) or a submodule's work tree (".git" a file naming its metadata). Their configuration and
// hooks run programs in the user's next git command there, so commands run without the user's
// approval may not change them. Found by one bounded walk that does not follow links and does not
// skip ignored folders (a repository may lie in one). Blocking file work.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace zembra {

struct NestedRepos {
  // Paths of the nested ".git" entries, relative to the root, in walk order.
  std::vector<std::filesystem::path> git_entries;
  // The walk stopped at its bound: repositories past it were not seen.
  bool incomplete = false;
};

// Entries looked at before the walk gives up, and how deep it goes.
inline constexpr std::size_t kNestedRepoWalkEntries = 200000;
inline constexpr int kNestedRepoWalkDepth = 64;

NestedRepos find_nested_repos(const std::filesystem::path& root);

}  // namespace zembra
