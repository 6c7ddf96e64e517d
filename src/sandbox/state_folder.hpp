#pragma once

// The folder that holds what Zembra keeps for a later start (checkpoint seals, the index kept while
// committing, the git lock records) and, by default, its log: $XDG_STATE_HOME/zembra (where that
// is absolute), else ~/.local/state/zembra, made 0700 where missing. It is opened once per run and
// held as a descriptor, and judged where it lies in its own file system, never by the text of a
// path nor by the routes of this mount namespace (CommandReach): refused where it, or a folder
// above it in its own file system, is or lies in a place a command run without approval may write
// (the one list, and whatever a mount below one of its places shows), or where such a place lies
// in it. A bind mount of a folder of the project or of ~/.cache, at any depth, on the way to it or
// as the folder itself, is thereby seen, and a link repointed once the folder is open reaches
// nothing. It must be the user's own too: owned by the user who runs Zembra and writable by no
// one else. Everything under it is opened relative to the descriptor, one component at a time,
// never through a link.
//
// Where the usual folder is not safe, Zembra's own folder in the temporary folder,
// <temp>/zembra-state-<uid> (made 0700, ours, not a link, judged the same way), is used instead:
// commands never write the temporary folder itself, only their private folders in it. Only where
// neither is safe is nothing kept on disk (the callers then keep what they need in memory). A
// folder made on the way and then refused is taken away again.
//
// Safe on any thread. Descriptors handed out are held for the run: callers never close them.

#include <filesystem>
#include <string>

namespace zembra::state_folder {

struct Held {
  int fd = -1;                  // the folder, open for the run; -1: no safe folder
  std::filesystem::path shown;  // its name, for messages only (never opened again)
  bool fallback = false;        // Zembra's own folder in the temporary folder, the usual one not safe
  std::string why_not_usual;    // why the usual folder is not used (empty where it is)
  std::string why_none;         // fd -1: why neither the usual folder nor the fallback is used
};

// The usual state folder's name: $XDG_STATE_HOME/zembra where that is absolute (a relative one is
// ignored), else ~/.local/state/zembra; empty without a home folder.
std::filesystem::path usual_folder();

// The fallback folder's name in the temporary folder this run names: <temp>/zembra-state-<uid>.
std::filesystem::path fallback_folder();

// The state folder for the project at `root` (resolved), opened and judged at the first call and
// the same for the rest of the run. Where the usual folder is refused the log says why, once.
const Held& for_project(const std::filesystem::path& root);

// The log folder: the one logger::log_dir() names ($ZEMBRA_LOG_DIR, logger::set_log_dir, else the
// state folder), judged the same way; where it is not safe, the safe fallback folder; else fd -1.
const Held& log_folder(const std::filesystem::path& root);

// What the last call of log_folder() gave; null before the first.
const Held* log_folder_chosen();
// What the last call of for_project() gave; null before the first.
const Held* state_folder_chosen();

// Why the folder open as `folder` may not hold what Zembra keeps for the project at `root`: it or
// a folder above it in its own file system is a place a command run without approval may write,
// or such a place lies in it, or its place cannot be told; or it is not the user's own (another
// user owns it, or others may write it). Empty when it may.
std::string unsafe_because(int folder, const std::filesystem::path& root);

// The folder `name` (one component) in the folder open as `parent`, opened to read, never through
// a link, made 0700 where missing when `make`; -1 (errno set) where it cannot be had. The caller
// owns the descriptor.
int open_subfolder(int parent, const std::string& name, bool make);

// Test seam: the next call judges afresh (descriptors already handed out stay open).
void forget_for_tests();

}  // namespace zembra::state_folder
