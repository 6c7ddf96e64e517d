#include "platform/process/process_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/process/end_watch_program.hpp"
#include "platform/process/group_end.hpp"
#include "platform/process/proc_stat.hpp"

namespace proc::launch {

#ifdef END_WATCH_RAW_SYSCALL

bool available() { return true; }

namespace {


// What the launcher's child is told: the plan as plain data, the slot of the table of groups that
// end with the program it fills, and what it reports back.
struct GroupLaunch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The plan, copied where nothing but plain loads reach it.
  const Dup* dups = nullptr;
  std::size_t dup_count = 0;
  const char* chdir_to = nullptr;
  int close_from = 3;
  bool new_session = false;
  bool new_group = false;
  unsigned long long defaults = 0;  // bit n-1: signal n starts at its default
  bool die_with_starter = false;
  Options::Prelude prelude;
  pid_t parent = -1;
  group_end::Reserved slot;
  int record_fd = -1;
  char* record = nullptr;  // the parent's copy, which the child fills in
  std::size_t record_size = 0;
  std::size_t pid_at = 0, start_at = 0;
  int error = 0;  // why the child did not get to its exec
  StartPoint kill_starter_at = StartPoint::None;
  StartPoint cue_at = StartPoint::None;  // the test seam's cue: where, on which descriptor, and a
  int cue_fd = -1;                       // pidfd of this program, whose end it waits for
  int starter_fd = -1;
  bool give_back_limit = false;  // the descriptor limit the program was started with, set back
  struct rlimit started_limit {};
};

std::atomic<StartPoint> g_kill_starter_at{StartPoint::None};
std::atomic<StartPoint> g_cue_at{StartPoint::None};
std::atomic<int> g_cue_fd{-1};

// The limit of open descriptors the program was started with, where it raised its own.
std::atomic<bool> g_limit_raised{false};
struct rlimit g_started_limit {};

constexpr std::size_t kLaunchStack = 64 * 1024;

END_WATCH_CODE long child_sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return end_watch::program::raw_syscall(n, a, b, c, d, e);
}

// The kernel's own form of a signal action (the same on x86-64 and arm64).
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long long mask;
};

END_WATCH_CODE void put_number(char* at, unsigned long long value) {
  char* p = at + OwnRecord::kFieldWidth;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && p > at);
}

// The test seam's kill of the starter, which the child outlives.
END_WATCH_CODE void kill_starter_if(const GroupLaunch* l, StartPoint point) {
  if (l->kill_starter_at != point) return;
  child_sys(SYS_kill, l->parent, SIGKILL);
  while (child_sys(SYS_getppid) == l->parent) child_sys(SYS_sched_yield);
}

// The test seam's cue to the test, which then kills the starter; the child waits for that end.
END_WATCH_CODE void cue_if(const GroupLaunch* l, StartPoint point) {
  if (l->cue_at != point || l->starter_fd < 0) return;
  const char byte = 's';
  child_sys(SYS_write, l->cue_fd, reinterpret_cast<long>(&byte), 1);
  struct pollfd ended;
  ended.fd = l->starter_fd;
  ended.events = POLLIN;
  ended.revents = 0;
  for (;;) {
    const long r = child_sys(SYS_ppoll, reinterpret_cast<long>(&ended), 1, 0, 0, 8);
    if ((r > 0 && (ended.revents & POLLIN) != 0) || (r < 0 && r != -EINTR)) break;
  }
}

[[noreturn]] END_WATCH_CODE void launch_failed(GroupLaunch* l, long result) {
  l->error = result < 0 ? static_cast<int>(-result) : ECHILD;
  child_sys(SYS_exit, 127);
  __builtin_unreachable();
}

// The child's parent, as the process that started it knows it: the kernel's own number where the
// child shares its PID namespace, else (a child made PID 1 of a namespace of its own, whose
// parent lies outside it) the parent field of its stat line in the /proc of the starter's
// namespace, still mounted as the child first finds it. 0 where that cannot be read.
END_WATCH_CODE long starters_pid_seen(long ppid) {
  if (ppid != 0) return ppid;
  proc_stat::Fields own;
  own.parent = 0;
  return proc_stat::read_file(child_sys, AT_FDCWD, "/proc/self/stat", own) == 1 ? own.parent : 0;
}

// The child's first act where it must not outlive the thread that starts it: SIGKILL once that
// thread ends (which ends this program's part of the start too), then a look that the starter still
// runs, which the signal covers from then on: a starter that ended before it was set (the signal
// then never comes) is found gone, and the child ends without running anything. The starter waits
// in the clone until the child makes its exec or ends, so only its end can come between.
END_WATCH_CODE void die_with_starter(GroupLaunch* l) {
  if (!l->die_with_starter) return;
  long r = child_sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (r < 0) launch_failed(l, r);
  if (starters_pid_seen(child_sys(SYS_getppid)) != l->parent) launch_failed(l, -ESRCH);
}

// The child, on a stack of its own in this program's memory, every signal blocked and the starting
// thread stopped until the exec (CLONE_VFORK): it leads its group, enrols that group in the table
// of groups that end with the program, writes its record, and only then, if the program has not
// ended meanwhile (then nothing would end the child with it), does what posix_spawn would and
// runs the program. System calls only, made directly: its thread pointer is the starter's, whose
// errno nothing here writes, and nothing here allocates or is instrumented.
END_WATCH_CODE int launch_group_child(void* arg) {
  auto* l = static_cast<GroupLaunch*>(arg);
  cue_if(l, StartPoint::AtClone);
  die_with_starter(l);
  if (l->cue_at == StartPoint::AtClone) {  // the seam's word that the child went on from there
    const char byte = 'g';
    child_sys(SYS_write, l->cue_fd, reinterpret_cast<long>(&byte), 1);
  }
  const GroupLaunch& plan = *l;
  long r = 0;
  if (plan.prelude.run != nullptr && (r = plan.prelude.run(plan.prelude.data, child_sys)) < 0) launch_failed(l, r);
  cue_if(l, StartPoint::AfterPrelude);
  if (plan.new_session)
    r = child_sys(SYS_setsid);
  else if (plan.new_group)
    r = child_sys(SYS_setpgid, 0, 0);
  if (r < 0) launch_failed(l, r);
  kill_starter_if(l, StartPoint::BeforeEnrolment);
  const long self = child_sys(SYS_getpid);
  proc_stat::Fields own;
  own.start = 0;
  const unsigned long long ticks = proc_stat::read(child_sys, self, own) == 1 ? own.start : 0;
  if (l->slot.group != nullptr) {
    // The start time first, the group last, as group_end::enrol writes them.
    __atomic_store_n(l->slot.start_ticks, ticks, __ATOMIC_RELEASE);
    __atomic_store_n(l->slot.group, static_cast<long long>(self), __ATOMIC_RELEASE);
  }
  if (l->record != nullptr) {
    put_number(l->record + l->pid_at, static_cast<unsigned long long>(self));
    put_number(l->record + l->start_at, ticks);
    std::size_t written = 0;
    // A record that cannot be written costs what it would have saved, not the start.
    while (written < l->record_size) {
      r = child_sys(SYS_pwrite64, l->record_fd, reinterpret_cast<long>(l->record + written),
                    static_cast<long>(l->record_size - written), static_cast<long>(written));
      if (r == -EINTR) continue;
      if (r <= 0) break;
      written += static_cast<std::size_t>(r);
    }
    if (written == l->record_size) child_sys(SYS_ftruncate, l->record_fd, static_cast<long>(l->record_size));
  }
  kill_starter_if(l, StartPoint::AfterRecord);
  // Whatever ends the program from here on, the watch finds the group in the table.
  if (l->slot.group != nullptr && child_sys(SYS_getppid) != l->parent) child_sys(SYS_exit, 127);
  for (std::size_t i = 0; i < plan.dup_count; ++i) {
    const auto& d = plan.dups[i];
    r = d.from == d.to ? child_sys(SYS_fcntl, d.from, F_SETFD, 0) : child_sys(SYS_dup3, d.from, d.to, 0);
    if (r < 0) launch_failed(l, r);
  }
  if (plan.chdir_to != nullptr && (r = child_sys(SYS_chdir, reinterpret_cast<long>(plan.chdir_to))) < 0)
    launch_failed(l, r);
  if (child_sys(SYS_close_range, plan.close_from, ~0U, 0) < 0)
    for (int fd = plan.close_from; fd < 4096; ++fd) child_sys(SYS_close, fd);
  // The program's handlers are not to run in a child that shares its memory, and what the program
  // ignores the child starts with at its default.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction now{};
    if (child_sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&now), 8) < 0) continue;
    const bool to_default = (plan.defaults >> (sig - 1)) & 1U;
    if (!to_default && (now.handler == reinterpret_cast<unsigned long>(SIG_IGN) ||
                        now.handler == reinterpret_cast<unsigned long>(SIG_DFL)))
      continue;
    KernelSigaction dfl{};
    dfl.handler = reinterpret_cast<unsigned long>(SIG_DFL);
    child_sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  }
  // The program's raised limit of open descriptors is its own: a program that sizes its tables by it
  // (select() holds no descriptor above 1023) gets the limit the program was started with.
  if (plan.give_back_limit) child_sys(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&plan.started_limit), 0);
  kill_starter_if(l, StartPoint::BeforeExec);
  const unsigned long long none = 0;
  child_sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  r = child_sys(SYS_execve, reinterpret_cast<long>(l->program), reinterpret_cast<long>(l->argv),
                reinterpret_cast<long>(l->envp));
  launch_failed(l, r);
}

// Starts the child; with `enrol`, one that leads a group which ends with the program: the child is
// in the table of such groups, and its record written, before it runs anything. Returns 0 or an
// errno value.
int launch(const char* program, const Plan& plan, char* const* argv, char* const* envp,
           const std::optional<OwnRecord>& record, bool enrol, pid_t& pid, int& end_slot) {
  GroupLaunch l;
  l.program = program;
  l.argv = argv;
  l.envp = envp;
  l.dups = plan.dups;
  l.dup_count = plan.dup_count;
  l.chdir_to = plan.chdir_to;
  l.close_from = plan.close_from;
  l.new_session = plan.new_session;
  l.new_group = plan.new_group;
  l.defaults = plan.defaults;
  l.die_with_starter = plan.die_with_starter;
  l.prelude = plan.prelude;
  l.parent = ::getpid();
  if (g_limit_raised.load(std::memory_order_acquire)) {
    l.give_back_limit = true;
    l.started_limit = g_started_limit;
  }
  if (enrol && record) l.kill_starter_at = g_kill_starter_at.exchange(StartPoint::None);
  if (enrol) l.slot = group_end::reserve();
  if (plan.die_with_starter && g_cue_at.load() != StartPoint::None) {
    l.cue_at = g_cue_at.exchange(StartPoint::None);
    l.cue_fd = g_cue_fd.load();
    l.starter_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  }
  std::string text;
  if (enrol && record && record->fd >= 0 && record->pid_at + OwnRecord::kFieldWidth <= record->text.size() &&
      record->start_at + OwnRecord::kFieldWidth <= record->text.size()) {
    text = record->text;
    l.record_fd = record->fd;
    l.record = text.data();
    l.record_size = text.size();
    l.pid_at = record->pid_at;
    l.start_at = record->start_at;
  }
  void* stack = ::mmap(nullptr, kLaunchStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int err = errno;
    if (enrol) group_end::release(l.slot.slot);
    return err;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::clone(launch_group_child, static_cast<char*>(stack) + kLaunchStack,
                static_cast<int>(CLONE_VM | CLONE_VFORK | SIGCHLD | plan.prelude.clone_flags), &l);
  int err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kLaunchStack);  // the child has left it: it has made its exec, or ended
  if (l.starter_fd >= 0) ::close(l.starter_fd);
  if (pid >= 0 && l.error != 0) {
    err = l.error;
    int r;
    do {
      r = ::waitpid(pid, nullptr, 0);
    } while (r < 0 && errno == EINTR);
    pid = -1;
  }
  if (err != 0) {
    if (enrol) group_end::release(l.slot.slot);
    return err;
  }
  end_slot = enrol ? l.slot.slot : -1;
  return 0;
}

}  // namespace

int launch_group(const char* program, const Plan& plan, char* const* argv, char* const* envp,
                 const std::optional<OwnRecord>& record, pid_t& pid, int& end_slot) {
  return launch(program, plan, argv, envp, record, true, pid, end_slot);
}

int launch_plain(const char* program, const Plan& plan, char* const* argv, char* const* envp, pid_t& pid) {
  int no_slot = -1;
  return launch(program, plan, argv, envp, std::nullopt, false, pid, no_slot);
}

void kill_starter_at(StartPoint point) { g_kill_starter_at = point; }

void cue_start_at(StartPoint point, int fd) {
  g_cue_fd = fd;
  g_cue_at = point;
}

bool limit_raised() { return g_limit_raised.load(std::memory_order_acquire); }

#else

bool available() { return false; }
int launch_group(const char*, const Plan&, char* const*, char* const*, const std::optional<OwnRecord>&, pid_t&,
                 int&) {
  return ENOSYS;
}
int launch_plain(const char*, const Plan&, char* const*, char* const*, pid_t&) { return ENOSYS; }
void kill_starter_at(StartPoint) {}
void cue_start_at(StartPoint, int) {}
bool limit_raised() { return false; }

#endif

void raise_descriptor_limit() {
#ifdef END_WATCH_RAW_SYSCALL
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  g_started_limit = limit;
  g_limit_raised.store(true, std::memory_order_release);
#endif
}

}  // namespace proc::launch
