#pragma once

// Every git repository inside a project besides the top one: a nested checkout ("vendor/lib/.git",
// a folder) or a submodule's work tree (".git" a file naming its metadata). Their configuration and
// hooks run programs in the user's next git command there, so commands run without the user's
// approval may not change them. Found by one bounded walk that does not follow links and does not
// skip ignored folders (a repository may lie in one). Blocking file work.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zembra {

struct NestedRepos {
  // Paths of the nested ".git" entries, relative to the root, in walk order.
  std::vector<std::filesystem::path> git_entries;
  // Repositories may have gone unseen: the walk stopped at a bound, or a folder (the project's
  // own included) could not be opened or read through.
  bool incomplete = false;
  // Why, the first cause seen, for the log; empty when complete.
  std::string why;
};

// Entries looked at before the walk gives up, and how deep it goes. Real projects stay well
// inside both (the project file list stops at as many entries); a project past them is one the
// guard cannot vouch for.
inline constexpr std::size_t kNestedRepoWalkEntries = 2000000;
inline constexpr int kNestedRepoWalkDepth = 64;

// The entry bound in force: kNestedRepoWalkEntries, unless a test set another.
std::size_t nested_repo_walk_entries();
// Test seam: the entry bound the walk and the follower use (nullopt: the default again).
void set_nested_repo_walk_entries_for_tests(std::optional<std::size_t> entries);

// One whole walk, now.
NestedRepos find_nested_repos(const std::filesystem::path& root);

// The same answer for a command about to run, without walking the whole project each time. The
// first call for a project walks it and asks the kernel (inotify) to report every entry made,
// removed or renamed in each folder walked; later calls list again only the folders where a folder
// or a ".git" came or went, so a repository made anywhere since (by a command, or by the user) is
// found at the next call, and one removed drops out. A folder the kernel reports removed or moved
// is forgotten with all below it, and a folder is known by its device, inode and birth time: one
// removed and made again under the same name (which may get the same inode) is listed anew. Where
// the kernel cannot report every change (no inotify, a network or FUSE file system, most of the
// user's inotify watches needed, the mount table changed, a report queue that overflowed) the
// follower is rebuilt or it is the whole walk on every call, said once in the log. A project past the walk's bounds is walked whole each
// time (and reported incomplete); while a folder cannot be read the answer is incomplete too. One
// project is followed at a time; safe on any thread.
NestedRepos current_nested_repos(const std::filesystem::path& root);

// Whether the last call for `root` answered from the kernel's reports rather than a whole walk.
bool nested_repos_followed(const std::filesystem::path& root);

}  // namespace zembra
