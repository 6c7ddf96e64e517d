#pragma once

// What a command run without the user's approval may not change although the sandbox lets it write
// in the project: the files that name what later runs without asking. They are the project's own
// settings (".zembrarc", ".zembraignore", ".zembra/mcp.json"), what Zembra reads back into later
// prompts and the input box (".zembra/last_goal.md", "last_proposal.md", "prev_goal_context.md"),
// and git's configuration and hooks (".git/config", "config.worktree", "commondir",
// "info/attributes", "hooks/", the configuration of linked worktrees, and a ".git" that is not a
// folder, or none), which Zembra's own git calls and the user's later ones would obey; the same of
// every nested repository (its linked worktrees and submodules included), and of every submodule's
// metadata under a repository's "modules/" at any depth, the submodule's own linked worktrees with
// it. Where the project is a linked worktree or a submodule's checkout, the same of the metadata
// its ".git" file names outside the project (the worktree's folder with its "gitdir", and the
// repository's). A ".git" or ".zembra" folder replaced by another (or moved away) is reported, never filled anew.
// Where the project has no ".zembra", one is made before the command; whatever stands in its place
// afterwards (a link, a file, another folder), or lies in it, is removed, as is a ".git" made where
// none was.
// Recorded before such a command, put back after it; the record is taken by the same look that
// decides whether the guard can vouch for the project, so the command runs with exactly what
// vouched for it.
// Blocking file work; callers run it on a worker thread.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zembra {

struct GuardCopy;

class SandboxGuard {
 public:
  // Files up to this size are kept in memory; a larger one is kept as a copy on disk, in the run's
  // own folder (unlinked, so no command can reach it).
  static constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 20;
  // What all the guarded files of one record hold together at most; past it the guard cannot vouch.
  static constexpr std::size_t kMaxKeptTotal = std::size_t{64} << 20;
  // At most this many entries of a hooks folder are kept; a folder with more is compared whole, and
  // the guard cannot vouch.
  static constexpr std::size_t kMaxHooks = 256;
  // At most this many nested repositories are recorded; with more the guard cannot vouch.
  static constexpr std::size_t kMaxNestedRepos = 256;
  // At most this many linked worktrees of one repository, its submodules' own included, are
  // recorded; with more the guard cannot vouch.
  static constexpr std::size_t kMaxWorktrees = 256;
  // Submodule metadata ("modules/<name>", a name holding slashes, a submodule's own "modules/"
  // again) is looked through this many folders deep and this many entries far; past either the
  // guard cannot vouch.
  static constexpr int kMaxModuleDepth = 16;
  static constexpr std::size_t kMaxModuleEntries = 4096;

  struct Outcome {
    std::vector<std::string> restored;      // paths relative to the root, put back as they were
    std::vector<std::string> unrestorable;  // changed, and could not be put back
    bool empty() const { return restored.empty() && unrestorable.empty(); }
  };

  // Records the guarded paths under `root` as they are now; `nested_git` names the nested
  // repositories' ".git" entries, relative to the root. Changes nothing.
  explicit SandboxGuard(std::filesystem::path root, const std::vector<std::filesystem::path>& nested_git = {});

  // Why the record does not hold everything it guards (a bound on what it records met, or a
  // metadata folder it could not list), for the log; empty when it does.
  const std::string& incomplete() const { return incomplete_; }

  // For the command about to run: where the project has no ".zembra", makes it (empty), so that
  // bubblewrap shows it read-only and whatever stands there afterwards is the command's.
  void make_zembra_folder();

  // Puts back every guarded path that changed since the record (created, removed, rewritten,
  // replaced by a link or a folder) and says which.
  Outcome restore() const;

  // What one recorded path was.
  struct Entry {
    enum class Kind { Absent, File, Link, Folder, Unkept } kind = Kind::Absent;
    std::string bytes;  // a file's content, a link's target
    std::shared_ptr<const GuardCopy> copy;  // a large file's content instead (guard_copies)
    std::filesystem::perms perms = std::filesystem::perms::none;
    // For an unkept entry (too large, unreadable, a FIFO...): enough to tell that it changed.
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    // A kept file whose change time lay below the clock when it was recorded, on a file system whose
    // change times the kernel keeps: any change since shows in its change time.
    bool settled = false;
    long long birth_ns = 0;  // a folder's birth time, where the file system keeps one
  };

  // Which folders on the way to a path are real ones, each looked at once per record or restore
  // (the implementation's).
  class Chains;

 private:
  // One repository's hooks folder.
  struct Hooks {
    std::string rel;  // the folder, relative to the root
    Entry folder;
    std::map<std::string, Entry> entries;  // entry name -> entry, when the folder was kept
    bool kept = false;
  };
  // One repository: its metadata folder, its linked worktrees' configuration and its submodules'
  // metadata and their linked worktrees'; the same for the top repository and every nested one.
  void record_repo(Chains& chains, const std::string& git_dir);
  void record_git_dir(Chains& chains, const std::string& rel);
  void cut(std::string why);
  // Once the record is taken: copies the large files it keeps where it is whole, else none, and
  // lets go of every copy it no longer needs.
  void take_copies(Chains& chains);
  void let_go_copies();
  void mend_hooks(Chains& chains, const Hooks& hooks, Outcome& out) const;
  // A record of the metadata outside the project that the project's ".git" file names for a
  // linked worktree or a submodule's checkout (git_metadata): the configuration-bearing files and
  // hooks of the folder at `metadata` ("gitdir" too for a worktree's own folder), rooted there.
  struct Linked;
  SandboxGuard(const Linked&, std::filesystem::path metadata, bool worktree_folder);
  void record_linked_metadata();
  void restore_linked(Outcome& out) const;
  std::vector<std::shared_ptr<const Linked>> linked_;
  void empty_made_zembra(Outcome& out) const;

  std::filesystem::path root_;
  std::map<std::string, Entry> files_;    // relative path -> entry
  std::map<std::string, Entry> folders_;  // folders whose identity must stay (".git", ".zembra")
  std::vector<Hooks> hooks_;
  std::vector<std::string> repos_;    // the repository metadata folders recorded (".git", nested)
  std::vector<std::string> modules_;  // the submodule metadata folders recorded
  bool zembra_made_ = false;          // ".zembra" was made (empty) for this command
  std::string incomplete_;
};

// The sentence for the command's output and the log, or empty when nothing changed. Paths are
// shown on one line with control characters escaped, so a crafted name draws no line of its own.
std::string sandbox_guard_report(const SandboxGuard::Outcome& outcome);

// What a command that would run without asking gets instead where the guard cannot vouch, for the
// model: the run record's error, and the shell tools' refusal.
inline constexpr std::string_view SANDBOX_GUARD_REFUSAL =
    "BLOCKED: Until every repository in the project can be checked again, commands need the user's permission.";

// One look at the project of `root` for a command about to run without the user's approval: the
// guard's record and the nested repositories (bubblewrap mounts their metadata read-only), from
// one walk; or why the guard cannot vouch for every repository of the project, and then no
// record. It cannot vouch where the walk (or its follower) did not see every folder, within its
// bounds, with no change report lost; where the project holds more nested repositories than the
// guard records; where the record meets one of its own bounds (linked worktrees, submodule
// metadata, hooks) or a folder it cannot list; and while something the guard reported it could
// not put back still waits for the user. Changes nothing. Blocking (it may walk the project); any
// thread.
struct SandboxGuardLook {
  std::shared_ptr<SandboxGuard> guard;  // none where the guard cannot vouch
  std::vector<std::filesystem::path> nested_git;
  std::string refusal;  // why it cannot vouch, for the log; empty where it can
};
SandboxGuardLook sandbox_guard_look(const std::filesystem::path& root);

// The guard could not put back something a command changed: it vouches for nothing until the user
// has approved a command through the approval question (the report asked them to check first).
void sandbox_guard_doubt();

// The user approved a command through the approval question: what the guard reported and could not
// put back is theirs to judge from now on.
void sandbox_guard_user_approved();

}  // namespace zembra
