#pragma once

// The folder that holds what Zembra keeps for a later start (checkpoint seals, the index kept while
// committing, the git lock records) and, by default, its log: $XDG_STATE_HOME/zembra, else
// ~/.local/state/zembra, made 0700 where missing. It is opened once per run and held as a
// descriptor, and judged by identity, never by the text of a path: the device and inode of the
// folder and of every folder above it (walked up with ".." from the descriptor itself) are compared
// with those of every place either confinement lets a command run without approval write
// (sandbox_writable_places: the project, ~/.cache, and in the temporary folder only the commands'
// run folders), and a folder one of those places lies in is refused too. A bind mount of ~/.cache
// or of the project is thereby caught, and a link repointed once the folder is open reaches
// nothing. Everything under it is opened relative to the descriptor, one component at a time,
// never through a link.
//
// Where the usual folder is not safe, Zembra's own folder in the temporary folder,
// <temp>/zembra-state-<uid> (made 0700, ours, not a link, judged the same way), is used instead:
// commands never write the temporary folder itself, only their private folders in it. Only where
// neither is safe is nothing kept on disk (the callers then keep what they need in memory).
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
};

// The state folder for the project at `root` (resolved), opened and judged at the first call and
// the same for the rest of the run. Where the usual folder is refused the log says why, once.
const Held& for_project(const std::filesystem::path& root);

// The log folder: the one logger::log_dir() names ($ZEMBRA_LOG_DIR, logger::set_log_dir, else the
// state folder), judged the same way; where it is not safe, the safe fallback folder; else fd -1.
const Held& log_folder(const std::filesystem::path& root);

// Why the folder open as `folder` may not hold what Zembra keeps for the project at `root`: it or
// a folder above it is a place a command run without approval may write, or such a place lies in
// it, or its identity cannot be told. Empty when it may.
std::string unsafe_because(int folder, const std::filesystem::path& root);

// The folder `name` (one component) in the folder open as `parent`, opened to read, never through
// a link, made 0700 where missing when `make`; -1 (errno set) where it cannot be had. The caller
// owns the descriptor.
int open_subfolder(int parent, const std::string& name, bool make);

// Test seam: the next call judges afresh (descriptors already handed out stay open).
void forget_for_tests();

}  // namespace zembra::state_folder
