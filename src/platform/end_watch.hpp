// A small process that outlives this program only to end what it was watching over. It shares this
// program's memory but none of its descriptors (only those its parting needs), runs nothing but a
// few system calls with every signal blocked, and waits until every thread of this program has
// ended, however that came about (an exit, a crash, SIGKILL); then it does its parting: a kill of
// every process a signal from it reaches (started from a thread in a Landlock domain that scopes
// signals, that is the domain and the ones nested in it), a write to a cgroup's cgroup.kill, the
// removal of an emptied cgroup. A watch this program no longer needs is dismissed: killed, waited
// for and reaped, its parting never done. Nothing of the program's thread that started it matters
// afterwards: the watch is a process of its own, whichever thread ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace end_watch {

// What a watch does once this program has ended.
struct Parting {
  bool kill_all_in_reach = false;           // kill(-1, SIGKILL)
  int write_one_to = -1;                    // writes "1" to this descriptor (kept open for it)
  std::filesystem::path remove_when_empty;  // a folder (a cgroup) removed once it can be, for 10 s
};

class Watch {
 public:
  // Starts a watch from the calling thread, which takes on whatever restrictions that thread has
  // (a Landlock domain). nullopt, errno set, when none can be started.
  static std::optional<Watch> start(const Parting& parting);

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

 private:
  Watch() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  void* memory_ = nullptr;  // the watch's stack and what it reads, freed once it has ended
};

}  // namespace end_watch
