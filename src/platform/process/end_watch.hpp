// A small process that outlives this program only to end what it was watching over. It is a
// program of its own: a few kilobytes, freestanding, carried inside this library and started from
// a sealed memory file (so nothing on disk that anyone could have rewritten is ever started), or,
// where the kernel will not run a program from memory, this program's own running file (which the
// kernel keeps from being written while it runs, named by /proc/self/exe whatever became of its
// path), whose start-up recognises a watch before anything of the program runs. Either way it has
// memory of its own: whatever ends this program, the kernel's out-of-memory killer included (it
// kills every process that shares the victim's memory), leaves the watch running, and the watch
// holds none of the program's memory; in a session of its own, a kill of the program's process
// group leaves it too. It keeps none of the program's descriptors but those its parting needs,
// runs nothing but a few system calls with every signal blocked, cannot be traced or read by
// processes of its user (it is not dumpable), shows as "end-watch", and waits until every thread
// of this program has ended, however that came about (an exit, a crash, SIGKILL); then it does its
// parting: a kill of every process a signal from it reaches (started from a thread in a Landlock
// domain that scopes signals, that is the domain and the ones nested in it), a kill of the
// process groups a shared table names as it stands then (platform/process/group_end), with a note
// to write, a wait until the other watches that table names have ended, a write to a cgroup's
// cgroup.kill, the removal of emptied folders (cgroups), and last the end note that reads the
// project's file system (its time, and what each path of a list holds). A watch this program no longer needs is
// dismissed: killed, waited for and reaped, its parting never done.
//
// The watch starts from the thread that asks for it (as posix_spawn starts a program), so it takes
// on that thread's restrictions (a Landlock domain).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace end_watch {

// What a watch does once this program has ended.
struct Parting {
  bool kill_all_in_reach = false;  // kill(-1, SIGKILL)
  int write_one_to = -1;           // writes "1" to this descriptor (kept open for it)
  // With write_one_to: writes instead the time a write to this file (kept open for it) is given by
  // its file system, once every step before is done (end_watch_program.hpp's WRITE "N+P").
  int stamp_from = -1;
  // With stamp_from: a list of paths (relative to the folder `paths_below`, each ended by a NUL;
  // both kept open for it), read once this program has ended: before the time's line, the note
  // holds what each path then holds, by what the kernel keeps of it (end_watch_program.hpp's
  // note_paths). A note that reads that file system is written once the folders below are gone.
  int paths_in = -1;
  int paths_below = -1;
  // A table of process groups (program::GroupSlot records in a file this descriptor names, kept
  // open for it): read once this program has ended, and every group it then names killed.
  int kill_groups_in = -1;
  // Folders removed in this order, each once it can be: while the kernel says one is busy (a
  // cgroup whose killed processes have not all gone yet), for up to 10 s in all. One that is
  // already gone, or that cannot be removed for any other reason, is passed over.
  std::vector<std::filesystem::path> remove_when_empty;
  // The program's end notes (platform/process/group_end) are written only once this parting is
  // over: the watch is named in the table of groups that end with the program until it is
  // dismissed. Needs that table in place (group_end::prepare(), called where nothing restricts
  // the thread): where it is not, no note waits for this watch.
  bool before_end_notes = false;
};

class Watch {
 public:
  // Starts a watch from the calling thread, which takes on whatever restrictions that thread has,
  // and returns once the watch is in place (it has let go of every other descriptor and waits);
  // without `wait_until_in_place`, as soon as its program runs (for a process that only needs to
  // be there, such as one a signal must or must not reach). nullopt, errno set, when none can be
  // started.
  static std::optional<Watch> start(const Parting& parting, bool wait_until_in_place = true);
  // The same, without waiting for the watch to be in place: it returns once the watch's program
  // runs (its parting is then certain, though the watch may not yet have let go of this program's
  // descriptors nor left its session), and confirm_in_place() waits for the rest. For a caller
  // with work of its own to do meanwhile, before anything that the watch must cover can run: a
  // loaded machine then schedules the watch while that work goes on, not after.
  static std::optional<Watch> start_unconfirmed(const Parting& parting);
  // Waits up to `limit` for the word of a watch from start_unconfirmed() that it is in place; true
  // at once for any other. A watch that does not give it is dismissed: false, errno ECHILD.
  bool confirm_in_place(std::chrono::milliseconds limit = std::chrono::seconds(10));

  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();  // dismiss()

  pid_t pid() const { return pid_; }
  // A descriptor of the watch's process, good for signals (pidfd_send_signal) whatever becomes of
  // its number.
  int pidfd() const { return pidfd_; }

  // Kills the watch unless it has ended, waits until it has, and reaps it. Later calls do nothing.
  void dismiss();
  // Kills the watch without waiting for its end; dismiss() reaps it later (by then it has had the
  // time to end). For a watch that is no longer needed but whose end nobody need wait for.
  void kill();

 private:
  Watch() = default;
  enum class Word { Awaited, Later, None };
  static std::optional<Watch> begin(const Parting& parting, Word word);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int ready_fd_ = -1;  // where the watch of start_unconfirmed() says it is in place
  int end_slot_ = -1;  // its entry in group_end's table (Parting::before_end_notes), or -1
};

// Test seam: while on, watches start as this program's own file, as they do where the kernel will
// not run the small program from memory.
void start_as_own_file_for_tests(bool on);

}  // namespace end_watch
