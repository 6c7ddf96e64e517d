#include "platform/end_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace end_watch {

namespace {

#ifndef SYS_close_range
constexpr long SYS_close_range = 436;
#endif
#ifndef CLONE_PIDFD
constexpr int CLONE_PIDFD = 0x00001000;
#endif
#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// The watch's stack, with what it reads at the bottom of it.
constexpr std::size_t kMemory = 64 * 1024;

struct Shared {
  int watched = -1;   // a descriptor of this program's process, readable once every thread ended
  int write_fd = -1;
  bool kill_all = false;
  char folder[4096] = {};
};

// The watch itself. It runs on its own stack in this program's memory, with every signal blocked,
// and makes system calls only: no allocation, no lock, nothing of the library's state. Its thread
// pointer is the starting thread's, where the system-call wrapper writes errno on an error: the
// calls it makes while the program runs do not fail on any kernel with Landlock or cgroup.kill
// (5.13 and later), and the rest come after every thread of the program has ended.
__attribute__((no_sanitize("address", "undefined"), no_stack_protector)) int watch_main(void* arg) {
  const Shared* s = static_cast<const Shared*>(arg);
  int keep[2] = {s->watched, s->write_fd};
  if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  unsigned next = 0;
  for (int fd : keep) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > next) ::syscall(SYS_close_range, next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, next, ~0U, 0);
  // Until the program has ended; an error (none is expected) counts as its end.
  pollfd p{s->watched, POLLIN, 0};
  while (::syscall(SYS_ppoll, &p, 1, nullptr, nullptr, 0) == 0) {
  }
  if (s->kill_all) ::syscall(SYS_kill, -1, SIGKILL);
  if (s->write_fd >= 0) ::syscall(SYS_write, s->write_fd, "1", 1);
  if (s->folder[0] != '\0')
    for (int i = 0; i < 1000 && ::syscall(SYS_unlinkat, AT_FDCWD, s->folder, AT_REMOVEDIR) != 0; ++i) {
      const timespec pause{0, 10'000'000};
      ::syscall(SYS_nanosleep, &pause, nullptr);
    }
  ::syscall(SYS_exit, 0);
  return 0;
}

}  // namespace

std::optional<Watch> Watch::start(const Parting& parting) {
  const std::string& folder = parting.remove_when_empty.native();
  if (folder.size() >= sizeof(Shared::folder)) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return std::nullopt;
  void* memory = ::mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    const int err = errno;
    ::close(self);
    errno = err;
    return std::nullopt;
  }
  auto* shared = new (memory) Shared;
  shared->watched = self;
  shared->write_fd = parting.write_one_to;
  shared->kill_all = parting.kill_all_in_reach;
  std::memcpy(shared->folder, folder.c_str(), folder.size() + 1);
  // Every signal blocked from its first instruction: the program's handlers are no business of it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const pid_t pid = ::clone(watch_main, static_cast<char*>(memory) + kMemory, CLONE_VM | CLONE_PIDFD | SIGCHLD,
                            shared, &pidfd);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(self);  // the watch has a copy of its own
  if (pid < 0) {
    ::munmap(memory, kMemory);
    errno = err;
    return std::nullopt;
  }
  Watch watch;
  watch.pid_ = pid;
  watch.pidfd_ = pidfd;
  watch.memory_ = memory;
  return watch;
}

Watch::Watch(Watch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      memory_(std::exchange(other.memory_, nullptr)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    dismiss();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    memory_ = std::exchange(other.memory_, nullptr);
  }
  return *this;
}

Watch::~Watch() { dismiss(); }

void Watch::dismiss() {
  if (pidfd_ < 0) return;
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    // Out of this thread's reach: it runs on until the program ends, and its memory with it.
    ::close(pidfd_);
    pidfd_ = -1;
    memory_ = nullptr;
    return;
  }
  pollfd p{pidfd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  // Where the program reaps its orphans, the reaper may have been first.
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  ::close(pidfd_);
  pidfd_ = -1;
  ::munmap(memory_, kMemory);
  memory_ = nullptr;
}

}  // namespace end_watch
