#pragma once

// File-copy checkpoints of the project files that the models change: the operations the rest of
// the program calls, on the loop.
//
// The goal record (workflow.issue) names the current checkpoint under "checkpoint_id" and counts
// the lines changed since under "line_change_count"; "modified_files" lists every changed path.
//
// The work is spread over modules, one concept each:
// - checkpoint_store.hpp: the store's folders and manifests, recording paths, the path checks;
// - checkpoint_revert.hpp: putting a checkpoint back, comparing the project with a record;
// - checkpoint_owner.hpp and checkpoint_sweep.hpp: ownership between running instances and the
//   start-up clean-up;
// - checkpoint_seal.hpp: what this process wrote, kept outside the project;
// - goal_command_note.hpp: what a command of the goal changed, noted around it;
// - checkpoint_saves.hpp: the user's saves the goal would write over, kept for a revert;
// - checkpoint_offer.cpp: the start-up offer of an interrupted goal's changes, and its texts.
// Those are blocking functions that take the project root and identifier as arguments and never
// touch the session; they are safe on worker threads.
//
// The coroutines below are for the rest of the program, run on the loop: they read the goal
// record, hand the file work to a worker thread (rt::run_blocking), and assign the results to the
// goal record themselves. One lock serialises them, so a booking, its automatic checkpoint and a
// revert never interleave.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "checkpoints/checkpoint_revert.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "checkpoints/goal_command_note.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"

namespace zembra {

inline constexpr std::string_view LINE_CHANGE_COUNT_KEY = "line_change_count";
inline constexpr std::string_view CHECKPOINT_ID_KEY = "checkpoint_id";
inline constexpr std::string_view MODIFIED_FILES_KEY = "modified_files";

// A revert that could not restore everything the checkpoint recorded, or could not use the
// checkpoint at all. The message is meant for the user: "Could not restore 2 paths from checkpoint
// 2025-03-07_14.05.09.12: a.txt (Permission denied: '/p/a.txt'); b (...)". Paths not named were
// restored.
class CheckpointRevertError : public ZembraError {
 public:
  CheckpointRevertError(const std::string& message, std::vector<PathFailure> failures)
      : ZembraError(message), failures_(std::move(failures)) {}
  const std::vector<PathFailure>& failures() const noexcept { return failures_; }

 private:
  std::vector<PathFailure> failures_;
};

// Lines removed plus lines inserted between the two texts.
std::size_t calculate_line_changes(std::string_view before_contents,
                                   std::string_view after_contents);

// ---- Session operations (the loop) ------------------------------------------------------------

// Makes a checkpoint of `files_to_save`, makes it current and sets the count to 0; returns its
// identifier. Failures are raised; the goal record then keeps its previous checkpoint.
asio::awaitable<std::string> create_new_checkpoint(std::vector<std::string> files_to_save = {});

// What a file tool notes in the checkpoint's seal around its change, so that a later start can
// tell what the goal left at the path from what someone changed since: just before the change,
// what the path is going to hold; just after it, that it does. Blocking: called on the tool's
// worker thread, right around the change. One made without a checkpoint notes nothing.
class ChangeNote {
 public:
  ChangeNote() = default;
  ChangeNote(std::filesystem::path root, std::string checkpoint_id, std::string path)
      : root_(std::move(root)), id_(std::move(checkpoint_id)), path_(std::move(path)) {}
  // The path is about to hold `bytes`. Raises CheckpointError when that cannot be noted where a
  // later start reads it: the tool then must not make its change, as when the path could not be
  // recorded (add_file_to_checkpoint).
  void before_write(std::string_view bytes);
  // The path is about to be removed. Raises as before_write does.
  void before_removal();
  // The change noted before was made. One that cannot be noted is only logged: the change stands,
  // and the note before it already lets a later start take what the path holds for the goal's.
  void made() const;

 private:
  void note_before(std::string state);

  std::filesystem::path root_;  // resolved
  std::string id_;
  std::string path_;  // as the checkpoint records it
  std::string state_;
};

// Called by a file tool just before it changes `relative_filepath` (as the model gave it).
// Contract with the file tools: when this returns, the path's present state is recorded in the
// current checkpoint (or there is no current checkpoint, which is only logged). When it raises
// CheckpointError the path could not be recorded: the tool must not make its change and answers
// with "Error: " and the error's message instead. The note returned is for the change itself.
asio::awaitable<ChangeNote> add_file_to_checkpoint(std::string relative_filepath);

// Called by a file tool just after the change: books the path and the changed lines, and makes a
// checkpoint by itself once AUTO_CHECKPOINT_THRESHOLD lines have changed since the current one.
asio::awaitable<void> record_file_change(std::string relative_filepath, std::string before_contents,
                                         std::string after_contents);

// Puts the project back to where the current attempt began and sets the changed-line count to 0:
// the current checkpoint is reverted, then each checkpoint it was automatically cut from, newest
// first, and the first of them becomes current again. The chain is this process's own, kept per
// project and emptied by close_goal_checkpoints. Without a current checkpoint, or when the
// checkpoint recorded nothing, it only logs. Raises CheckpointRevertError when a recorded path
// could not be restored (the others are restored and the count is reset all the same) or the
// checkpoint could not be used (nothing is touched), naming the paths that keep their change,
// each under the checkpoint that could not put it back (a path an older checkpoint of the chain
// restored is not named); also when the checkpoint's folder, manifest or copies are gone: the
// caller passes it on, so the user learns which paths still hold the failed change.
asio::awaitable<void> revert_to_checkpoint();

// Run first at start-up, before anything touches the repository: from then on, the lock files this
// process's gits hold are recorded in the user's state folder (git::keep_lock_records_in), and the
// ones that gits of Zembra's which ended with an earlier Zembra left are removed
// (git::settle_left_locks); a recorded lock another file has replaced is left alone and logged.
// Never raises.
void settle_git_locks_on_startup();

// Run once at start-up: sweeps the store (see sweep_checkpoint_store). When an interrupted goal
// left changes, asks the user whether to revert them (R) or keep them (K); without a terminal
// they stay for the next start. Only the paths no commit made since changed are offered and
// reverted: a path counts as changed by a commit when its entry in the HEAD noted with its
// checkpoint differs from its entry in HEAD now; when every path was, the checkpoints are cleared
// without a question. Of those offered, a path that no longer holds what the goal left there
// (judge_since_goal) is named before the key ("changed since, so R keeps: ...", or, changed as a
// command of the goal ended, kept with its checkpoint) and R leaves it; R judges each path again
// right before it puts it back, and its line names what it put back, what it kept and why, and,
// for a path kept with its checkpoint, where its copy from before the goal lies, or what stood
// there (nothing, a link, a folder, a file without a copy Zembra can vouch for). Where an interrupted goal's staging is left in the index (the index
// changed since, so it cannot be put back), the screen names what it still holds staged, and R's
// line names what of the paths R put back stays staged. Nothing is offered or reverted while a git is at work in the repository (its
// index's or HEAD's lock stands, a git of an earlier Zembra still runs, or a git that is not
// Zembra's runs there, a git of another Zembra that still runs included, or a process of this user
// that may be one cannot be looked at: git::others_at_work): that is waited for, up to 20 s, saying so on screen;
// after that the changes stay for the next start, and the screen names the lock or the git. Never raises for an error of its own.
asio::awaitable<void> cleanup_checkpoints_on_startup();

// Of `paths` (project-relative), those the running goal changed: compared with the first of the
// goal's checkpoints that recorded each (see unchanged_since_first_record).
asio::awaitable<std::vector<std::string>> paths_changed_during_goal(std::vector<std::string> paths);

// Called when a goal ends: marks the checkpoints this process made for it closed, so a later
// start-up clears them instead of offering them back, and forgets their chain.
void close_goal_checkpoints();

}  // namespace zembra
