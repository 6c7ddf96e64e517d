// Child processes on the loop: an argument vector (never a shell), working
// folder, environment, pipes as asio stream descriptors, and a process group
// per child so that a whole tree can be terminated. Waiting is cancellable:
// a cancelled wait terminates the group (SIGTERM, then SIGKILL after a grace
// period), reaps the child and rethrows rt::Cancelled.
#pragma once

#include "platform/rt.hpp"

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace proc {

enum class Stdio {
  Inherit,   // share the parent's descriptor
  Pipe,      // a pipe the parent reads or writes
  Null,      // /dev/null
  ToStdout,  // stderr only: into the same place as stdout
};

// A record a child writes itself before its exec (Options::own_record): `text` is the record's
// whole content, in which the kFieldWidth characters at `pid_at` and at `start_at` are filled with
// the child's PID and its start time (clock ticks since boot), right-aligned after spaces. It is
// written at the start of `fd`, which is then cut to its length.
struct OwnRecord {
  static constexpr std::size_t kFieldWidth = 20;
  int fd = -1;
  std::string text;
  std::size_t pid_at = 0;
  std::size_t start_at = 0;
};

struct Options {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::filesystem::path> cwd;
  // Replaces the whole environment when set; otherwise the parent's is used.
  std::optional<std::map<std::string, std::string>> env;
  // Applied on top of the (inherited or given) environment; nullopt removes.
  std::map<std::string, std::optional<std::string>> env_overrides;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Run the child as the leader of a new process group (the default), so
  // terminate() reaches its whole tree.
  bool new_process_group = true;
  // Run the child in a new session (and so a new group it leads): it has no controlling terminal,
  // so it can neither open /dev/tty nor type into the terminal this program reads.
  bool new_session = false;
  // For a child that leads a group: when it exits, what is left of its group is killed before the
  // child is reaped (its zombie keeps the group's id from naming anyone else until then), and once
  // it is reaped its group is never signalled again (the id may by then be another group's).
  bool end_group_with_leader = false;
  // How long a terminated group gets between SIGTERM and SIGKILL.
  rt::Duration kill_grace = std::chrono::seconds(3);
  // For a child that leads a group: should this program end while the group lasts, whatever ends
  // it (SIGKILL included), the group is killed (platform/process/group_end), until the child's state is
  // gone (reaped, and what was left of its group killed).
  bool end_with_program = false;
  // For a child that ends with the program: a record the child writes itself once it is enrolled
  // and before it runs anything (OwnRecord), so that nothing the record is about can happen before
  // the record names the process that may do it.
  std::optional<OwnRecord> own_record;
  // Descriptors the child gets as 3, 4, … in this order (the caller keeps and closes its own);
  // every other one above standard error is closed in the child.
  std::vector<int> passed_fds;
  // The child is killed (SIGKILL, the kernel's parent-death signal) once the thread that starts it
  // ends, whatever ends it, from its first act on, before anything of a prelude; and, should that
  // thread have ended before, it runs nothing. It goes on into what it runs (but a set-user-ID
  // program): for a child that nothing else ends with this program, started from a thread that
  // lives as long as the program (the loop's), never with `confine` or `start_from` (SpawnError
  // EINVAL). Where the launcher is not available, the child is started without it.
  bool die_with_starter = false;
  // When set, the child is started from a short-lived thread that calls this first: whatever it
  // restricts on its own thread (a Landlock domain, no new privileges) the child inherits, and
  // the rest of the program stays as it was. False fails the start (SpawnError with errno).
  std::function<bool()> confine;
  // When set (instead of `confine`), runs the start itself: it calls `spawn` once, on a thread of
  // its own that it restricted first, and returns spawn's result, or an errno value when it could
  // not get that far.
  std::function<int(const std::function<int()>& spawn)> start_from;
  // When set, the child is started in the namespaces `clone_flags` add (a mount namespace of its
  // own, a user namespace with it) and runs `run(data, sys)` before anything else, where the
  // launcher is available (SpawnError ENOSYS elsewhere). It runs on a clone of this program's
  // memory stopped at its exec: system calls only, made through `sys` (the result, or minus the
  // error number), no allocation, nothing instrumented. A negative result fails the start
  // (SpawnError with that error number). A child that ends with the program cannot be started in a
  // PID namespace of its own (SpawnError EINVAL).
  struct Prelude {
    using Sys = long (*)(long, long, long, long, long, long);
    unsigned long clone_flags = 0;
    int (*run)(const void* data, Sys sys) = nullptr;
    const void* data = nullptr;
  };
  std::optional<Prelude> prelude;
};

// The program could not be started (not found, not executable, bad cwd).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& what, std::error_code ec)
      : std::runtime_error(what), code_(ec) {}
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

class Process {
 public:
  // Starts the child. Throws SpawnError.
  static Process start(const Options& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed with its group and reaped, unless detached.
  ~Process();

  pid_t pid() const;
  // Pipes; null unless that stream was opened as Stdio::Pipe (or after close).
  asio::posix::stream_descriptor* stdin_pipe();
  asio::posix::stream_descriptor* stdout_pipe();
  asio::posix::stream_descriptor* stderr_pipe();
  void close_stdin();

  // Waits for the exit and returns the return code: the exit status, or
  // -signal when a signal ended it (as Python reports it). On cancellation
  // the group is terminated and reaped before Cancelled is rethrown.
  rt::awaitable<int> wait();
  // As wait(), but gives up after `limit` (nullopt) without touching the child.
  rt::awaitable<std::optional<int>> wait_for(rt::Duration limit);
  // As wait_for(), but in place: blocks this thread, without the loop, until the child has ended
  // and is reaped (its return code) or `limit` has passed (nullopt, the child untouched). For a
  // short child that the caller runs to its end before going on (the clipboard program).
  std::optional<int> wait_here(rt::Duration limit);
  // As wait(), but a cancelled wait leaves the child alone: for watching a child that others end.
  // The wait may outlive this object.
  rt::awaitable<int> exited();
  // The return code once reaped.
  std::optional<int> returncode() const;
  // Whether a member of the child's process group still runs, zombies not counted; for a child
  // without a group, whether it is still unreaped.
  bool group_alive() const;

  // Signals the child's group (or the child alone without a group).
  void send_signal(int sig);
  // SIGTERM to the group, up to kill_grace, then SIGKILL; reaps. Returns the
  // return code. Safe to call after the child has exited.
  rt::awaitable<int> terminate();
  // Leaves the child running when this object is destroyed; the loop still
  // reaps it when it ends. Pipes are closed at destruction.
  void detach();

  // The shared state of one child (known to this module's reaper only).
  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl);
  static rt::awaitable<std::optional<int>> wait_exit(std::shared_ptr<Impl> impl,
                                                    std::optional<rt::Duration> limit);
  // Shared with the loop's pending exit watch, which may outlive this object.
  std::shared_ptr<Impl> impl_;
};

// Test seam: the next child started with a record of its own (Options::own_record) kills this
// program with SIGKILL at `point` of its start, waits until it has ended, and goes on with its
// start.
enum class StartPoint { None, AtClone, AfterPrelude, BeforeEnrolment, AfterRecord, BeforeExec };
void kill_starter_at_for_tests(StartPoint point);
// Test seam: the next child started to die with its starter (Options::die_with_starter) writes a
// byte to `fd` at `point` of its start (AtClone: its first instant, before anything else;
// AfterPrelude: once its prelude has run, the view composed) and waits there until this program has ended, then goes on (from AtClone, once it
// has gone on past its parent-death signal and the look at its starter, it writes a second byte).
void cue_start_at_for_tests(StartPoint point, int fd);

// Ignores, for the rest of the run, the signals this program never asks for whose default would end
// it: SIGIO, which any process of the user's may aim at us through a descriptor we share with it
// (F_SETOWN), and SIGXFSZ, sent with every write past the file-size limit (`ulimit -f`, a
// service's limit): that write fails with EFBIG instead, and its writer handles it as it handles a
// full disk. The children this module starts get both at their defaults again. Call it first thing
// in main().
void ignore_stray_signals();

// Raises the soft limit of open descriptors to the hard one (a sandboxed command's start holds
// hundreds at once beside the program's own); every child this module starts gets back the limit
// the program was started with before its exec. Call it first thing in main().
void raise_descriptor_limit();

// Makes this process the reaper of orphans among its descendants: a process whose parent ends is
// handed to us instead of to init, so end_adopted_orphans() can find it. Idempotent.
void become_child_subreaper();

// When a process started, in clock ticks since boot (0 when it cannot be read).
unsigned long long start_ticks(pid_t pid);

// The children of every thread of this process (an orphan handed to a subreaper may go to any of
// them), zombies included, read from /proc/self/task/*/children: what it costs follows this
// program's threads and children, never the other processes of the machine. nullopt where the
// kernel keeps no such lists.
std::optional<std::vector<pid_t>> own_children();

// Whether this process is a child subreaper (become_child_subreaper()): then every descendant
// whose parent ends comes to it.
bool is_child_subreaper();

// Kills and reaps every child of this process that no Process object owns (orphans handed to us
// as subreaper) and that started at or after `since` (start_ticks of the process whose
// descendants they may be), repeating until none is left: killing one hands its own children to
// us. Zombies of older orphans are reaped as well. Returns how many were killed. Call it on the
// thread that starts processes. It reads only this program's own children (own_children()), and
// lists /proc only where the kernel keeps no lists of children.
std::size_t end_adopted_orphans(unsigned long long since);

// Reaps the zombies of adopted orphans that ended, killing nothing.
void reap_adopted_zombies();

// What one output pipe gave: the first bytes up to a cap, and how many more were read and dropped.
struct PipeCapture {
  std::string kept;
  std::size_t dropped = 0;
};

// Reads the child's stdout (or stderr) pipe to its end, keeping the first `cap` bytes in `into`
// and draining the rest, so the child never blocks on a full pipe. Cancellation passes.
rt::awaitable<void> drain_pipe(std::shared_ptr<Process> p, bool from_stderr, std::shared_ptr<PipeCapture> into,
                               std::size_t cap = static_cast<std::size_t>(-1));

struct RunOptions {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::map<std::string, std::optional<std::string>> env_overrides;
  // Written to stdin, which is then closed; without it stdin is /dev/null.
  std::optional<std::string> input;
  // Whole-run limit; on expiry the group is terminated and timed_out is set.
  std::optional<rt::Duration> timeout;
  bool merge_stderr = false;  // stderr into the stdout capture
  rt::Duration kill_grace = std::chrono::seconds(3);
  bool end_with_program = false;  // as Options::end_with_program
  std::vector<int> passed_fds;     // as Options::passed_fds
  std::optional<Options::Prelude> prelude;  // as Options::prelude
};

struct RunResult {
  int exit_code = 0;  // -signal when a signal ended it
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv to completion, feeding `input` and capturing both outputs.
// Throws SpawnError when it cannot start; cancellation terminates the group.
rt::awaitable<RunResult> run(std::vector<std::string> argv, RunOptions options = {});

}  // namespace proc
