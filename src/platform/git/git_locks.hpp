#pragma once

// The on-disk records of the lock files that Zembra's gits, and Zembra itself, may leave in a
// repository's metadata, so that a later start removes what a git of Zembra's (or Zembra) left
// when it ended with the program, and nothing else. A lock file is git's mark of work in progress,
// not an open file: a user's `git commit -a` keeps its index lock closed while its editor runs. So
// a lock is removed only where it is provably the ended git's own: made after that git's record was
// written and before that git ended, never while it still runs, and only where no git that is not
// Zembra's runs in that repository (platform/git/git_at_work): a git of Zembra's does not hold its
// lock for the whole of its run, and a user's git may make one in between.
//
// One record file per process in a folder held open as a descriptor (everything under it opened
// relative to it, never through a link, regular files only, within a size cap), held locked while
// the process runs, with an end note beside it that this program's end watch writes once the
// program has ended and the gits it started are killed: its change time is when they ended. A
// record names a lock only by the identity of the repository metadata folder it lies in and its
// place there; the folder is found afresh from the project's repository at the next start.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/file_identity.hpp"
#include "platform/git/git_at_work.hpp"
#include "platform/process/process.hpp"

namespace git {

// Keeps this process's records in the folder `folder_fd` names (duplicated here; the caller keeps
// its own). -1: nothing is recorded. Made at once: this process's record (held locked while it
// runs) and its end note, which the end watch writes when the program has ended (platform/process/group_end).
// Each git that may write the index is recorded before it runs anything: the index lock it may
// make (with what stood there just after the record was written) and, for a commit, git's
// temporary index lock, named after its PID; the git's process writes its own PID into the record
// before its exec. Each lock file it is then seen holding open is noted with its identity. Zembra's
// own index lock is recorded, and synced, before it is made.
void keep_lock_records_in(int folder_fd);

// What settle_left_locks found in the records that ended processes left.
struct LeftLocks {
  std::vector<std::filesystem::path> removed;   // provably made by a git of Zembra's (or Zembra) that ended
  std::vector<std::filesystem::path> not_ours;  // another file stands there: made before the record, or after that git ended
  std::vector<std::filesystem::path> another_users;  // owned by another user: made by a process running as them
  std::vector<std::filesystem::path> held;      // that git still runs: left for now
  std::vector<std::filesystem::path> unproven;  // when that git ended is not known: left
  // Would have been removed, but a git that is not Zembra's may be at work in the repository, or
  // a Zembra that still runs names that lock in its record (as at_work_by names the first such;
  // a git of a Zembra that still runs is not Zembra's own here): left, and its record kept for a
  // later start.
  std::vector<std::filesystem::path> at_work;
  std::string at_work_by;
};
// Removes, in the metadata of the repository that holds `repository` (its ".git" folder, or the
// metadata git made for a linked worktree or a submodule's checkout, found from `repository` and
// compared with what each record names by identity), the lock files that records of ended
// processes name and that are provably their gits' own, where no git that is not Zembra's runs in
// that repository as the user who runs Zembra (looked for only when there is something to remove;
// gits of an ended Zembra are Zembra's, those of one that still runs are not), and no Zembra that
// still runs (this one included) names it in its record: it may hold that lock itself, which no
// look for gits finds. A lock another user owns is never removed. Records about other
// repositories stay for their own project's start. A record is removed once nothing of it is left
// to settle. Blocking.
LeftLocks settle_left_locks(int folder_fd, const std::filesystem::path& repository);

// The gits at work in the repository that holds `repository` that are not Zembra's: none of the
// gits this process and the records of ended Zembras in `folder_fd` name, nor started by one (a
// git of another Zembra that still runs is at work). Any user's git seen there counts; a process
// that cannot be looked at only where it runs as this user. One look through /proc. Blocking.
GitsAtWork others_at_work(int folder_fd, const std::filesystem::path& repository);

// How a lock that stands where a git would make one is named: as git names a stale lock, with
// git's own advice. It marks another git's work in progress, or one that crashed.
std::string stale_lock_text(const std::filesystem::path& lock);
// That advice alone.
std::string stale_lock_advice();

namespace locks {

using file_identity::FileId;

using git::not_ended;

// Held while one git that may make `lock` (in its metadata folder `git_dir`) starts: the lock is
// noted first, and the record stays this way until the git's process has written its PID into it
// (own_record(), for proc::Options::own_record) and started() is called. Nothing else is written
// to the records meanwhile. Without started() (the start failed), the note is taken out again.
// With `temporary_index`, git's temporary index lock (a commit of some paths) is noted too.
class GitStart {
 public:
  // `id` is -1, and is set to the record's number for record_held_locks and forget_held_locks.
  GitStart(int& id, const std::string& git_dir, const std::string& lock, bool temporary_index = false);
  ~GitStart();
  GitStart(const GitStart&) = delete;
  GitStart& operator=(const GitStart&) = delete;

  // What the git's process writes itself before its exec; none where nothing is recorded.
  const std::optional<proc::OwnRecord>& own_record() const { return own_; }
  void started(pid_t pid);

 private:
  std::unique_lock<std::mutex> hold_;
  int& id_;
  bool started_ = false;
  std::optional<proc::OwnRecord> own_;
};

// Notes the lock files git `pid` (started at `start`) holds in `git_dir` (absolute paths there);
// `id` is -1 the first time, and the record's number afterwards.
void record_held_locks(int& id, const std::string& git_dir, pid_t pid, unsigned long long start,
                       std::vector<std::pair<std::string, FileId>> locks);
// Takes the record `id` out (-1 is ignored): the git has ended, and what it left of its own is gone.
void forget_held_locks(int id);

// Notes Zembra's own lock file `lock` (in the metadata folder `git_dir`), about to be made with
// O_EXCL, and syncs the record to disk before returning: a later start removes the lock should
// this program end before it took it away. Returns the record's number for forget_held_locks once
// the lock is gone, -1 when nothing is recorded.
int record_own_lock(const std::string& git_dir, const std::string& lock);

// Zembra's own lock file `lock`, noted (record_own_lock, its metadata folder taken to be the
// lock's own folder) for as long as this object lives: made before the lock is, it ends after the
// lock has been taken away, whichever way the step that made the lock ends.
class OwnLockNote {
 public:
  explicit OwnLockNote(const std::filesystem::path& lock)
      : id_(record_own_lock(lock.parent_path().string(), lock.string())) {}
  ~OwnLockNote() { forget_held_locks(id_); }
  // The lock could not be made (O_EXCL found one there): what stands is another git's, and the
  // note goes at once, before anything else is done.
  void not_made() { forget_held_locks(std::exchange(id_, -1)); }
  OwnLockNote(const OwnLockNote&) = delete;
  OwnLockNote& operator=(const OwnLockNote&) = delete;

 private:
  int id_;
};

}  // namespace locks
}  // namespace git
