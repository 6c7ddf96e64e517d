#pragma once

// A small layer over the git executable: argument vectors only (never a shell), paths always
// after "--" and taken literally, messages on standard input. Every git started here runs nothing
// that the repository's own files name: no hooks, no file-system monitor, no pager, a folder is
// never taken for a bare repository unless named so, and clean/smudge filters and signing programs
// come only from the user's own (global or system) configuration and the repository's own files
// under ".git/" (or the metadata git made for a linked worktree or a submodule's checkout), never
// from a work-tree file that a command run in the project could have written, nor from metadata
// that ".git" sends git to otherwise.
// The git executable is never one found in the project, and git runs with the trusted PATH, so
// that nothing it starts by name is either (program_lookup). Each operation tells apart the
// failures a caller reports differently.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/git/git_locks.hpp"
#include "platform/git/git_metadata.hpp"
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
// A git command that changes the index ran out of time and was stopped: git refused nothing.
class TimedOut : public CommandError {
 public:
  using CommandError::CommandError;
};

// One configuration setting given to git as command-line configuration.
struct Setting {
  std::string key;
  std::string value;
};

// The settings every git that Zembra starts carries, its own and the shell commands' alike:
// safe.bareRepository=explicit, core.fsmonitor=false, core.hooksPath=/dev/null, core.pager=cat.
const std::vector<Setting>& protective_settings();

// Environment entries that hand `settings` to git as command-line configuration
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), numbered after those the current
// environment holds already, so the user's own stay in force. Command-line configuration outranks
// every configuration file. Pass protective_settings() for a shell command.
std::map<std::string, std::optional<std::string>> config_environment(const std::vector<Setting>& settings);

// Whether a configuration value's origin as git lists it ("file:<path>", the path relative to the
// work tree's top folder or absolute) is a file of the work tree in `folder`, outside its ".git"
// folder: a file a command run in the project could have written (an included configuration).
// Judged by the path as written, links not followed.
bool from_work_tree_file(std::string_view origin, const std::filesystem::path& folder);

// Of git's configuration listing (`git config --show-scope --show-origin -z --get-regexp ...`:
// records "<scope>\0<origin>\0<key>\n<value>\0"), the settings that neutralise what a work-tree
// file (from_work_tree_file) sets last for a filter driver (clean, smudge, process, required) or a
// signing program; with `metadata_redirected`, everything the repository's configuration sets
// counts as such. The repository's own files under ".git/" and the user's global and system files
// are honoured as git honours them. Each neutralised key gets the last honoured value back, or a
// value that runs nothing (an empty filter command, the filter not required, the standard signing
// program). A filter "process" that only a work-tree file sets becomes empty, which also stops
// that driver's clean and smudge commands.
std::vector<Setting> repository_program_overrides(std::string_view listing, const std::filesystem::path& folder,
                                                  bool metadata_redirected = false);

// redirected_metadata (platform/git/git_metadata.hpp): why a repository's metadata is neither its own
// ".git" folder nor one git made for a linked worktree or a submodule's checkout.

// `git --version`. Throws ExecutableMissing or LoadError.
rt::awaitable<void> check_available();

// The work tree that holds `folder` (searching its parents). Throws NotARepository or OpenError.
rt::awaitable<std::filesystem::path> open_repository(std::filesystem::path folder);

// Every git Zembra starts that may write the index (staging, removing, committing) and is stopped
// before it ends (its caller cancelled, or out of time) has its process group killed, and the stop
// waits (a few seconds at most) until no process of that group runs any more, a hook or filter git
// started included. It leaves no lock of its own: a lock file it held open, or an index lock made since it started, that
// it left behind is removed once it is gone; a lock another program made is never touched.

// keep_lock_records_in and settle_left_locks (platform/git/git_locks.hpp): the on-disk records of the
// locks that a git of Zembra's, or Zembra, may leave behind.

// The lock files that stand in the repository at `folder` now (the index's, HEAD's): while one
// does, a git is at work there, or one that ended left it. Throws CommandError.
rt::awaitable<std::vector<std::filesystem::path>> locks_standing(std::filesystem::path folder);

// Stages the paths (relative to `folder`) as added or changed, in one call. Ignored files are
// never forced in. With `index`, that file (absolute) is staged to instead of the repository's
// index. Throws CommandError, TimedOut where git (or the look at the repository before it) ran out
// of time.
rt::awaitable<void> add(std::filesystem::path folder, std::vector<std::string> paths,
                        std::optional<std::filesystem::path> index = std::nullopt);
// Stages the paths as removed (the index only; the work tree is not touched); `index` as for add.
// Throws CommandError or TimedOut.
rt::awaitable<void> remove_cached(std::filesystem::path folder, std::vector<std::string> paths,
                                  std::optional<std::filesystem::path> index = std::nullopt);
// How long any git may run (two minutes), changed for a test; none puts the usual one back.
void set_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit);
// How long a commit may still run once its caller is cancelled, before it is stopped.
inline constexpr std::chrono::seconds kCommitStopBound{30};

// What became of a commit.
struct CommitOutcome {
  // Why no commit was made: git's error text, "git was stopped" when git was stopped after its
  // caller was cancelled, or "git did not finish in time" when it ran out of time on its own.
  std::optional<std::string> error;
  bool cancelled = false;            // the caller was cancelled while git committed
  // A commit git made before it was stopped, whose paths' index entries could not be set to it:
  // why.
  std::optional<std::string> index_error;
};

// Commits the given paths (relative to `folder`, already staged) with `message` exactly as given
// (no clean-up), hooks disabled. Whatever else the index holds stays staged and out of the commit.
// A cancellation that arrives while git commits does not cut it short: git is given up to
// kCommitStopBound more to end (a second cancellation stops it at once), then stopped, and the
// outcome comes back with `cancelled` set for the caller to pass on once it has shown it. When
// `stop_at_once` holds true as a cancellation arrives (the program is ending), git is stopped at
// once instead. A git stopped after it had moved the branch (HEAD now names a commit of this
// message whose only parent is the HEAD before, or none on an unborn branch) made its commit: no
// error comes back, and the index entries of `paths` are set to what it committed. Throws
// CommandError when the repository's configuration or its index's place cannot be read, and
// rt::Cancelled when the caller is cancelled before git commit starts.
rt::awaitable<CommitOutcome> commit(std::filesystem::path folder, std::string message, std::vector<std::string> paths,
                                    std::shared_ptr<const bool> stop_at_once = nullptr);
// The operation a repository is in the middle of ("merge", "rebase", "cherry-pick", "revert"),
// or none. While one is in progress, staging marks its conflicts resolved. Throws CommandError.
rt::awaitable<std::optional<std::string>> operation_in_progress(std::filesystem::path folder);
// The index entries of `paths` as `git ls-files --stage -z` lists them, to be put back with
// restore_index_entries. Throws CommandError.
struct IndexSnapshot {
  std::vector<std::string> paths;
  // NUL-terminated "<mode> <object> <stage>\t<path>" records, the paths from the work tree's top
  std::string entries;
};
rt::awaitable<IndexSnapshot> snapshot_index_entries(std::filesystem::path folder, std::vector<std::string> paths);
// Puts the index entries of the snapshot's paths back as they were: entries that were there are
// restored, the others removed. The work tree is not touched. Throws CommandError.
rt::awaitable<void> restore_index_entries(std::filesystem::path folder, IndexSnapshot snapshot);
// Whether the index holds, for any of `paths`, something other than HEAD (for an unborn branch:
// anything at all). Throws CommandError.
rt::awaitable<bool> has_staged_changes(std::filesystem::path folder, std::vector<std::string> paths);
// Of `paths` (every path below `folder` when none is given), those where the index holds something
// other than HEAD (for an unborn branch: every entry), relative to `folder`, in git's order.
// Throws CommandError.
rt::awaitable<std::vector<std::string>> staged_paths(std::filesystem::path folder, std::vector<std::string> paths);
// The current branch's short name, or "HEAD" when the head is detached. Throws CommandError.
rt::awaitable<std::string> current_branch(std::filesystem::path folder);
// The object name of the commit HEAD points to; none when `folder` lies in no repository or the
// branch is unborn. Throws ExecutableMissing.
rt::awaitable<std::optional<std::string>> head_commit(std::filesystem::path folder);
// Whether HEAD names a branch that holds no commit yet (a repository before its first commit).
// False outside a repository and for a detached HEAD. Throws CommandError when git cannot tell.
rt::awaitable<bool> branch_unborn(std::filesystem::path folder);

// What a commit holds at one path: its mode as git writes it ("100644", "100755", "120000" for a
// link, "040000" for a folder, "160000" for a submodule) and the object it names there.
struct CommittedEntry {
  std::string mode;
  std::string object;
  bool operator==(const CommittedEntry&) const = default;
};
// The entries that `commit` (a hexadecimal object name) holds at `paths` (relative to `folder`,
// taken literally), keyed by the path as given; a path the commit does not hold has no entry.
// Nothing of the repository's configuration runs: entries are read as stored. Throws CommandError,
// also for a commit the repository does not hold.
rt::awaitable<std::map<std::string, CommittedEntry>> committed_entries(std::filesystem::path folder,
                                                                       std::string commit,
                                                                       std::vector<std::string> paths);

// The repository's index file at `folder` (GIT_INDEX_FILE honoured), absolute, its folder resolved.
// Throws CommandError.
rt::awaitable<std::filesystem::path> index_file(std::filesystem::path folder);

}  // namespace git
