#pragma once

// What a command of the goal (the model's shell tools, the test, lint and build stages) changed,
// noted in the seals of the goal's checkpoints around its run, so that a later start takes that for
// the goal's own change and nothing else: a save the user made while no command of the goal ran
// stays the user's, whenever it was made.
//
// As a command starts, what each path the seals follow holds is noted in memory (by content: its
// digest), and, in the seals, for each path that does not hold what the goal left there (someone
// saved it since), what it holds, its bytes kept where this save is not kept yet (checkpoint_saves.hpp);
// then that a command runs (written before it starts, not synced:
// a kill of the program keeps what was written). Once it has ended, only what
// changed between the two is noted as the command's ("made"), then that it ended. A path's content
// is read again only where its metadata (device, inode, size, modification and change times) moved
// since it was last read, or where it was read within its file system's time granule of its last
// change (a change in that granule may leave every stamp as it was). And a path is looked at only
// where the kernel's watches (ChangeWatch in the .cpp), kept from command to command, tell it may
// have changed: as a command starts, since its last look (a save made between two commands
// included); once it has ended, since it started. Where they cannot tell (no watch on its way, an
// overflow), it is looked at. So the notes cost what changed, not what the goal follows.
//
// A path is noted only in the newest of the goal's seals that follows it, the one a later start
// judges it by (changed_since_goal.hpp; an older seal judges it only once every newer one is gone,
// which R does only after putting back all they recorded), and only those seals are told that a
// command runs: a command's notes cost the same whatever the number of checkpoints.
//
// A command killed with the program leaves its seals open: the next start tells a path it changed
// from one saved since by what the end watch saw there once it had ended the command (the paths are
// listed for it as the command starts; checkpoint_seal::commands_ended).

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/utils.hpp"

namespace zembra {

namespace checkpoint_detail {
struct CommandStart;
}  // namespace checkpoint_detail

class GoalCommandNote {
 public:
  // Noted before the command starts. Raises CheckpointError where that cannot be noted where a
  // later start reads it: the command then must not run, as a file tool must not make its change.
  static asio::awaitable<GoalCommandNote> opened();
  // Noted once it has ended (or was ended): blocking, a worker's work where there is a loop. Never
  // raises: what cannot be noted is logged, and leaves the command open in that seal, so the next
  // start judges its paths by the end note.
  void closed() const;
  // The same on a worker thread.
  asio::awaitable<void> close() const;

 private:
  std::filesystem::path root_;  // resolved
  std::vector<std::string> ids_;
  // What each followed path held as the command started, and which seals were told it runs.
  std::shared_ptr<const checkpoint_detail::CommandStart> start_;
};

// Runs a command of the goal as run_shell_command does, noted around it in the goal's checkpoints,
// so that what it changes is the goal's. Where that cannot be noted, the command does not run, as a
// file tool's change does not: the record's "error" says why. A command a reset ends is noted on a
// worker thread all the same; commands_noted() waits for that.
asio::awaitable<Json> run_goal_command(std::string command, double timeout, bool sandboxed = false);

// Returns once what every command of the goal that has ended left is noted (a reset's included).
asio::awaitable<void> commands_noted();

namespace checkpoint_detail {
// Whether a file whose last change is stamped `changed` and whose read began at `read_began` (the
// file system's time then) can be known later by its metadata alone: only where that change lies a
// step of its own stamps before the read (a save later in that step could leave every stamp as it
// was).
bool read_settles(const struct timespec& changed, const struct timespec& read_began);
// Drops what the notes keep from command to command (the paths followed, what each held when last
// read): called as the goal's checkpoints are closed.
void forget_followed();
// The paths the last command's start looked at (the others, the change watch vouched for).
std::vector<std::string> looked_at_start();
}  // namespace checkpoint_detail

}  // namespace zembra
