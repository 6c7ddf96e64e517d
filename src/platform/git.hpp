#pragma once

// A small layer over the git executable: argument vectors only (never a shell), paths always
// after "--" and taken literally, messages on standard input, and no hooks for the commits made
// here. Each operation tells apart the failures a caller reports differently.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rt.hpp"

namespace git {

// The git executable cannot be started (missing, not executable).
class ExecutableMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// git started but cannot be used (its version query failed).
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The folder does not lie inside a git work tree.
class NotARepository : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Opening the repository failed for another reason (ownership, a bare repository, no folder).
class OpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A git command ended with a non-zero status; the message is git's own error text.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `git --version`. Throws ExecutableMissing or LoadError.
rt::awaitable<void> check_available();

// The work tree that holds `folder` (searching its parents). Throws NotARepository or OpenError.
rt::awaitable<std::filesystem::path> open_repository(std::filesystem::path folder);

// Stages the paths (relative to `folder`) as added or changed, in one call. Ignored files are
// never forced in. Throws CommandError.
rt::awaitable<void> add(std::filesystem::path folder, std::vector<std::string> paths);
// Stages the paths as removed (the index only; the work tree is not touched). Throws CommandError.
rt::awaitable<void> remove_cached(std::filesystem::path folder, std::vector<std::string> paths);
// Commits the given paths (relative to `folder`, already staged) with `message` exactly as given
// (no clean-up), hooks disabled. Whatever else the index holds stays staged and out of the commit.
// Throws CommandError.
rt::awaitable<void> commit(std::filesystem::path folder, std::string message, std::vector<std::string> paths);
// The operation a repository is in the middle of ("merge", "rebase", "cherry-pick", "revert"),
// or none. While one is in progress, staging marks its conflicts resolved. Throws CommandError.
rt::awaitable<std::optional<std::string>> operation_in_progress(std::filesystem::path folder);
// The index entries of `paths` as `git ls-files --stage -z` lists them, to be put back with
// restore_index_entries. Throws CommandError.
struct IndexSnapshot {
  std::vector<std::string> paths;
  std::string entries;  // NUL-terminated "<mode> <object> <stage>\t<path>" records
};
rt::awaitable<IndexSnapshot> snapshot_index_entries(std::filesystem::path folder, std::vector<std::string> paths);
// Puts the index entries of the snapshot's paths back as they were: entries that were there are
// restored, the others removed. The work tree is not touched. Throws CommandError.
rt::awaitable<void> restore_index_entries(std::filesystem::path folder, IndexSnapshot snapshot);
// The current branch's short name, or "HEAD" when the head is detached. Throws CommandError.
rt::awaitable<std::string> current_branch(std::filesystem::path folder);

}  // namespace git
