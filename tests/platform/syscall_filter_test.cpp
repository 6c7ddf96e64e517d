// The filter's rules on calls that act on another process by number, as the kernel reads their
// arguments. Each call is made twice by a child of this process, once under the filter and once
// without, with arguments the kernel answers harmlessly (the limits and priorities already in
// force, a user with no process): what the filter refuses answers EPERM where the kernel alone
// would have let it through or said something else, so the refusal is the filter's own. The
// sandbox tests make the same attacks for real through each confinement.
#include "platform/syscall_filter.hpp"

#include <gtest/gtest.h>

#include <linux/ioprio.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kHigh = 1ULL << 32;  // a bit the kernel drops from an int argument

// A child in a process group of its own that waits to be killed: another process of this user.
struct Child {
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    ::setpgid(pid, pid);  // whichever of the two runs first
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The errno a call left (0 when it succeeded), made by a child in a process group of its own (so
// "the caller's group" is that child alone), under the filter or not.
int outcome(const std::function<long()>& call, bool filtered) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (filtered && !syscall_filter::install_on_calling_thread()) ::_exit(255);
    errno = 0;
    ::_exit(call() < 0 ? errno : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

long set_priority(std::uint64_t which, std::uint64_t who, int nice) {
  return ::syscall(SYS_setpriority, which, who, nice);
}

long set_io_priority(std::uint64_t which, std::uint64_t who, int ioprio) {
  return ::syscall(SYS_ioprio_set, which, who, ioprio);
}

TEST(SyscallFilter, CallsOnOtherProcessesByNumberAreRefused) {
  Child child;
  ASSERT_GT(child.pid, 0);
  const std::uint64_t other = static_cast<std::uint64_t>(child.pid);
  // Read by the child that makes the call.
  auto self = [] { return static_cast<std::uint64_t>(::getpid()); };
  auto tid = [] { return static_cast<std::uint64_t>(::gettid()); };
  const std::uint64_t nobody_uid = 0x7ffffff0;  // a user with no process
  rlimit64 limit{};
  ASSERT_EQ(::prlimit64(0, RLIMIT_CORE, nullptr, &limit), 0);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid));
  ASSERT_EQ(errno, 0);
  const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
  ASSERT_GE(io, 0);
  const int ioprio = static_cast<int>(io);

  auto prlimit = [](std::uint64_t pid) {
    rlimit64 got{};
    return ::syscall(SYS_prlimit64, pid, RLIMIT_NOFILE, nullptr, &got);
  };
  struct Case {
    const char* name;
    std::function<long()> call;
    int filtered;    // the errno under the filter
    int unfiltered;  // the kernel's own
  };
  const Case cases[] = {
      // Limits: only the caller's own, named by 0 (as setrlimit and getrlimit name it).
      {"prlimit64 on the caller", [&] { return prlimit(0); }, 0, 0},
      {"prlimit64 with only bits the kernel drops", [&] { return prlimit(kHigh); }, 0, 0},
      {"setrlimit", [&] { return static_cast<long>(::setrlimit64(RLIMIT_CORE, &limit)); }, 0, 0},
      {"prlimit64 on another process", [&] { return prlimit(other); }, EPERM, 0},
      {"prlimit64 on another process, high bits set", [&] { return prlimit(kHigh | other); }, EPERM, 0},
      {"prlimit64 on the caller by its number", [&] { return prlimit(self()); }, EPERM, 0},
      {"prlimit64 on a pid with only its sign bit", [&] { return prlimit(0x80000000); }, EPERM, ESRCH},
      // Priorities of a process or thread by number stay: thread pools name their own threads so.
      {"setpriority of the caller's thread by 0", [&] { return set_priority(PRIO_PROCESS, 0, nice); }, 0, 0},
      {"setpriority of the caller's thread by id",
       [&] { return set_priority(PRIO_PROCESS, tid(), nice); }, 0, 0},
      {"setpriority of another process", [&] { return set_priority(PRIO_PROCESS, other, nice); }, 0, 0},
      {"setpriority of the caller's group by 0", [&] { return set_priority(PRIO_PGRP, 0, nice); }, 0, 0},
      {"setpriority of a group by its number", [&] { return set_priority(PRIO_PGRP, other, nice); }, EPERM, 0},
      {"setpriority of a group, high bits set",
       [&] { return set_priority(kHigh | PRIO_PGRP, kHigh | other, nice); }, EPERM, 0},
      {"setpriority of the caller's own group by its number",
       [&] { return set_priority(PRIO_PGRP, self(), nice); }, EPERM, 0},
      {"setpriority of a user's processes", [&] { return set_priority(PRIO_USER, nobody_uid, nice); }, EPERM, ESRCH},
      {"setpriority of a user's processes, high bits set",
       [&] { return set_priority(kHigh | PRIO_USER, nobody_uid, nice); }, EPERM, ESRCH},
      {"ioprio_set of the caller's thread by id",
       [&] { return set_io_priority(IOPRIO_WHO_PROCESS, tid(), ioprio); }, 0, 0},
      {"ioprio_set of the caller's group by 0", [&] { return set_io_priority(IOPRIO_WHO_PGRP, 0, ioprio); }, 0, 0},
      {"ioprio_set of a group by its number",
       [&] { return set_io_priority(IOPRIO_WHO_PGRP, other, ioprio); }, EPERM, 0},
      {"ioprio_set of a user's processes",
       [&] { return set_io_priority(IOPRIO_WHO_USER, nobody_uid, ioprio); }, EPERM, ESRCH},
      {"sched_setaffinity of the caller's thread by id",
       [&] {
         cpu_set_t cpus;
         if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return -1L;
         return static_cast<long>(::sched_setaffinity(::gettid(), sizeof cpus, &cpus));
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call, false), c.unfiltered) << std::strerror(c.unfiltered);
    EXPECT_EQ(outcome(c.call, true), c.filtered) << std::strerror(c.filtered);
  }
}

}  // namespace
