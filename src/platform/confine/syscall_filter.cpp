#include "platform/confine/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

namespace syscall_filter {

namespace {

// What the kernel reads of an int argument.
constexpr std::uint64_t kInt = 0xffffffff;
// The socket type proper; the rest of that argument is SOCK_NONBLOCK and SOCK_CLOEXEC (anything
// else there fails).
constexpr std::uint64_t kSocketType = 0xf;

struct ReleaseFilter {
  void operator()(void* ctx) const { ::seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, ReleaseFilter>;

// The rules; null with errno set when libseccomp refuses one.
Filter build(IpcNamespace ipc, Clone3 clone3, Truncation truncation) {
  Filter ctx(::seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = ::seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  auto add = [&](std::uint32_t action, int call, unsigned count, scmp_arg_cmp a = {}, scmp_arg_cmp b = {}) {
    if (rc == 0) rc = ::seccomp_rule_add(ctx.get(), action, call, count, a, b);
  };
  add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, AF_UNIX));
  // Every type but the two connected ones: a raw unix socket is made a datagram one, and the
  // kernel refuses the other numbers anyway.
  for (std::uint64_t type = 0; type <= kSocketType; ++type)
    if (type != SOCK_STREAM && type != SOCK_SEQPACKET)
      add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, AF_UNIX),
          SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketType, type));
  // bpf: a pinned object in a mounted bpf file system is reached by its path with a check of its
  // file's mode alone, which neither Landlock nor a read-only mount governs, and a map got so is
  // another program's data to read and change. EPERM is what a kernel keeping bpf from
  // unprivileged users answers, as most do.
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
                   SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(bpf)})
    add(SCMP_ACT_ERRNO(EPERM), call, 0);
  // Another process's resource limits (prlimit64 naming any process but the caller, 0): a size
  // limit of 0 or a CPU limit of a second ends that process at its next write or second, and a
  // core-size limit raised with it makes it leave its memory behind in a file. setrlimit and
  // getrlimit pass 0. The pid is refused when any of its 32 bits is set (libseccomp has no
  // "masked value differs" comparison: one rule per bit).
  for (unsigned bit = 0; bit < 32; ++bit)
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, 1ULL << bit, 1ULL << bit));
  // The scheduling forms that reach processes without naming one: every process of a user (its
  // own uid reaches whatever confined it too), or a process group named by number (0 is the
  // caller's own). The forms naming one process stay: a thread is named by the same kind of
  // number, and thread pools pin and renice their own threads that way; aimed at another process
  // of the user they can slow it down, not end it or read it.
  struct Who {
    int call;
    std::uint64_t user;
    std::uint64_t group;
  };
  for (const Who& who : {Who{SCMP_SYS(setpriority), PRIO_USER, PRIO_PGRP},
                         Who{SCMP_SYS(ioprio_set), IOPRIO_WHO_USER, IOPRIO_WHO_PGRP}}) {
    add(SCMP_ACT_ERRNO(EPERM), who.call, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, who.user));
    for (unsigned bit = 0; bit < 32; ++bit)
      add(SCMP_ACT_ERRNO(EPERM), who.call, 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, who.group),
          SCMP_A1(SCMP_CMP_MASKED_EQ, 1ULL << bit, 1ULL << bit));
  }
  if (clone3 == Clone3::Refused) add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // EPERM, as for a segment, queue or semaphore the caller may not use: programs handle that, and
  // it says what happened (ENOSYS would read as a kernel built without them). shmdt only lets go
  // of the caller's own mapping. `ipc` is the one entry of the architectures that multiplex the
  // System V calls; where it does not exist libseccomp leaves it out. A POSIX message queue is
  // reached by mq_open, and also without it: where a queue file system is mounted (systemd mounts
  // one at /dev/mqueue), a plain open of the queue's file to read, which Landlock allows as any
  // read, gives a queue descriptor that takes messages and notifications. So the calls on an open
  // queue go too; with mq_open refused the command has no queue of its own to use them on.
  if (ipc == IpcNamespace::Shared)
    for (int call : {SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmctl), SCMP_SYS(msgget), SCMP_SYS(msgsnd),
                     SCMP_SYS(msgrcv), SCMP_SYS(msgctl), SCMP_SYS(semget), SCMP_SYS(semop), SCMP_SYS(semtimedop),
                     SCMP_SYS(semctl), SCMP_SYS(ipc), SCMP_SYS(mq_open), SCMP_SYS(mq_unlink),
                     SCMP_SYS(mq_timedsend), SCMP_SYS(mq_timedreceive), SCMP_SYS(mq_notify),
                     SCMP_SYS(mq_getsetattr)})
      add(SCMP_ACT_ERRNO(EPERM), call, 0);
  if (truncation == Truncation::Refused) {
    // The access mode is the flags' low two bits. Landlock asks for the write right only of a file
    // opened to write, while O_TRUNC empties the file whatever the mode: so an open with O_TRUNC is
    // refused in the two modes that do not write, read-only (0) and the kernel's "neither" mode
    // (3, opened for ioctls alone). The mask leaves the upper 32 bits out: the kernel reads an int.
    const std::uint64_t mode_and_trunc = O_ACCMODE | O_TRUNC;
    add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(truncate), 0);
    for (const std::uint64_t unwritten : {std::uint64_t{O_RDONLY}, std::uint64_t{O_ACCMODE}}) {
#ifdef __NR_open
      add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), 1,
          SCMP_A1(SCMP_CMP_MASKED_EQ, mode_and_trunc, O_TRUNC | unwritten));
#endif
      add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), 1,
          SCMP_A2(SCMP_CMP_MASKED_EQ, mode_and_trunc, O_TRUNC | unwritten));
      // Needs a capability the command does not have; refused the same way should it ever get one.
      add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open_by_handle_at), 1,
          SCMP_A2(SCMP_CMP_MASKED_EQ, mode_and_trunc, O_TRUNC | unwritten));
    }
    add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
    // Every other way to change a file's contents (ftruncate, fallocate and its hole punching,
    // copy_file_range, splice, sendfile, the clone ioctls, a shared writable mapping) asks the
    // kernel for a descriptor open to write, which only an open Landlock checked gives. Dedupe
    // takes a read-only destination from its owner, but shares only ranges already equal.
  }
  if (rc != 0) {
    errno = -rc;
    return nullptr;
  }
  return ctx;
}

// The rules compiled: what libseccomp would load, taken from its export through a memory file.
std::variant<std::vector<sock_filter>, int> compile(IpcNamespace ipc, Clone3 clone3, Truncation truncation) {
  Filter ctx = build(ipc, clone3, truncation);
  if (!ctx) return errno;
  const int fd = ::memfd_create("zembra-syscall-filter", MFD_CLOEXEC);
  if (fd < 0) return errno;
  std::vector<sock_filter> code;
  int err = -::seccomp_export_bpf(ctx.get(), fd);
  const off_t size = err == 0 ? ::lseek(fd, 0, SEEK_END) : -1;
  if (err == 0 && (size <= 0 || size % sizeof(sock_filter) != 0 ||
                   size / sizeof(sock_filter) > BPF_MAXINSNS))
    err = size < 0 ? errno : EINVAL;
  if (err == 0) {
    code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(fd, code.data(), static_cast<std::size_t>(size), 0) != size) err = EIO;
  }
  ::close(fd);
  if (err != 0) return err;
  return code;
}

}  // namespace

const Program* program(IpcNamespace ipc, Clone3 clone3, Truncation truncation) {
  // Each variant built at its first use and kept for the run (never freed: a command may be
  // starting on another thread while the program ends).
  struct Built {
    const Program* program = nullptr;
    int error = 0;
  };
  static std::array<std::once_flag, 8> once;
  static std::array<Built, 8> built;
  const std::size_t i = (truncation == Truncation::Refused ? 4 : 0) + (ipc == IpcNamespace::Shared ? 2 : 0) +
                        (clone3 == Clone3::Refused ? 1 : 0);
  std::call_once(once[i], [&] {
    auto compiled = compile(ipc, clone3, truncation);
    if (auto* err = std::get_if<int>(&compiled))
      built[i].error = *err;
    else
      built[i].program = new Program(std::move(std::get<std::vector<sock_filter>>(compiled)));
  });
  if (!built[i].program) errno = built[i].error;
  return built[i].program;
}

bool install_on_calling_thread(const Program& program) {
  const sock_fprog fprog{static_cast<unsigned short>(program.code().size()),
                         const_cast<sock_filter*>(program.code().data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0;
}

int program_file(const Program& program) {
  const int fd = ::memfd_create("zembra-syscall-filter", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const auto size = static_cast<ssize_t>(program.code().size() * sizeof(sock_filter));
  errno = 0;
  if (::write(fd, program.code().data(), static_cast<std::size_t>(size)) != size || ::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno ? errno : EIO;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace syscall_filter
