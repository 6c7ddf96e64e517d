#pragma once

// What this process wrote into each checkpoint, kept where commands run in the project cannot
// reach it: the SHA-256 of every manifest line and of every stored copy. The checkpoint store lies
// inside the project, so anything there may have been changed since; a revert acts only on the
// lines and copies whose digests this seal holds.
//
// The seal lives in memory for the running process and, for a later start that offers an
// interrupted goal's changes back, in one file per checkpoint under the user's state folder:
// <state folder>/checkpoint-seals/<project key>/<checkpoint id>.jsonl, where the project key
// is the SHA-256 of the resolved project root. Each line of that file is one JSON record:
//   {"line": "<digest>", "path": "<recorded path>", "holds": "<state>"}   a manifest line (without
//                                   its LF) and what the path held when it was recorded
//   {"copy": "<path in the checkpoint>", "sha256": "<digest>"}   a stored copy
//   {"head": "<commit>"}   the commit HEAD named when the checkpoint was made
//   {"head": null}         HEAD named a branch without any commit yet
//   {"sequence": <n>}      the checkpoint's place among the project's checkpoints: each one made
//                          gets the next number of the project's counter (the file "sequence"
//                          beside the seals), so checkpoints are ordered by it, never by the clock
//                          their identifiers were read from (summer time ends, clocks are set).
//                          Seals of earlier versions have none: theirs are the oldest, in the
//                          order of their identifiers.
//   {"making": "<path>", "holds": "<state>"}   a file tool is about to make the path hold this
//   {"made": "<path>", "holds": "<state>"}     it did, or a command of the goal left it so
//   {"at_start": "<path>", "holds": "<state>"}   as the next command of the goal starts, the path holds
//                                   this, which the goal did not leave there (someone saved it since)
//   {"saved": "<path>", "holds": "<state>", "copy": "<path in the checkpoint>", "mode": <n>,
//    "mtime_ns": <n>}              someone saved the path while the goal ran (found as a command of the
//                                   goal started, or as a file tool was about to change it): a file's
//                                   bytes are kept in the copy (synced, and noted as a copy first); a
//                                   link's target and "nothing there" are in the state itself. Without
//                                   "copy", a file or folder whose content was not kept (too large).
//                                   With "as_recorded": true in place of a copy, what this checkpoint
//                                   recorded of the path is that save (it held what the goal's older
//                                   checkpoint had not left there). R puts the path back to the newest
//                                   save rather than to what stood there before the goal, and the
//                                   older checkpoints leave it as that left it
//   {"command": "open", "end_note": "<name>"}  a command of the goal is about to run; the end note
//                                   (a file beside the seals) tells what the run's commands left.
//                                   A command is noted only in the seals that are the newest of the
//                                   goal's to follow one of the paths, and each path in that newest
//                                   one: the one a later start judges it by
//   {"command": "closed"}           it has ended, and what it changed at each path is noted ("made")
//   {"kept": "<path>"}              an R kept the path, as a command of the goal may have changed it:
//                                   no later R puts it back from this checkpoint or an older one
// A state is "file:<size>:<SHA-256 of the bytes>", "none" (nothing there), "link:<target>" or "folder".
// From these a later start tells what the goal left at a path from what someone changed since:
// the path holds what its record says, or its last "made", or what a "making" after that says
// (the change may have been made just before the end). Seals written before "holds" was kept
// follow no path: their paths are put back as before. While a command is open, what it changes is
// not noted yet: a path that still holds what it held as the command started is not the command's;
// for any other, what the end watch saw there once it had ended the run's commands (the end note)
// tells whose it is: the command's where the path still holds just that, else someone else's.
// That folder is state_folder's (judged by identity, held open; the fallback folder where the usual
// one is not safe), and everything under it is opened relative to it, never through a link. Where
// no safe folder exists nothing is written or read there, and only this process's own memory
// counts.
//
// A note is kept on disk before this process counts it as written: one that cannot be kept there
// (a full disk, a file-size limit) raises NoteError, and what was written of it is taken back.
// Where no safe state folder exists, notes are kept in memory only and never raise.
//
// Every function is safe on worker threads (one mutex guards the memory).

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <time.h>

#include "platform/files/rooted_fs.hpp"

namespace zembra::checkpoint_seal {

// A note that could not be kept in the seal's file: "Cannot keep the checkpoint seal '<id>.jsonl' in
// '<folder>': File too large".
class NoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Someone's save found at a followed path while the goal ran ("saved" records).
struct Saved {
  std::string holds;                // its state
  std::optional<std::string> copy;  // a file's bytes: its copy's path inside the checkpoint folder
  bool as_recorded = false;         // the checkpoint's own record of the path holds it
  std::optional<std::int64_t> mode;
  std::optional<std::int64_t> mtime_ns;
  // Whether R can put it back: its bytes are kept, or its state says all there is to it.
  bool restorable() const;
};

struct Seal {
  std::map<std::string, std::string> lines;   // digest of a manifest line -> the path it records
  std::map<std::string, std::string> copies;  // stored copy (path inside the checkpoint) -> digest
  std::optional<std::string> head;            // HEAD's commit when the checkpoint was made
  bool unborn = false;                        // HEAD's branch had no commit yet then
  // For each path followed: the states it may hold and still be as the goal left it (what it held
  // when recorded among them: R puts that back anyway, so holding it, as after an R cut short, is no
  // change of anyone's).
  std::map<std::string, std::set<std::string>> left;
  std::map<std::string, std::string> recorded;  // each path followed: what it held when recorded
  std::optional<std::uint64_t> sequence;        // its place among the project's checkpoints
  // A command of the goal had started and what it left was not noted yet; the end note of its run.
  bool command_open = false;
  std::string command_end_note;
  // What the open command found at the paths the goal had not left as they were (at_start records).
  std::map<std::string, std::string> at_start;
  std::map<std::string, std::string> starting;  // read so far, before its "open"
  std::set<std::string> kept;                   // paths an R kept with this checkpoint
  std::map<std::string, Saved> saved;           // the newest save of the user's noted at each path
};

// Whether `relative` below the project root `root` (resolved) holds one of `states` now, read
// without following any link. A file's bytes are read only where one of the states has its size.
// What cannot be read holds none of them.
bool holds_one_of(const std::filesystem::path& root, std::string_view relative, const std::set<std::string>& states);
std::string file_state(std::uint64_t size, std::string_view sha256);
// A link's state: "link:" and its target where that is text, else "link-bytes:" and the target's
// bytes in hex, so that every target can be written in a note and no two read alike.
std::string link_state(std::string_view target);
inline constexpr std::string_view NO_ENTRY = "none";

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string digest(std::string_view bytes);

// SHA-256 of a stream of bytes.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const char* data, std::size_t size);
  // The digest of everything given so far; the hasher is then spent.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every note but the HEAD's raises NoteError when it cannot be kept on disk.

// Notes a manifest line (without its line break) that this process wrote into checkpoint `id` of
// the project at `root` (resolved), and the path it records.
// `holds` is the path's state then (none: the path is not followed, as by earlier versions).
void note_line(const std::filesystem::path& root, std::string_view id, std::string_view line,
               std::string_view path, std::optional<std::string_view> holds = std::nullopt);

// Notes that a file tool is about to make `path` (as a manifest line of the checkpoint records it)
// hold `state`, or, `done`, that it did. Kept on disk before the step that follows it.
void note_made(const std::filesystem::path& root, std::string_view id, std::string_view path,
               std::string_view state, bool done);
// What a command of the goal notes in one seal, in one write: as it starts (`open`), the saves of
// the user's it found ("saved", synced with the rest where there is one), the paths that hold what
// the goal did not leave there ("at_start"), then that it runs, with this run's end note
// (made where none is yet); once it has ended, what it changed ("made"), the paths whose change
// cannot be told ("kept", synced), then that it ended.
struct CommandNote {
  bool open = false;
  std::vector<std::pair<std::string, Saved>> saved;           // saves found as it starts (synced)
  std::vector<std::pair<std::string, std::string>> at_start;  // path, what it holds
  std::vector<std::pair<std::string, std::string>> made;      // path, what the command left there
  std::vector<std::string> kept;
};
void note_command(const std::filesystem::path& root, std::string_view id, const CommandNote& note);
// Notes someone's save found at `path` (synced: on disk before the change that follows it).
void note_saved(const std::filesystem::path& root, std::string_view id, std::string_view path, const Saved& saved);
// Notes that an R kept `path` with this checkpoint (it may be a command's change, or someone's).
void note_kept(const std::filesystem::path& root, std::string_view id, std::string_view path);

// Calls `visit` once with this process's seal of each checkpoint of `ids`, in that order (none where
// it wrote nothing there), under the seals' lock (`visit` must not call this module).
void visit_seals(const std::filesystem::path& root, const std::vector<std::string>& ids,
                 const std::function<void(const std::vector<const Seal*>& seals)>& visit);

// What `relative` below the project root `root` (resolved) holds now, as a state; none where that
// cannot be read. Read without following any link.
std::optional<std::string> state_now(const std::filesystem::path& root, std::string_view relative);

// What a path held as the end watch looked at it, by what the kernel keeps of it (no content read).
struct LeftAtEnd {
  char kind = '-';  // 'f' a file, 'd' a folder, 'l' a link, 'o' anything else, '-' nothing there
  std::uint64_t device = 0;  // as makedev() makes it
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
};

// What the run that made the end note `name` left once its commands had ended: the end watch that
// outlives the run, once it has ended the process groups of its commands (and the domains and
// cgroups other watches end), reads the change time a write gives an unnamed file of the project's
// file system (`at`, on `device`), then looks at each path the run listed for it (note_paths_for_end)
// and keeps what it holds in the note. None where the note was never written whole, is gone, or
// holds no time (an earlier version's, or one whose probe could not be made): what the commands left
// is then not known. A path it does not name (an earlier version's note, one past the list's
// bounds, one that could not be looked at) is not known either.
struct CommandsEnded {
  struct timespec at {};
  std::uint64_t device = 0;  // as makedev() makes it
  std::map<std::string, LeftAtEnd> left;
};
//
// The note is read only once its run and that run's end watch have let go of it (a quick restart may
// find the watch still writing), waiting at most kEndNoteWait: past it, none, and the log says why.
// The watch's own parting may take up to ten seconds (its commands' cgroups to empty) before it writes.
inline constexpr std::chrono::seconds kEndNoteWait{15};
std::optional<CommandsEnded> commands_ended(const std::filesystem::path& root, std::string_view name);
void end_note_wait_for_tests(std::chrono::milliseconds wait);

// What the watch writes in an end note: a record per path, each ended by a NUL,
// "<kind> <major> <minor> <inode> <size> <mtime s> <mtime ns> <ctime s> <ctime ns> <path>" or
// "- <path>", then "ended <seconds> <nanoseconds> <major> <minor>\n". None where `text` is not that.
std::optional<CommandsEnded> parse_end_note(std::string_view text);

// Lists the paths whose state this run's end note is to hold (as a command of the goal starts: the
// paths the goal's seals follow), in place of those listed before; the first
// end_watch::program::kMostPaths only. Made with the note where none is yet. What cannot be written is
// logged: those paths are then not known at a later start.
void note_paths_for_end(const std::filesystem::path& root, const std::vector<std::string_view>& paths);

// Notes a stored copy this process wrote: its path inside the checkpoint folder and its digest.
void note_copy(const std::filesystem::path& root, std::string_view id, std::string_view copy,
               std::string_view sha256);

// Notes the commit HEAD named when this process made checkpoint `id` (a hexadecimal object name),
// or, given none, that HEAD's branch had no commit yet. One that cannot be kept is logged only: a
// later start then offers every path of the checkpoint, as where no commit could be noted.
void note_head(const std::filesystem::path& root, std::string_view id,
               std::optional<std::string_view> commit);

// Gives checkpoint `id`, just made, the next number of the project's sequence and notes it.
void note_sequence(const std::filesystem::path& root, std::string_view id);

// Whether the checkpoint sealed as `a` was made before the one sealed as `b` (identifiers `a_id`
// and `b_id`): by their sequence; one without (an earlier version's) before one with; two without
// by their identifiers, as earlier versions ordered them.
bool made_before(const Seal& a, std::string_view a_id, const Seal& b, std::string_view b_id);

// This process's seal of the checkpoint (empty when it wrote nothing there).
Seal held(const std::filesystem::path& root, std::string_view id);
// The seal kept in the user's state folder, by this process or an earlier one; empty when there is
// none or it cannot be read.
Seal stored(const std::filesystem::path& root, std::string_view id);

// Forgets the checkpoint's seal, in memory and in the state folder.
void forget(const std::filesystem::path& root, std::string_view id);
// Removes the state folder's seals of the project's checkpoints other than `keep`, and the end
// notes no run holds and no kept seal names.
void forget_all_but(const std::filesystem::path& root, const std::set<std::string>& keep);

// The project's folder of seals (and of the index kept while committing), opened relative to the
// state folder, never through a link, made where missing when `make`; none where no safe state
// folder exists (state_folder::for_project; the log then says why, once) or it cannot be had.
::platform::rooted_fs::OwnedFd open_folder(const std::filesystem::path& root, bool make);

// That folder's name, for messages and tests only; empty where there is none.
std::filesystem::path folder_for(const std::filesystem::path& root);

// Why nothing is kept on disk for a later start of the project at `root`; empty where something is.
std::string kept_in_memory_because(const std::filesystem::path& root);

}  // namespace zembra::checkpoint_seal
