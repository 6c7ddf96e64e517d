#include "platform/process/end_watch.hpp"

#include "platform/process/end_watch_program.hpp"
#include "platform/process/group_end.hpp"
#include "platform/process/proc_stat.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace end_watch {

namespace {

#ifndef SYS_pidfd_open
constexpr long SYS_pidfd_open = 434;
#endif
#ifndef CLONE_PIDFD
constexpr int CLONE_PIDFD = 0x00001000;
#endif
#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif
// Linux 6.3: a memory file that may be run, and the seal that keeps it so (older kernels know
// neither, and their memory files may always be run).
constexpr unsigned kMfdExec = 0x0010;
constexpr int kSealExec = 0x0020;

// The watch's own small program, as the build made it (nothing where it could not).
constexpr unsigned char kProgram[] = {
#include "end_watch_program.inc"
    0};

// Where the small program cannot be run from memory, the watch starts as this program's own file,
// whose start-up runs this before anything else of the program (the executable's pre-init
// functions come before every library's initialisation): a process started as a watch never
// reaches the program. The loader has mapped and linked every library by then, several megabytes
// the watch has no use for: once its orders are read, it lets go of every mapping but the few
// it runs on (this program's code, the read-only data holding its texts, its stack, its thread's
// block), and from then on calls no library.
// A sanitizer's runtime sets itself up before this runs and may keep work of its own going: under
// one, the watch keeps what the loader mapped.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define END_WATCH_KEEPS_MAPPINGS 1
#endif
#endif
#if defined(END_WATCH_RAW_SYSCALL) && !defined(END_WATCH_KEEPS_MAPPINGS)
#define END_WATCH_SHEDS_MAPPINGS 1
#endif

#ifdef END_WATCH_SHEDS_MAPPINGS
END_WATCH_CODE long own_file_syscall(long n, long a, long b, long c, long d, long e) {
  return program::raw_syscall(n, a, b, c, d, e);
}

constexpr char kMaps[] = "/proc/self/maps";

END_WATCH_CODE unsigned long thread_pointer() {
  unsigned long tp;
#if defined(__x86_64__)
  __asm__("mov %%fs:0, %0" : "=r"(tp));
#else
  __asm__("mrs %0, tpidr_el0" : "=r"(tp));
#endif
  return tp;
}

// Unmaps every mapping of /proc/self/maps that holds none of `keep`'s addresses; of those that
// hold one of the first `refaulted` (the program's file, unchanged), lets go of the pages, which
// come back from the file as they are needed. Each pass reads what fits in its buffer; passes go
// on until one unmaps nothing.
// Why the map, and not a shorter way: what is to go is everything the loader, the libraries and
// their start-up made, file-backed or anonymous (heaps, arenas, library data, thread blocks), at
// places only the kernel knows. The program's headers (dl_iterate_phdr) name its files' segments
// but none of the anonymous mappings, nor where the stack ends; a blind unmap of every gap between
// the kept addresses would need the very extents it lacks (a kept function's code runs on past its
// page; the stack's pages lie beyond the kept frame). The kernel's map is the one complete list,
// and reading it takes system calls only, which is all the watch may make once the shedding has
// begun. It is read again after each pass because unmapping moves what a partial read saw.
END_WATCH_CODE void keep_only(const unsigned long* keep, int keep_count, int refaulted) {
  char buf[16384];
  for (int pass = 0; pass < 64; ++pass) {
    const long fd = own_file_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(kMaps),
                                     O_RDONLY | O_CLOEXEC, 0, 0);
    if (fd < 0) return;
    long got = 0;
    for (long n; got < static_cast<long>(sizeof buf) &&
                 (n = own_file_syscall(SYS_read, fd, reinterpret_cast<long>(buf + got), sizeof buf - got, 0, 0)) > 0;)
      got += n;
    own_file_syscall(SYS_close, fd, 0, 0, 0, 0);
    bool unmapped = false;
    // Whole lines only: "start-end perms offset device inode path".
    for (long i = 0; i < got;) {
      long eol = i;
      while (eol < got && buf[eol] != '\n') ++eol;
      if (eol == got) break;
      unsigned long range[2] = {0, 0};
      long j = i;
      for (int k = 0; k < 2; ++k, ++j)
        for (; j < eol; ++j) {
          const char c = buf[j];
          const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (digit < 0) break;
          range[k] = range[k] * 16 + static_cast<unsigned long>(digit);
        }
      int held_for = range[1] <= range[0] ? 0 : -1;
      for (int k = 0; k < keep_count && held_for < 0; ++k)
        if (keep[k] >= range[0] && keep[k] < range[1]) held_for = k;
      const long start = static_cast<long>(range[0]), length = static_cast<long>(range[1] - range[0]);
      if (held_for < 0 && own_file_syscall(SYS_munmap, start, length, 0, 0, 0) == 0) unmapped = true;
      if (held_for >= 0 && held_for < refaulted && length > 0)
        own_file_syscall(SYS_madvise, start, length, MADV_DONTNEED, 0, 0);
      i = eol + 1;
    }
    if (!unmapped) return;
  }
}
#else
END_WATCH_CODE long own_file_syscall(long n, long a, long b, long c, long d, long e) {
  const long r = ::syscall(n, a, b, c, d, e);
  return r == -1 ? -errno : r;
}
#endif

END_WATCH_CODE void recognise_watch(int argc, char** argv, char**) {
  program::Orders orders;
  if (!program::read_orders(argc, argv, orders)) return;
#ifdef END_WATCH_SHEDS_MAPPINGS
  // The program's code and read-only data first (its pages may go, and come back as needed), then
  // what must stay as it is.
  const unsigned long keep[] = {
      reinterpret_cast<unsigned long>(&recognise_watch),
      reinterpret_cast<unsigned long>(&program::run<decltype(&own_file_syscall)>),
      reinterpret_cast<unsigned long>(&own_file_syscall),
      reinterpret_cast<unsigned long>(program::kName),
      reinterpret_cast<unsigned long>(program::kRoot),
      reinterpret_cast<unsigned long>(program::kOne),
      reinterpret_cast<unsigned long>(kMaps),
      reinterpret_cast<unsigned long>(&orders),
      reinterpret_cast<unsigned long>(argv),
      // The thread's own block, where the kernel writes the restartable-sequence record the
      // C library registered: were it gone, the kernel would end the watch.
      thread_pointer(),
  };
  keep_only(keep, sizeof keep / sizeof keep[0], 7);
#endif
  program::run(orders, own_file_syscall);
}

__attribute__((section(".preinit_array"), used)) void (*const g_recognise_watch)(int, char**, char**) = recognise_watch;

std::atomic<bool> g_own_file_only{false};

// The small program in a sealed memory file, made once: nothing can change it, whatever happens
// on disk. -1 where there is none or the kernel will not make it.
int program_file() {
  static const int fd = [] {
    if (sizeof kProgram <= 1) return -1;
    int made = static_cast<int>(
        ::syscall(SYS_memfd_create, program::kName, MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec));
    if (made < 0 && errno == EINVAL)  // a kernel before 6.3: memory files are executable
      made = static_cast<int>(::syscall(SYS_memfd_create, program::kName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (made < 0) return -1;
    std::size_t written = 0;
    while (written < sizeof kProgram - 1) {
      const ssize_t n = ::write(made, kProgram + written, sizeof kProgram - 1 - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    constexpr int sealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (written != sizeof kProgram - 1 ||
        (::fcntl(made, F_ADD_SEALS, sealed | kSealExec) != 0 && ::fcntl(made, F_ADD_SEALS, sealed) != 0)) {
      ::close(made);
      return -1;
    }
    return made;
  }();
  return g_own_file_only.load() ? -1 : fd;
}

// Starting one.

// What the starting child (which shares this program's memory until its exec) is given.
struct Launch {
  int program = -1;  // the small program's memory file
  char* const* argv = nullptr;
  int keep[7] = {-1, -1, -1, -1, -1, -1, -1};  // descriptors the watch keeps across its exec
  int exec_error = 0;
};

constexpr std::size_t kLaunchStack = 64 * 1024;

// The starting child: on a stack of its own in this program's memory, with every signal blocked
// and the starting thread stopped until the exec (CLONE_VFORK), it keeps its copies of the watch's
// descriptors open across the exec and becomes the watch: the small program, else this program's
// file. Either way with no environment: nothing of this program's (its secrets included) reaches
// a process that outlives it, and neither program reads one. Only system calls: its thread pointer is
// the starter's, whose errno it writes, and the starter reads it only once the child is gone.
END_WATCH_CODE int launch(void* arg) {
  auto* l = static_cast<Launch*>(arg);
  for (int fd : l->keep)
    if (fd >= 0) ::syscall(SYS_fcntl, fd, F_SETFD, 0);
  char* const no_environment[] = {nullptr};
  if (l->program >= 0) ::syscall(SYS_execveat, l->program, "", l->argv, no_environment, AT_EMPTY_PATH);
  ::syscall(SYS_execve, "/proc/self/exe", l->argv, no_environment);
  l->exec_error = errno != 0 ? errno : ENOEXEC;
  ::syscall(SYS_exit, 127);
  return 0;
}

void reap(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  // Where the program reaps its orphans, the reaper may have been first.
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
}

// Waits up to `limit` for the watch's word that it is in place.
bool said_ready(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c = 0;
    ssize_t got;
    while ((got = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;  // 0: it ended without a word
  }
}

}  // namespace

std::optional<Watch> Watch::start(const Parting& parting, bool wait_until_in_place) {
  return begin(parting, wait_until_in_place ? Word::Awaited : Word::None);
}

std::optional<Watch> Watch::start_unconfirmed(const Parting& parting) { return begin(parting, Word::Later); }

bool Watch::confirm_in_place(std::chrono::milliseconds limit) {
  if (ready_fd_ < 0) return pidfd_ >= 0;
  const bool said = said_ready(ready_fd_, limit);
  ::close(ready_fd_);
  ready_fd_ = -1;
  if (said) return true;
  dismiss();
  errno = ECHILD;
  return false;
}

std::optional<Watch> Watch::begin(const Parting& parting, Word word) {
  const bool wait_until_in_place = word != Word::None;
  if (parting.remove_when_empty.size() > static_cast<std::size_t>(program::kMostFolders)) {
    errno = E2BIG;
    return std::nullopt;
  }
  std::vector<std::string> args = {program::kName, "", "", parting.kill_all_in_reach ? "1" : "0",
                                   std::to_string(parting.write_one_to < 0 ? -1 : parting.write_one_to)};
  const bool stamped = parting.write_one_to >= 0 && parting.stamp_from >= 0;
  const bool listed = stamped && parting.paths_in >= 0 && parting.paths_below >= 0;
  if (stamped) args.back() += "+" + std::to_string(parting.stamp_from);
  if (listed) args.back() += "+" + std::to_string(parting.paths_in) + "+" + std::to_string(parting.paths_below);
  if (parting.kill_groups_in >= 0) args.push_back("@" + std::to_string(parting.kill_groups_in));
  for (const auto& folder : parting.remove_when_empty) {
    if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) {
      errno = EINVAL;
      return std::nullopt;
    }
    args.push_back(folder.native());
  }
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return std::nullopt;
  int ready[2] = {-1, -1};
  if (wait_until_in_place && ::pipe2(ready, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(self);
    errno = err;
    return std::nullopt;
  }
  args[1] = std::to_string(self);
  args[2] = std::to_string(ready[1]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Launch l;
  l.program = program_file();
  l.argv = argv.data();
  l.keep[0] = self;
  l.keep[1] = ready[1];
  l.keep[2] = parting.write_one_to;
  l.keep[3] = parting.kill_groups_in;
  l.keep[4] = stamped ? parting.stamp_from : -1;
  l.keep[5] = listed ? parting.paths_in : -1;
  l.keep[6] = listed ? parting.paths_below : -1;

  int err = 0;
  int pidfd = -1;
  pid_t pid = -1;
  void* stack = ::mmap(nullptr, kLaunchStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    err = errno;
  } else {
    // Every signal blocked from the child's first instruction, and kept so across its exec: the
    // program's handlers are no business of it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::clone(launch, static_cast<char*>(stack) + kLaunchStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                  &l, &pidfd);
    err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kLaunchStack);  // the child has left it: it has made its exec, or ended
  }
  ::close(self);  // the watch has a copy of its own
  if (ready[1] >= 0) ::close(ready[1]);
  if (pid < 0 || l.exec_error != 0) {
    if (pid >= 0) {
      reap(pidfd);
      ::close(pidfd);
      err = l.exec_error;
    }
    if (ready[0] >= 0) ::close(ready[0]);
    errno = err;
    return std::nullopt;
  }
  Watch watch;
  watch.pid_ = pid;
  watch.pidfd_ = pidfd;
  if (parting.before_end_notes) {
    // Its parting is certain from here on, so it is named before anything it watches over runs.
    proc_stat::Fields own{};
    if (proc_stat::read(pid, own) == 1) watch.end_slot_ = group_end::enrol_watch(pid, own.start);
  }
  if (word == Word::Later) {
    watch.ready_fd_ = ready[0];
    return watch;
  }
  const bool ready_said = ready[0] < 0 || said_ready(ready[0], std::chrono::seconds(10));
  if (ready[0] >= 0) ::close(ready[0]);
  if (!ready_said) {
    watch.dismiss();
    errno = ECHILD;
    return std::nullopt;
  }
  return watch;
}

Watch::Watch(Watch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      ready_fd_(std::exchange(other.ready_fd_, -1)),
      end_slot_(std::exchange(other.end_slot_, -1)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    dismiss();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ready_fd_ = std::exchange(other.ready_fd_, -1);
    end_slot_ = std::exchange(other.end_slot_, -1);
  }
  return *this;
}

Watch::~Watch() { dismiss(); }

void start_as_own_file_for_tests(bool on) { g_own_file_only = on; }

void Watch::kill() {
  // Dismissed: what it watched over was ended already, and no end note waits for it.
  group_end::release(std::exchange(end_slot_, -1));
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

void Watch::dismiss() {
  group_end::release(std::exchange(end_slot_, -1));
  if (ready_fd_ >= 0) {
    ::close(ready_fd_);
    ready_fd_ = -1;
  }
  if (pidfd_ < 0) return;
  // Out of this thread's reach (a watch started in a Landlock domain, dismissed from a thread in
  // another), it runs on until the program ends, and does its parting then.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) reap(pidfd_);
  ::close(pidfd_);
  pidfd_ = -1;
}

}  // namespace end_watch
