#pragma once

// Which gits run in a repository: a process that runs git (its name "git" or "git-<command>")
// whose working folder (where git's -C has already taken it), or the GIT_DIR, GIT_WORK_TREE or
// GIT_COMMON_DIR of its environment, or the --git-dir or --work-tree of its command line, lies in
// one of the repository's work trees or metadata folders, judged by identity (device and inode)
// along the way up from where that process is, in its own mount namespace. A lock file is git's
// mark of work in progress: a lock that such a git may have made is never taken away.
//
// A lock file is the work of a process running as its owner: a process can give what it makes any
// of its user ids (real, effective, saved, file-system), so a process that has the id of the user
// who runs Zembra among them is taken to be able to make this user's locks, and no other can.
// What cannot be looked at fails closed only where it may be such a process: a process of this
// user whose name or folders cannot be read may be a git at work; another user's that cannot be
// looked at (root's git in a folder or mount namespace of its own, processes /proc hides from this
// user under hidepid, which a git of this user run the usual way never is) holds back nothing.
//
// One look through /proc costs as much as the machine has processes: it is made only at a start,
// and only where something is about to be removed or put back (never per command).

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

// Whose gits count. ThisUser: only processes running as the user who runs Zembra (those that can
// have made a lock of this user's). Anyone: besides, any other user's git seen at work there.
enum class Whose { ThisUser, Anyone };

// The gits at work in `repository` that are neither one of `ours` nor started by one of them (at
// any depth), as one look through /proc finds them now; `unseen` names a process of this user that
// may be one but cannot be looked at.
GitsAtWork gits_at_work(const RepositoryFolders& repository, const std::vector<ProcessStamp>& ours,
                        Whose whose = Whose::ThisUser);

}  // namespace git
