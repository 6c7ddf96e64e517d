#pragma once

// Which gits run in a repository: a process that runs git (its name "git" or "git-<command>")
// whose working folder (where git's -C has already taken it), or the GIT_DIR, GIT_WORK_TREE or
// GIT_COMMON_DIR of its environment, or the --git-dir or --work-tree of its command line, lies in
// one of the repository's work trees or metadata folders, judged by identity (device and inode)
// along the way up from where that process is, in its own mount namespace. A lock file is git's
// mark of work in progress: a lock that such a git may have made is never taken away.
//
// One look through /proc costs as much as the machine has processes: it is made only at a start,
// and only where something is about to be removed or put back (never per command). What cannot be
// looked at fails closed: a process of another user whose name or folders cannot be read, or
// processes /proc hides (hidepid), may be a git at work.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/git/git_metadata.hpp"

namespace git {

// A process, told apart from any later one given the same number: its PID and its start time (in
// clock ticks since boot).
struct ProcessStamp {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcessStamp&) const = default;
};

// Whether that very process still runs (a zombie has ended).
bool still_runs(const ProcessStamp& process);
// Whether process `pid` is still to be seen and has not ended (a zombie has): false when its
// state cannot be read.
bool not_ended(pid_t pid);

struct GitsAtWork {
  std::vector<ProcessStamp> gits;  // gits seen at work in the repository
  std::string unseen;              // why some process that may be one could not be looked at; empty: none
  bool any() const { return !gits.empty() || !unseen.empty(); }
  // What the log and the screen say is at work ("git (process 123) runs in it", or why it cannot
  // be told).
  std::string named() const;
};

// The gits at work in `repository` that are neither one of `ours` nor started by one of them (at
// any depth), as one look through /proc finds them now.
GitsAtWork gits_at_work(const RepositoryFolders& repository, const std::vector<ProcessStamp>& ours);

}  // namespace git
