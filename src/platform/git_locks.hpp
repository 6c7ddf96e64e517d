#pragma once

// The on-disk records of the lock files that Zembra's gits, and Zembra itself, may leave in a
// repository's metadata: one file per process, held locked while it runs, so that a later start
// removes what a git of Zembra's (or Zembra) left when it ended with the program, whenever the end
// came. A git that may write the index is recorded before it runs anything (its child writes its
// own PID into the record before its exec); Zembra's own index lock is recorded, and the record
// synced, before the lock is made.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace git {

// What a git of Zembra's that writes the index leaves should this program end while it runs: the
// git itself, and what it started in its process group, are killed with the program, whatever ends
// it (platform/group_end). A lock file it held can stay behind. Before such a git starts, the
// index lock it may make is noted in a record of this process's own in the folder given here (a
// file it holds locked while it runs, rewritten as gits come and go), and the git's PID is written
// into it by the git's process itself before it runs git. Each lock file such a git is then seen
// holding open (looked at 5 ms after it starts, then at growing intervals up to 200 ms while it
// runs; a commit's index lock also once git holds the lock of its temporary index) is noted too,
// with its identity. Zembra's own index lock is noted the same way, before it is made. Without a
// folder, nothing is recorded.
void keep_lock_records_in(std::filesystem::path folder);

// What settle_left_locks found in the records that ended processes left in `folder`.
struct LeftLocks {
  std::vector<std::filesystem::path> removed;   // made by a git of Zembra's (or Zembra) that ended with it
  std::vector<std::filesystem::path> not_ours;  // recorded, but another file stands there now
  std::vector<std::filesystem::path> held;      // that git is still running, or a process holds it: left for now
};
// Removes the lock files that the records of processes no longer running name, where what stands
// at the path is still the very file their git held and that git has ended, or, for a lock noted
// before it was made, a file made since the note that no process holds open; the others are left
// alone. A record is removed once nothing of it is left to settle. Blocking.
LeftLocks settle_left_locks(const std::filesystem::path& folder);

namespace locks {

// Which lock file a record names: device, inode and the birth time where the file system keeps
// it; else the change time too (an inode freed by one lock can be given to the next, and a lock
// made since is newer).
struct LockId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool born_known = false;
  std::int64_t sec = 0;  // birth time, else change time
  std::uint32_t nsec = 0;
  bool operator==(const LockId&) const = default;
};

// The regular file at `path` itself (a link is not followed), or the one a descriptor link of
// /proc leads to with `follow`.
std::optional<LockId> lock_id(const std::filesystem::path& path, bool follow = false);

// Whether process `pid` is still to be seen and has not ended (a zombie has): false when its
// state cannot be read.
bool not_ended(pid_t pid);

// Held while one git that may make `lock` (in its metadata folder `git_dir`) starts: the lock is
// noted first, and the record stays this way until the git's process has written its PID into it
// (own_record(), for proc::Options::own_record) and started() is called. Nothing else is written
// to the records meanwhile. Without started() (the start failed), the note is taken out again.
class GitStart {
 public:
  // `id` is -1, and is set to the record's number for record_held_locks and forget_held_locks.
  GitStart(int& id, const std::string& git_dir, const std::string& lock, std::optional<LockId> before);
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

// Notes the lock files git `pid` (started at `start`) holds in `git_dir`; `id` is -1 the first
// time, and the record's number afterwards.
void record_held_locks(int& id, const std::string& git_dir, pid_t pid, unsigned long long start,
                       std::vector<std::pair<std::string, LockId>> locks);
// Takes the record `id` out (-1 is ignored): what it named is gone, or no longer this program's.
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
  OwnLockNote(const OwnLockNote&) = delete;
  OwnLockNote& operator=(const OwnLockNote&) = delete;

 private:
  int id_;
};

}  // namespace locks
}  // namespace git
