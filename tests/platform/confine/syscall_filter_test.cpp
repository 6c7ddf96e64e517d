// The filter's rules on calls that act on another process by number, as the kernel reads their
// arguments, and on System V IPC and POSIX message queues in each confinement. Each call is made
// twice by a child of this process, once under the filter and once without, with arguments the
// kernel answers harmlessly (the limits and priorities already in force, a user with no process,
// an IPC object nobody made): what the filter refuses answers EPERM where the kernel alone would
// have let it through or said something else, so the refusal is the filter's own. The sandbox
// tests make the same attacks for real through each confinement.
#include "platform/confine/syscall_filter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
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

// The filter of the fallback, which refuses the most; built before any fork, so a child only
// installs it.
const syscall_filter::Program& fallback_filter() {
  const syscall_filter::Program* p =
      syscall_filter::program(syscall_filter::IpcNamespace::Shared, syscall_filter::Clone3::Allowed);
  if (!p) std::abort();
  return *p;
}

// The errno a call left (0 when it succeeded), made by a child in a process group of its own (so
// "the caller's group" is that child alone), under `filter` or none.
int outcome(const std::function<long()>& call, const syscall_filter::Program* filter) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (filter && !syscall_filter::install_on_calling_thread(*filter)) ::_exit(255);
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
  const syscall_filter::Program& filter = fallback_filter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call, nullptr), c.unfiltered) << std::strerror(c.unfiltered);
    EXPECT_EQ(outcome(c.call, &filter), c.filtered) << std::strerror(c.filtered);
  }
}

// prlimit64 is refused for a pid with any one of its 32 bits set (pid 1, init, among them), high
// bits in the register or not, and allowed where only bits the kernel drops are set. The call
// names new limits at an address that cannot be read: the kernel alone answers EFAULT before it
// looks for the process, whatever runs on the machine and whoever asks, so every EPERM is the
// filter's and nothing is ever set. One child makes every call under each variant of the filter.
TEST(SyscallFilter, PrlimitIsRefusedForEveryBitOfThePid) {
  struct Case {
    std::uint64_t pid;
    int filtered;
  };
  std::vector<Case> cases = {{0, EFAULT}, {kHigh, EFAULT}, {0xffffffff00000000ULL, EFAULT}};
  for (unsigned bit = 0; bit < 32; ++bit)
    for (const std::uint64_t high : {std::uint64_t{0}, kHigh, kHigh << 31, ~std::uint64_t{0xffffffff}})
      cases.push_back({high | (1ULL << bit), EPERM});
  auto call = [](std::uint64_t pid) {
    errno = 0;
    return ::syscall(SYS_prlimit64, pid, RLIMIT_NOFILE, reinterpret_cast<void*>(1), nullptr) < 0 ? errno : 0;
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.pid), EFAULT) << "unfiltered, pid " << std::hex << c.pid;
  using syscall_filter::Clone3;
  using syscall_filter::IpcNamespace;
  for (const IpcNamespace ipc : {IpcNamespace::Own, IpcNamespace::Shared})
    for (const Clone3 clone3 : {Clone3::Allowed, Clone3::Refused}) {
      const syscall_filter::Program* filter = syscall_filter::program(ipc, clone3);
      ASSERT_NE(filter, nullptr) << std::strerror(errno);
      int results[2] = {-1, -1};
      ASSERT_EQ(::pipe(results), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        int answer = syscall_filter::install_on_calling_thread(*filter) ? 0 : -1;
        for (std::size_t i = 0; i < cases.size() && answer == 0; ++i) {
          const int got = call(cases[i].pid);
          if (::write(results[1], &got, sizeof got) != sizeof got) answer = -1;
        }
        ::_exit(answer == 0 ? 0 : 1);
      }
      ::close(results[1]);
      std::vector<int> got(cases.size(), -1);
      std::size_t read_bytes = 0;
      for (ssize_t n = 1; n > 0 && read_bytes < got.size() * sizeof(int); read_bytes += n > 0 ? n : 0)
        n = ::read(results[0], reinterpret_cast<char*>(got.data()) + read_bytes, got.size() * sizeof(int) - read_bytes);
      ::close(results[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].filtered)
            << "pid " << std::hex << cases[i].pid << std::dec << ", IPC namespace "
            << (ipc == IpcNamespace::Shared ? "shared" : "own") << ", clone3 "
            << (clone3 == Clone3::Refused ? "refused" : "allowed");
    }
}

// The System V IPC calls and the ways to a POSIX message queue: refused with EPERM by the filter
// of a command that shares the user's IPC namespace (the fallback), left to the kernel where the
// command has its own (bubblewrap). Arguments name no object (an id of -1, a key or name nobody
// made), which the kernel answers with an error of its own, so nothing is made.
TEST(SyscallFilter, IpcIsRefusedOnlyWhereTheNamespaceIsShared) {
  const key_t nobody = static_cast<key_t>(0x5a7e0000 | (::getpid() & 0xffff));  // a key nobody made
  const std::string queue = "zembra-test-none-" + std::to_string(::getpid());  // a queue nobody made
  char buffer[64] = {};
  struct Case {
    const char* name;
    std::function<long()> call;
    int kernel;  // the kernel's own answer
  };
  const Case cases[] = {
      {"shmget", [&] { return static_cast<long>(::shmget(nobody, 4096, 0600)); }, ENOENT},
      {"shmat", [] { return ::shmat(-1, nullptr, 0) == reinterpret_cast<void*>(-1) ? -1L : 0L; }, EINVAL},
      {"shmctl", [&] { return static_cast<long>(::shmctl(-1, IPC_STAT, reinterpret_cast<shmid_ds*>(buffer))); },
       EINVAL},
      {"msgget", [&] { return static_cast<long>(::msgget(nobody, 0600)); }, ENOENT},
      {"msgsnd", [&] { return static_cast<long>(::msgsnd(-1, buffer, 8, IPC_NOWAIT)); }, EINVAL},
      {"msgrcv", [&] { return static_cast<long>(::msgrcv(-1, buffer, 8, 0, IPC_NOWAIT)); }, EINVAL},
      {"msgctl", [&] { return static_cast<long>(::msgctl(-1, IPC_STAT, reinterpret_cast<msqid_ds*>(buffer))); },
       EINVAL},
      {"semget", [&] { return static_cast<long>(::semget(nobody, 1, 0600)); }, ENOENT},
      {"semop", [] { sembuf op{0, 1, IPC_NOWAIT}; return static_cast<long>(::semop(-1, &op, 1)); }, EINVAL},
      {"semtimedop",
       [] {
         sembuf op{0, 1, IPC_NOWAIT};
         timespec t{0, 0};
         return static_cast<long>(::semtimedop(-1, &op, 1, &t));
       },
       EINVAL},
      {"semctl", [] { return static_cast<long>(::semctl(-1, 0, GETVAL)); }, EINVAL},
      {"mq_open", [&] { return static_cast<long>(::syscall(SYS_mq_open, queue.c_str(), O_RDONLY, 0, nullptr)); },
       ENOENT},
      {"mq_unlink", [&] { return ::syscall(SYS_mq_unlink, queue.c_str()); }, ENOENT},
  };
  const syscall_filter::Program* open_ipc =
      syscall_filter::program(syscall_filter::IpcNamespace::Own, syscall_filter::Clone3::Allowed);
  ASSERT_NE(open_ipc, nullptr) << std::strerror(errno);
  const syscall_filter::Program& filter = fallback_filter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call, nullptr), c.kernel);
    EXPECT_EQ(outcome(c.call, open_ipc), c.kernel);
    EXPECT_EQ(outcome(c.call, &filter), EPERM);
  }
}

// Where Landlock does not cover truncation, an open with O_TRUNC is refused (EACCES) in every
// access mode that does not write, read-only and mode 3, by open and openat alike, whatever the
// register holds above the int the kernel reads and whatever other flags come with it; opens that
// write, or do not truncate, are left to the kernel. openat2, whose flags lie where the filter
// cannot look, answers ENOSYS, on which programs fall back to openat. The file named does not
// exist and nothing creates it, so the kernel's own answer is ENOENT.
TEST(SyscallFilter, OpensThatTruncateWithoutWritingAreRefused) {
  const std::string missing = "/nonexistent-zembra-" + std::to_string(::getpid()) + "/file";
  struct Case {
    std::uint64_t flags;
    int filtered;
  };
  const Case cases[] = {
      {O_RDONLY | O_TRUNC, EACCES},
      {O_ACCMODE | O_TRUNC, EACCES},
      {kHigh | O_RDONLY | O_TRUNC, EACCES},
      {kHigh | O_ACCMODE | O_TRUNC, EACCES},
      {O_ACCMODE | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, EACCES},
      {O_WRONLY | O_TRUNC, ENOENT},
      {O_RDWR | O_TRUNC, ENOENT},
      {kHigh | O_WRONLY | O_TRUNC, ENOENT},
      {O_RDONLY, ENOENT},
      {O_ACCMODE, ENOENT},
      {kHigh | O_ACCMODE, ENOENT},
  };
  const syscall_filter::Program* refusing = syscall_filter::program(
      syscall_filter::IpcNamespace::Shared, syscall_filter::Clone3::Allowed, syscall_filter::Truncation::Refused);
  ASSERT_NE(refusing, nullptr) << std::strerror(errno);
  const syscall_filter::Program& confined = fallback_filter();
  for (const Case& c : cases) {
    SCOPED_TRACE("flags 0x" + [&] {
      char text[32];
      std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(c.flags));
      return std::string(text);
    }());
    const auto by_open = [&] { return ::syscall(SYS_open, missing.c_str(), c.flags, 0); };
    const auto by_openat = [&] { return ::syscall(SYS_openat, AT_FDCWD, missing.c_str(), c.flags, 0); };
    for (const auto& call : {std::function<long()>(by_open), std::function<long()>(by_openat)}) {
      EXPECT_EQ(outcome(call, nullptr), ENOENT);
      EXPECT_EQ(outcome(call, &confined), ENOENT);
      EXPECT_EQ(outcome(call, refusing), c.filtered);
    }
  }
  const auto by_openat2 = [&] {
    std::uint64_t how[3] = {O_RDONLY, 0, 0};  // struct open_how: flags, mode, resolve
    return ::syscall(SYS_openat2, AT_FDCWD, missing.c_str(), how, sizeof how);
  };
  EXPECT_EQ(outcome(by_openat2, nullptr), ENOENT);
  EXPECT_EQ(outcome(by_openat2, refusing), ENOSYS);
}

// bpf: a pinned object of the host's (a map in a mounted bpf file system) is reached by its path
// with a check of its file's mode alone, which neither Landlock nor a read-only mount governs, and
// a map got so reads and changes another program's data. Refused in both confinements, with the
// answer a kernel that keeps bpf from unprivileged users gives. The path names nothing.
TEST(SyscallFilter, BpfIsRefusedInBothConfinements) {
  const std::string missing = "/nonexistent-zembra-" + std::to_string(::getpid()) + "/pinned";
  const auto object_get = [&] {
    std::uint64_t attr[2] = {reinterpret_cast<std::uintptr_t>(missing.c_str()), 0};  // pathname, bpf_fd + flags
    return ::syscall(SYS_bpf, 7 /* BPF_OBJ_GET */, attr, sizeof attr);
  };
  const int kernel = outcome(object_get, nullptr);
  EXPECT_TRUE(kernel == ENOENT || kernel == EPERM) << std::strerror(kernel);
  for (const auto ipc : {syscall_filter::IpcNamespace::Own, syscall_filter::IpcNamespace::Shared}) {
    const syscall_filter::Program* filter = syscall_filter::program(ipc, syscall_filter::Clone3::Allowed);
    ASSERT_NE(filter, nullptr) << std::strerror(errno);
    EXPECT_EQ(outcome(object_get, filter), EPERM);
  }
}

}  // namespace
