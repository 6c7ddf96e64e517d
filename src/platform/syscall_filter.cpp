#include "platform/syscall_filter.hpp"

#include <linux/ioprio.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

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
Filter build(Clone3 clone3) {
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
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
                   SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)})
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
  if (rc != 0) {
    errno = -rc;
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool install_on_calling_thread(Clone3 clone3) {
  Filter ctx = build(clone3);
  if (!ctx) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (const int rc = ::seccomp_load(ctx.get()); rc != 0) {
    errno = -rc;
    return false;
  }
  return true;
}

int program_file() {
  Filter ctx = build(Clone3::Allowed);
  if (!ctx) return -1;
  const int fd = ::memfd_create("zembra-syscall-filter", MFD_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::seccomp_export_bpf(ctx.get(), fd);
  if (rc == 0 && ::lseek(fd, 0, SEEK_SET) != 0) rc = -errno;
  if (rc != 0) {
    ::close(fd);
    errno = -rc;
    return -1;
  }
  return fd;
}

}  // namespace syscall_filter
