// Write confinement through the kernel's Landlock security module, by its three system calls (no
// library). A confinement lets a thread, and every process it starts afterwards, read and execute
// anywhere but create, change, rename or remove files only beneath a few folders. Landlock
// restricts the calling thread alone, so a short-lived thread that restricts itself and then
// starts a child confines that child without touching the rest of the program. Where the kernel
// has them, the confinement also bars ioctl on devices outside the writable paths (no typing into
// a terminal with TIOCSTI), connecting to abstract unix sockets made outside it, and signalling
// processes outside it; ProcessDomain builds on the last to end a command's processes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/process/end_watch.hpp"

namespace landlock {

// The kernel's Landlock ABI version: 0 when the kernel has none or it is switched off.
int abi_version();

// Whether the kernel scopes signals (ABI 6): a process in a domain then reaches with a signal only
// the processes of its own domain and of the domains nested in it.
bool scopes_signals();

// Whether the write confinement also covers truncation (ABI 3): before it, truncate(2) and an open
// for reading with O_TRUNC empty a file anywhere, which only the system-call filter can refuse.
bool confines_truncation();

// Test seam: while above 0, abi_version() answers no more than `abi` (0: the kernel's own), as a
// kernel of that version would: the rules then handle only what that version knows.
void limit_abi_for_tests(int abi);

// Test seam: while on, every restriction reports success and has no effect (as a kernel that
// accepted the call but did nothing would), so the proof that a domain scopes signals must fail.
void restrict_self_without_effect_for_tests(bool on);

class WriteConfinement {
 public:
  // Rules allowing every kind of write beneath each of `writable` (folders, or single files such
  // as /dev/null). Entries that do not exist are skipped. nullopt when the kernel offers no
  // Landlock. Throws std::system_error when the kernel refuses the rules.
  static std::optional<WriteConfinement> create(const std::vector<std::filesystem::path>& writable);

  WriteConfinement(WriteConfinement&& other) noexcept;
  WriteConfinement& operator=(WriteConfinement&& other) noexcept;
  WriteConfinement(const WriteConfinement&) = delete;
  WriteConfinement& operator=(const WriteConfinement&) = delete;
  ~WriteConfinement();

  // Restricts the calling thread for good (no new privileges, then the rules). False, with errno
  // set, when the kernel refuses; the thread is then unchanged or only barred from new privileges.
  bool restrict_calling_thread() const;

 private:
  explicit WriteConfinement(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A command started in a Landlock domain of its own, with a thread of this program kept in the
// domain just above it, from which every process of the command is killed at once. The kernel
// scopes a signal sent from inside a domain to that domain and the ones nested in it, and hands
// kill(-1, SIGKILL) to all of them in one pass under its task-list lock: a fork either happened
// before (its child is reached) or fails, so a command that keeps changing its PID, its session
// or its group cannot slip between. The command cannot signal or trace the thread, which lies
// outside its domain. The kill is sent only once the scope is proven: a process of this user that
// lies outside the domain, reachable before the thread entered it, is out of its reach after.
// Should this program end first, by any means, a watch (platform/process/end_watch) in the thread's
// domain sends the same kill, and the program's end notes (platform/process/group_end) wait for it.
// Needs scopes_signals().
class ProcessDomain {
 public:
  ProcessDomain() = default;
  ProcessDomain(const ProcessDomain&) = delete;
  ProcessDomain& operator=(const ProcessDomain&) = delete;
  // Ends the command's processes if start() succeeded and end_all() was not called.
  ~ProcessDomain();

  // Starts the keeping thread, which calls `confine` (restrictions of its own, which the command
  // inherits), enters a domain that scopes signals, and has a second thread enter one nested in
  // it and call `spawn` there. Returns spawn's result, an errno value (0: the command started);
  // a confinement the kernel refuses gives its errno, and spawn is then not called. Call once.
  // Until it returns, the second thread lives in the command's domain, where a signal from the
  // command would end this whole program: the child spawn starts must wait for a word from the
  // caller, given after the return, before it runs anything of the command. Where the domain
  // could not be entered or its scope not proven, nothing is started and scope_unproven() says
  // so: the caller ends the command's processes some other way.
  int start(const std::function<bool()>& confine, const std::function<int()>& spawn);

  // Whether the last start failed because the domain's scope could not be had or proven.
  bool scope_unproven() const { return scope_unproven_; }

  // What end_all() found: the command's processes it killed (where the caller reaps orphans, as
  // a child subreaper does, and has not yet reaped one that ended before, that one counts too),
  // and how many had not ended by the deadline (killed, but held up in the kernel).
  struct Ending {
    std::size_t ended = 0;
    std::size_t stuck = 0;
  };

  // Kills every process of the command at once, then waits up to `limit` until each has ended
  // (a killed process may still finish the system call it is in). Later calls find nothing.
  Ending end_all(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void keep(const std::function<bool()>& confine, const std::function<int()>& spawn, int& started);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread keeper_;
  bool start_reported_ = false;
  bool scope_unproven_ = false;
  std::optional<end_watch::Watch> sentinel_;
  bool end_asked_ = false;
  std::chrono::milliseconds limit_{0};
  Ending ending_;
};

}  // namespace landlock
