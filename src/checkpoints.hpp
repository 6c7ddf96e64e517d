#pragma once

// File-copy checkpoints of the project files that the models change.
//
// A checkpoint is a folder .zembra/checkpoints/<id>/ holding files/ (copies of project files at
// their project-relative paths, taken before the first change after the checkpoint was made) and
// checkpoint_manifest.jsonl (one JSON line per recorded path). The goal record (workflow.issue)
// names the current checkpoint under "checkpoint_id" and counts the lines changed since under
// "line_change_count"; "modified_files" lists every changed path.
//
// Manifest records. "filepath" (the project-relative path; folders on the way resolved, the last
// component never followed) and "is_new" (true: no regular file or link stood there) are always
// written first; the fields after them say exactly what the path was when first recorded:
//   "type": "file"       a regular file; its copy lies at files/<filepath>, or at "copy" (a path
//                        inside the checkpoint folder) when that place was taken. "mode", "uid",
//                        "gid", "size", "atime_ns" and "mtime_ns" give its metadata.
//   "type": "symlink"    a symbolic link; "link_target" is its target text. Nothing is copied.
//   "type": "directory"  a folder ("mode"); what it holds is recorded path by path.
//   "type": "none"       nothing; "new_dirs" lists the folders above it that did not exist either.
// Records without "type" (stored by earlier versions) still revert: "is_new" true removes a file
// or link standing there, otherwise the copy at files/<filepath> is restored with its own mode.
//
// The store lies inside the project, where commands run without approval can write. So a revert
// acts only on manifest lines and stored copies this process wrote (their SHA-256 digests are kept
// outside the project: see checkpoint_seal.hpp); any other line or copy, and any record of
// .zembrarc, .zembraignore, .zembra/ or a .git folder (in any letter case), is refused by name and
// makes Zembra write nothing.
//
// Revert works on each recorded path itself, never on what a link there points to, and touches
// nothing outside the recorded paths (and the folders recorded as created after the checkpoint):
// whatever stands at a path is replaced by what was recorded (a copy written beside it and renamed
// over, a link, a folder, or nothing), and each path that cannot be restored is reported.
//
// Two layers:
// - Blocking functions that take the project root and identifier as arguments and never touch the
//   session; they are safe on worker threads.
// - Coroutines for the rest of the program, run on the loop: they read the goal record, hand the
//   file work to a worker thread (rt::run_blocking), and assign the results to the goal record
//   themselves. One lock serialises them, so a booking, its automatic checkpoint and a revert
//   never interleave.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "checkpoint_seal.hpp"
#include "exceptions.hpp"

namespace zembra {

inline constexpr std::string_view CHECKPOINTS_DIR = "checkpoints";
inline constexpr std::string_view CHECKPOINT_FILES_DIR = "files";
inline constexpr std::string_view CHECKPOINT_MANIFEST_FILE = "checkpoint_manifest.jsonl";
inline constexpr std::string_view LINE_CHANGE_COUNT_KEY = "line_change_count";
inline constexpr std::string_view CHECKPOINT_ID_KEY = "checkpoint_id";
inline constexpr std::string_view MODIFIED_FILES_KEY = "modified_files";

// A path could not be recorded in the current checkpoint before its change, so the change must not
// go ahead: the file tools answer with this message as their tool error and leave the path alone.
// The message names the path and the reason: "Cannot save 'a.txt' in checkpoint
// 2025-03-07_14.05.09.12 before changing it: Permission denied: '/p/a.txt'".
class CheckpointError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};

// One path a revert could not put back, and why.
struct PathFailure {
  std::string path;  // project-relative, as the manifest records it
  std::string reason;
};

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

// ---- Store, manifest and path checks ----------------------------------------------------------

// A checked project path: the project-relative path with forward slashes and the resolved file.
struct ProjectPath {
  std::string relative;
  std::filesystem::path absolute;
};

// Resolves `relative_filepath` against the project root, symbolic links followed, and accepts it
// only when it names something strictly inside the root. Absolute paths, escapes ("../x", a link
// leading out), the root itself, NUL characters and non-UTF-8 names are refused with the warning
// "Skipping unsafe checkpoint path '<path>': <reason>". The file need not exist.
std::optional<ProjectPath> validate_project_filepath(
    const std::filesystem::path& project_root, const std::filesystem::path& relative_filepath);

// The resolved `source_path` when it lies inside the resolved files folder (the folder itself
// included); else a warning "Skipping unsafe checkpoint source '<path>': <reason>" and nullopt.
std::optional<std::filesystem::path> validate_checkpoint_source(
    const std::filesystem::path& checkpoint_files_dir, const std::filesystem::path& source_path);

// True when `checkpoint_path` resolves inside the project root (the root itself included); else a
// warning "Skipping unsafe checkpoint path '<path>': <reason>" and false.
bool validate_checkpoint_location(const std::filesystem::path& checkpoint_path,
                                  const std::filesystem::path& project_root);

// The location check, then whether the folder exists as a folder (no log when it does not).
bool validate_checkpoint_directory(const std::filesystem::path& checkpoint_files_dir,
                                   const std::filesystem::path& project_root);

// True for identifiers of the form create_new_checkpoint makes: "2025-03-07_14.05.09.12".
bool is_checkpoint_id(std::string_view checkpoint_id);

// The folder of checkpoint `checkpoint_id`, when the identifier has the checkpoint form and the
// folder resolves to exactly <resolved store>/<id> (so it is no link), with the store inside the
// project root. Otherwise a warning and nullopt.
std::optional<std::filesystem::path> checkpoint_folder(const std::filesystem::path& project_root,
                                                       std::string_view checkpoint_id);

// The object lines of a manifest, in file order. A missing manifest (or anything but a regular
// file in its place, a link included) gives an empty list; unreadable or oversized files and bad
// lines (invalid UTF-8 or JSON) are logged, never raised.
std::vector<nlohmann::ordered_json> read_manifest_entries(
    const std::filesystem::path& manifest_path);

// Whether a record's "filepath" equals `relative_filepath` exactly.
bool manifest_contains_filepath(const std::vector<nlohmann::ordered_json>& entries,
                                std::string_view relative_filepath);

// Appends {"filepath": <path>, "is_new": <bool>} and LF, ASCII only. Errors are raised.
void append_manifest_entry(const std::filesystem::path& manifest_path,
                           std::string_view relative_filepath, bool is_new);

// Each distinct text once, in order of first occurrence; no normalisation.
std::vector<std::string> unique_filepaths(const std::vector<std::string>& filepaths);

// ---- Blocking work (worker threads) -----------------------------------------------------------

struct BuiltCheckpoint {
  std::string checkpoint_id;
  std::filesystem::path folder;
  std::size_t requested = 0;  // distinct requested texts
};

// Builds a complete checkpoint of `files_to_save` under a temporary name and renames it into place.
// An empty root means the current folder. Failures are raised (see create_new_checkpoint).
BuiltCheckpoint build_checkpoint(const std::filesystem::path& project_root,
                                 const std::vector<std::string>& files_to_save);

// Records one path in checkpoint `checkpoint_id` before its first change: what stands there (a
// file with its metadata, a link, a folder, or nothing), and, when it is a link inside the project,
// the path it leads to as well, since a write through the link changes that one. A path already
// recorded is left as it is. Raises CheckpointError, after logging it, whenever the path is not
// recorded (unsafe path or checkpoint, unreadable file, special file, store failure).
void add_file_to_checkpoint_folder(const std::filesystem::path& project_root,
                                   std::string_view checkpoint_id,
                                   std::string_view relative_filepath);

enum class RevertOutcome {
  NOTHING_RECORDED,  // no checkpoint folder and no sealed record of one: nothing to do
  REFUSED,           // the checkpoint cannot be used (see `refusal`); no file was touched, and
                     // `failures` names each path the seal says was recorded
  REVERTED,          // every record was handled; `failures` lists the paths not restored
};

struct RevertReport {
  RevertOutcome outcome = RevertOutcome::REFUSED;
  std::string refusal;
  std::vector<PathFailure> failures;
};

// Puts every path the manifest records back as it was recorded: paths that held nothing are
// emptied (no link followed), folders made since the checkpoint are removed when empty, files,
// links and folders are restored. Only records and stored copies that `seal` vouches for are used;
// the rest, records of protected paths and records the seal holds but the manifest lost are listed
// in `failures`, as is every single path that cannot be restored (never raised). A checkpoint
// folder that is gone while the seal holds records of it is no empty checkpoint: each sealed path
// is listed as not restored. Without a seal, this process's own (checkpoint_seal::held) counts.
RevertReport revert_checkpoint_folder(const std::filesystem::path& project_root,
                                      std::string_view checkpoint_id);
RevertReport revert_checkpoint_folder(const std::filesystem::path& project_root,
                                      std::string_view checkpoint_id,
                                      const checkpoint_seal::Seal& seal);

// Removes <base>/.zembra/checkpoints with everything below it, ignoring every error.
void remove_checkpoint_store(const std::filesystem::path& base);

// Whether `relative_filepath` holds now what the first of the checkpoints `ids` (oldest first)
// that recorded it holds: the same bytes, the same link, or nothing. Only records and copies this
// process wrote count. A path none of them recorded, or one that cannot be compared, counts as
// changed (false).
bool unchanged_since_first_record(const std::filesystem::path& project_root,
                                  const std::vector<std::string>& ids,
                                  std::string_view relative_filepath);

// ---- Ownership between running instances ------------------------------------------------------
//
// Several instances may work in one project. Each holds an exclusive advisory lock on its own
// lock file <store>/<token>.lock for as long as it runs, and writes its token into the file
// "owner" of every checkpoint it makes (temporary folders carry it in their name). A checkpoint
// whose owner's lock can be taken belongs to no live process: it was left by an instance that
// ended without closing its goal (killed, crashed). A goal that ends marks its checkpoints
// "closed"; those are only clutter once their owner is gone.

inline constexpr std::string_view CHECKPOINT_OWNER_FILE = "owner";
inline constexpr std::string_view CHECKPOINT_CLOSED_FILE = "closed";

// This process's token: "<pid>-<random hex>".
const std::string& checkpoint_owner_token();

// Takes this process's lock in the project's store (made when missing); idempotent per root.
// Raises when the store or the lock file cannot be used.
void hold_instance_lock(const std::filesystem::path& project_root);

// Whether a live process holds the lock of `token` in `store` (this process included).
bool checkpoint_owner_alive(const std::filesystem::path& store, std::string_view token);

// What a start-up sweep left for the user to decide: checkpoints of dead instances whose goal
// never ended, oldest first, and the project paths they recorded (sorted, each once).
struct LeftoverCheckpoints {
  std::vector<std::string> ids;
  std::vector<std::string> paths;
};

// Clears the store of everything no live instance owns (temporary folders, closed or empty
// checkpoints, stale lock files) and returns the unfinished checkpoints of dead instances, which
// stay on disk. Never follows a store that is a link.
LeftoverCheckpoints sweep_checkpoint_store(const std::filesystem::path& base);

// Reverts the leftover checkpoints newest first, so the project returns to where the oldest began,
// and removes each one that reverted completely. Each is checked against the seal its process left
// in the user's state folder (checkpoint_seal::stored). Returns the paths that could not be
// restored.
std::vector<PathFailure> revert_leftover_checkpoints(const std::filesystem::path& base,
                                                     const std::vector<std::string>& ids);

// Removes the named checkpoints of the store.
void discard_checkpoints(const std::filesystem::path& base, const std::vector<std::string>& ids);

// Lines removed plus lines inserted between the two texts.
std::size_t calculate_line_changes(std::string_view before_contents,
                                   std::string_view after_contents);

// ---- Session operations (the loop) ------------------------------------------------------------

// Makes a checkpoint of `files_to_save`, makes it current and sets the count to 0; returns its
// identifier. Failures are raised; the goal record then keeps its previous checkpoint.
asio::awaitable<std::string> create_new_checkpoint(std::vector<std::string> files_to_save = {});

// Called by a file tool just before it changes `relative_filepath` (as the model gave it).
// Contract with the file tools: when this returns, the path's present state is recorded in the
// current checkpoint (or there is no current checkpoint, which is only logged). When it raises
// CheckpointError the path could not be recorded: the tool must not make its change and answers
// with "Error: " and the error's message instead.
asio::awaitable<void> add_file_to_checkpoint(std::string relative_filepath);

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
// checkpoint could not be used (nothing is touched), naming the paths that keep their change;
// also when the checkpoint's folder, manifest or copies are gone: the caller passes it on, so the
// user learns which paths still hold the failed change.
asio::awaitable<void> revert_to_checkpoint();

// Run once at start-up: sweeps the store (see sweep_checkpoint_store). When an interrupted goal
// left changes, asks the user whether to revert them (R) or keep them (K); without a terminal
// they stay for the next start. Never raises for an error of its own.
asio::awaitable<void> cleanup_checkpoints_on_startup();

// Of `paths` (project-relative), those the running goal changed: compared with the first of the
// goal's checkpoints that recorded each (see unchanged_since_first_record).
asio::awaitable<std::vector<std::string>> paths_changed_during_goal(std::vector<std::string> paths);

// Called when a goal ends: marks the checkpoints this process made for it closed, so a later
// start-up clears them instead of offering them back, and forgets their chain.
void close_goal_checkpoints();

}  // namespace zembra
