// Process groups that end with this program, whatever ends it (SIGKILL and the out-of-memory
// killer included). A table in a memory file shared with one end watch (platform/process/end_watch) per
// program names the groups enrolled; once the program has ended, the watch reads the table as it
// stands and kills each group it names, unless the group's number now names a process that
// started at another time (the number was freed and given out again). It names too the other
// watches an end note must outlast (those that end a sandboxed command's domain or cgroup). The
// first enrolment starts the watch; each enrolment after that is two stores into shared memory, so
// a child started often (git) costs nothing more. What leaves its process group (a new session of its own) is beyond
// this reach.
#pragma once

#include <sys/types.h>

namespace group_end {

// Enrols the process group `group` (its leader's PID, which started at `start_ticks`, clock ticks
// since boot). Returns the slot to release once the group is over, or -1 when the group cannot be
// enrolled (no watch could be started here, or the table is full): the log says which, once.
int enrol(pid_t group, unsigned long long start_ticks);

// Starts the watch (once) where it is not in place yet. Called before a child that is to be
// enrolled starts: a program ended between that start and the enrolment still takes the child
// along only if the watch was already watching.
void prepare();

// A free slot kept for a child that enrols its own group before it runs anything (platform/process/process
// starts such a child stopped at its exec until it has written the slot): it writes its leader's
// start time, then the group, into these words of the shared table. The watch is started first, as
// by prepare(). Slot -1 when none can be had (the log says why, once); release() gives it back.
struct Reserved {
  int slot = -1;
  long long* group = nullptr;
  unsigned long long* start_ticks = nullptr;
};
Reserved reserve();

// Once this program has ended, the groups the table names are killed and the watches it names
// (enrol_watch) have done their partings, the watch writes one byte to `fd` (a file of the
// caller's, duplicated here): the file's change time then tells when the program's gits, and the
// commands it enrolled or whose domains and cgroups those watches end, ended. Given before the watch is in place, the
// watch starts now and this is its last step; given later, a second watch reads the same table,
// kills the groups it names too and then writes it.
// `stamp_from`, a file of another file system (or -1): the watch writes instead the time that file
// system gives a write to it then (end_watch::Parting::stamp_from), so that the end is told by that
// file system's own clock; with `paths_in` and `paths_below`, before it, what each path listed
// there then holds (end_watch::Parting::paths_in).
void note_end_in(int fd, int stamp_from = -1, int paths_in = -1, int paths_below = -1);

// Names the end watch `watch` (which started at `start_ticks`) in the table, so that every end
// note waits until that watch, once the program has ended, is done with its own parting (ending a
// sandboxed command's domain or cgroup). Never starts the table's watch (the calling thread may be
// restricted): -1 where prepare() has not put it in place. Given back with release().
int enrol_watch(pid_t watch, unsigned long long start_ticks);

// Takes the group (or watch) out of the table. -1 is ignored.
void release(int slot);

// The watch's PID once it is in place, else -1: a child of this program that nothing must take for
// an orphan a command left behind.
pid_t watch_pid();

}  // namespace group_end
