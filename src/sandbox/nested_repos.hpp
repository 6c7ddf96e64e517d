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

// One whole walk, now.
NestedRepos find_nested_repos(const std::filesystem::path& root);

// The same answer for a command about to run, without walking the whole project each time. The
// first call for a project walks it and asks the kernel (inotify) to report every entry made,
// removed or renamed in each folder walked; later calls list again only the folders where a folder
// or a ".git" came or went, so a repository made anywhere since (by a command, or by the user) is
// found at the next call, and one removed drops out. Where the kernel cannot report every change
// (no inotify, a network or FUSE file system, most of the user's inotify watches needed, the
// mount table changed, a report queue that overflowed) the follower is rebuilt or it is the whole
// walk on every call, said once in the log. A project past the walk's bounds is walked whole each
// time (and reported incomplete). One project is followed at a time; safe on any thread.
NestedRepos current_nested_repos(const std::filesystem::path& root);

// Whether the last call for `root` answered from the kernel's reports rather than a whole walk.
bool nested_repos_followed(const std::filesystem::path& root);

}  // namespace zembra
