#pragma once

// The user's git index, kept on disk while the auto-commit stages the goal's changes, so that an
// end without warning (kill -9, the out-of-memory killer, a crash) cannot leave the goal's changes
// staged in place of what the user had staged.
//
// Before the first staging step, the index file's bytes (or the fact that there is none) are
// written, synced, to the user's state folder beside the checkpoint seals
// (checkpoint_seal::folder_for: where no command run without approval can write, so none can
// forge them):
//   <token>.index-kept      the index's bytes as the user left them
//   <token>.index-record    JSON lines: {"index": <index file>, "user": <mark or null when
//                           there was no index>, "head": <commit or null>}, then one
//                           {"staged": <mark>} per state Zembra's staging left the index in
// A mark tells one index file's content from another's: its size and git's own checksum at its
// end, or a SHA-256 of the whole where git wrote no checksum (kept_index.cpp says why that holds).
// <token> is this process's checkpoint owner token: a later start acts only on the records of an
// instance that no longer runs. A record with no "staged" line yet was left before any staging
// had changed the index. The record's "index" never says where to write: a later start puts back
// only the project's own repository's index, found from the repository, and ignores a record
// whose "index" names another file. Where no trusted state folder exists, nothing is written
// there and the index is kept in memory only (put back on a reset or a quit, not after a kill).
//
// git stages into a copy of the index beside it (<index>.zembra-<token>), never into the index
// itself: what the staging left is noted in the record, durably, and the copy synced, before that
// copy is put in the index's place, so an index Zembra staged is always one the record names, and
// whole, however the program ends. Just before that, an empty <index>.zembra-<token>.taken is made
// beside it (removed when the attempt ends): where no record can be read at the next start (none
// was kept on disk, or it is gone), that start still tells the user the index may hold the staging.
//
// The put-back follows git's own locking: the index lock is made exclusively (a lock that stands
// is another git's, or one a crash left, and is never removed here), the kept bytes are written
// and synced into it, the index is checked once more under the lock and the lock renamed over it.
//
// Blocking functions, safe on worker threads.

#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/rooted_fs.hpp"

namespace zembra::kept_index {

// What became of an attempt to put the user's index back.
enum class PutBack {
  DONE,         // the kept index is in place again
  UNCHANGED,    // the index is as the user left it: nothing to do
  CHANGED,      // the index holds something Zembra's staging did not leave: left alone
  LOCKED,       // the index's lock stands (another git, or a crash's leftover): left alone
  FAILED,       // the kept index could not be used or written: left alone
};

struct Outcome {
  PutBack result = PutBack::FAILED;
  std::string detail;  // the lock's path for LOCKED, the reason for CHANGED and FAILED
};

// The running auto-commit's keeping of the user's index.
class Keeping {
 public:
  // Writes the user's index (the file `index`, absolute) and `head` (none: unborn branch) durably
  // to the state folder of the project at `root` (in memory only where there is no trusted one).
  // Throws std::runtime_error saying why when it cannot: the index unreadable or too big, a write
  // failing.
  Keeping(const std::filesystem::path& root, const std::filesystem::path& index, std::optional<std::string> head);
  // Clears the records (the auto-commit has ended and settled the index).
  ~Keeping();
  Keeping(const Keeping&) = delete;
  Keeping& operator=(const Keeping&) = delete;

  // The copy of the user's index that git stages into (GIT_INDEX_FILE); the index itself is left
  // as it is until take_staged.
  const std::filesystem::path& staging() const { return staging_; }
  // Puts what was staged into the copy in the index's place, once it is noted durably in the
  // record, under git's index lock and only while the index is still as the user left it.
  // UNCHANGED: nothing was staged (the copy holds the user's index); LOCKED: the lock stands;
  // CHANGED: the index changed meanwhile; FAILED: the copy could not be read or the record not
  // written. Only DONE changes the index. Never throws.
  Outcome take_staged() noexcept;
  // Puts the user's index back when the index is in a state Zembra's staging left (or as the user
  // left it: UNCHANGED).
  Outcome put_back() const;
  // Whether the index file now holds exactly what the user left.
  bool index_as_user_left() const;
  const std::filesystem::path& index() const { return index_; }

 private:
  ::platform::rooted_fs::OwnedFd folder_;  // the project's folder in the state folder; none: in memory
  std::filesystem::path folder_shown_;
  std::string token_;
  std::filesystem::path index_;
  std::filesystem::path staging_;
  std::optional<std::string> user_digest_;  // the user's index's mark (none: there was none)
  std::optional<timespec> user_modified_;  // the index's modification time
  std::vector<std::string> staged_;
  std::string in_memory_;  // the user's index, where no trusted state folder keeps it
};

// What a start found of the indexes instances that no longer run were staging.
struct AfterCrash {
  // An instance was staging (its staging copy is left, or its record names a state it staged) and
  // its index could not be put back nor was left for a known reason: no record of it could be read
  // (none was kept on disk, or it is gone) or it could not be used. The index may then hold that
  // staging in place of the user's, which the caller tells the user.
  bool untold = false;
  // A record's index was left as it stands though that instance had staged into it: the index
  // changed since (the user's own git) or HEAD moved. What it holds staged is then for the caller
  // to name.
  bool left = false;
};

// Run at start-up, after the sweep: for each record left by an instance that no longer runs in
// the project at `root` (resolved; `store` is its checkpoint store), puts the user's index back
// where the index still holds a state that instance's staging left and HEAD is still `head_now`
// (none: unborn or no repository); otherwise leaves the index alone and logs why. `index` is the
// index file of the repository at the project's root (git's own answer), the only file ever put
// back; a record naming another is ignored and logged. Empty when it cannot be found: the records
// are then left for the next start. The records are removed, except those left alone for a
// standing index lock, which the next start tries again.
AfterCrash restore_after_crash(const std::filesystem::path& root, const std::filesystem::path& store,
                               const std::optional<std::string>& head_now, const std::filesystem::path& index);

}  // namespace zembra::kept_index
