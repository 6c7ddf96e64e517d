// The system-call filter of a confined command (seccomp, through libseccomp), one for both
// confinements but for what the confinement itself already keeps out (below). It refuses what
// reaches past the file system's rules to the user's world:
// - creating a unix-domain socket, of any type: connecting to a pathname socket is no write, so no
//   read-only mount or write rule stops it, and such sockets are where other programs take orders
//   (a terminal multiplexer's server, the session bus, a container daemon), wherever and whenever
//   they were bound;
// - a unix datagram pair (socketpair): either end can send to any datagram socket by its path. A
//   stream or seqpacket pair stays allowed: it is connected for good, and interpreters and event
//   loops use one to talk to their own children;
// - io_uring, whose operations (making a socket among them) pass by a filter of system calls;
// - the kernel's key management (keyctl, add_key, request_key): the user's keyrings hold secrets;
// - bpf, whose pinned objects (a map of another program's, in a mounted bpf file system) are
//   opened by path with a check of the file's mode alone, past Landlock and read-only mounts;
// - calls acting on another process by number for which the kernel asks only that it be the same
//   user's (no ptrace-style check, which a confinement can narrow): its resource limits (prlimit64
//   naming any process but the caller, 0), which can end it (a size limit of 0, a CPU limit of a
//   second) or make it dump its memory (a core-size limit raised); the priority of every process
//   of a user, or of a process group named by number (setpriority, ioprio_set). The forms naming
//   one process or thread for its scheduling stay allowed: thread pools pin and renice their own
//   threads by their ids, which no filter can tell from another process's.
// - where the command shares the user's IPC namespace (the Landlock fallback), System V IPC
//   (shared memory, message queues, semaphores) and POSIX message queues: their objects are found
//   by key, id or name, machine-wide within an IPC namespace, and the kernel checks only their
//   owner and mode, so a command would read and change the shared memory, take the messages and
//   set the semaphores of the user's other programs. Landlock has no hook on System V IPC, and on
//   message queues it governs only opening one to write: opened to read (by mq_open, or as a file
//   of a mounted queue file system), a queue gives its messages up, and removing one is not seen.
//   Under bubblewrap the command has an IPC namespace of its own, and keeps these calls.
// Each argument is compared as the kernel reads it: an int on its low 32 bits, so high bits set in
// the register change nothing. A call made through another architecture's entry (a 32-bit
// program's socketcall, the x32 calls) would pass by these rules, so it ends the process instead.
//
// Each variant is compiled once per run, on first use, and the compiled program is kept: a
// command's start only hands it to the kernel.
#pragma once

#include <linux/filter.h>

#include <utility>
#include <vector>

namespace syscall_filter {

// Whether the filter also refuses clone3 (with ENOSYS, on which libraries fall back to clone):
// clone3 can start a child in another cgroup, checked by permissions that a confinement of writes
// by path does not govern, so a command kept in a cgroup of its own must not have it.
enum class Clone3 { Allowed, Refused };

// Whose IPC namespace the command is in: its own (System V IPC and POSIX message queues stay
// open), or the user's, shared with the user's other programs (they are refused, with EPERM, the
// refusal programs already meet on an object they may not use).
enum class IpcNamespace { Own, Shared };

// Whether the filter also refuses what empties a file without opening it to write: truncate(2), an
// open with O_TRUNC in an access mode that does not write, read-only or mode 3 (EACCES, as Landlock
// refuses a write), openat2 (ENOSYS, on which programs fall back to openat: its flags lie where a
// filter cannot look). For a Landlock that does not cover truncation (before ABI 3), under which
// any of them would empty any file of the user's.
enum class Truncation { Confined, Refused };

// A compiled filter, as the kernel takes it.
class Program {
 public:
  explicit Program(std::vector<sock_filter> code) : code_(std::move(code)) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  const std::vector<sock_filter>& code() const { return code_; }

 private:
  std::vector<sock_filter> code_;
};

// The filter of that variant, compiled at the first call (thread-safe) and kept for the run. Null,
// with errno set, when it cannot be built.
const Program* program(IpcNamespace ipc, Clone3 clone3, Truncation truncation = Truncation::Confined);

// Installs `program` on the calling thread (no new privileges first); it binds that thread and
// every process started from it afterwards. Two system calls and nothing else, so a child may call
// it between fork and exec. False, with errno set, when the kernel refuses it.
bool install_on_calling_thread(const Program& program);

// `program` in a memory file positioned at its start (close on exec), for a sandbox program that
// installs it in the command it starts (bubblewrap's `--seccomp`). -1, with errno set, when the file
// cannot be made.
int program_file(const Program& program);

}  // namespace syscall_filter
