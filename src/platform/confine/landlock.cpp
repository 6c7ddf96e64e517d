#include "platform/confine/landlock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <set>
#include <vector>
#include <system_error>

#include "platform/process/end_watch.hpp"
#include "platform/process/process.hpp"

namespace landlock {

namespace {

// The kernel's interface, spelled out here so that an older header does not limit what a newer
// kernel is asked for.
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

constexpr std::uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr std::uint64_t WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t REMOVE_DIR = 1ULL << 4;
constexpr std::uint64_t REMOVE_FILE = 1ULL << 5;
constexpr std::uint64_t MAKE_CHAR = 1ULL << 6;
constexpr std::uint64_t MAKE_DIR = 1ULL << 7;
constexpr std::uint64_t MAKE_REG = 1ULL << 8;
constexpr std::uint64_t MAKE_SOCK = 1ULL << 9;
constexpr std::uint64_t MAKE_FIFO = 1ULL << 10;
constexpr std::uint64_t MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t MAKE_SYM = 1ULL << 12;
constexpr std::uint64_t REFER = 1ULL << 13;     // ABI 2: links and renames across folders
constexpr std::uint64_t TRUNCATE = 1ULL << 14;  // ABI 3
constexpr std::uint64_t IOCTL_DEV = 1ULL << 15; // ABI 5: ioctl on devices (a terminal's TIOCSTI)

// ABI 6: no connecting to abstract unix sockets, no signals, outside the confined processes.
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;

// Rights that only make sense on a file (the kernel refuses the others on one).
constexpr std::uint64_t FILE_RIGHTS = WRITE_FILE | TRUNCATE | IOCTL_DEV;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

// The part of the attribute structure the running kernel knows.
std::size_t ruleset_attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(std::uint64_t);
  return sizeof(std::uint64_t);
}

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

// Every write the given ABI can tell apart; reading and executing stay unhandled, so allowed.
std::uint64_t write_rights(int abi) {
  std::uint64_t rights = WRITE_FILE | REMOVE_DIR | REMOVE_FILE | MAKE_CHAR | MAKE_DIR | MAKE_REG | MAKE_SOCK |
                         MAKE_FIFO | MAKE_BLOCK | MAKE_SYM;
  if (abi >= 2) rights |= REFER;
  if (abi >= 3) rights |= TRUNCATE;
  if (abi >= 5) rights |= IOCTL_DEV;
  return rights;
}

std::atomic<bool> g_restrict_without_effect{false};

// The one call that puts the calling thread in a new domain (the test seam can make it a no-op).
long restrict_self(int ruleset_fd) {
  if (g_restrict_without_effect.load()) return 0;
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0);
}

// Restricts the calling thread to one more domain, which handles no access but scopes signals.
bool scope_signals_of_calling_thread() {
  if (abi_version() < 6) {
    errno = EOPNOTSUPP;
    return false;
  }
  RulesetAttr attr{0, 0, SCOPE_SIGNAL};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return false;
  const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && restrict_self(static_cast<int>(fd)) == 0;
  const int err = errno;
  ::close(static_cast<int>(fd));
  errno = err;
  return ok;
}

// Whether a signal from the calling thread can reach the process of `pidfd`: 0 when it can, else
// the errno the kernel gives (EPERM: out of the thread's scope; ESRCH: ended).
int signal_reach(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 ? 0 : errno;
}

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // an error counts as ended: nothing more can be learnt of it
}

// The processes, other than this program, that a signal from the calling thread reaches (with
// signal scoping: those of its domain and the domains nested in it), ended ones not yet reaped
// included, among `candidates`.
struct InScope {
  std::vector<pid_t> members;
  // Up to a cap of those not ended, each as a descriptor that becomes readable when it ends.
  // Opening the descriptor before asking makes the answer hold for that very process, whatever
  // became of its number meanwhile.
  std::vector<int> running;
};

// Where to look for the command's processes once they are killed. Where this program is a child
// subreaper, among its own children only: a killed process's children come to it (none of the
// command's processes is a subreaper that outlives the kill), so one still running is either a
// child of ours or has a parent still running, looked at again once that one has ended. What
// that costs follows the command, not the machine. Elsewhere, every process on the machine.
std::vector<pid_t> candidates() {
  if (proc::is_child_subreaper())
    if (auto children = proc::own_children()) return std::move(*children);
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0 && pid <= INT32_MAX) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

InScope look_in_scope(std::size_t most_running) {
  InScope found;
  const pid_t self = ::getpid();
  for (const pid_t pid : candidates()) {
    if (pid == self) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0) {
      found.members.push_back(pid);
      if (found.running.size() < most_running && !has_ended(fd)) {
        found.running.push_back(fd);
        continue;
      }
    }
    ::close(fd);
  }
  return found;
}

// Waits until every descriptor is readable (its process ended) or the deadline passes; closes
// them all. Returns how many had not ended.
std::size_t wait_for_ends(std::vector<int> fds, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
  for (int fd : fds) ::close(fd);
  return waiting.size();
}

}  // namespace

bool scopes_signals() { return abi_version() >= 6; }

bool confines_truncation() { return abi_version() >= 3; }

std::atomic<int> g_abi_limit{0};

int abi_version() {
  static const int version = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  const int limit = g_abi_limit.load();
  return limit > 0 ? std::min(version, limit) : version;
}

void limit_abi_for_tests(int abi) { g_abi_limit = abi; }

std::optional<WriteConfinement> WriteConfinement::create(const std::vector<std::filesystem::path>& writable) {
  const int abi = abi_version();
  if (abi < 1) return std::nullopt;
  const std::uint64_t rights = write_rights(abi);
  RulesetAttr attr{rights, 0, abi >= 6 ? (SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL) : 0};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, ruleset_attr_size(abi), 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a Landlock ruleset");
  WriteConfinement confinement(static_cast<int>(fd));
  for (const auto& path : writable) {
    const int parent = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (parent < 0) continue;  // nothing there to write to
    struct stat st {};
    PathBeneathAttr rule{};
    rule.parent_fd = parent;
    rule.allowed_access = ::fstat(parent, &st) == 0 && S_ISDIR(st.st_mode) ? rights : (rights & FILE_RIGHTS);
    const long rc = ::syscall(SYS_landlock_add_rule, confinement.fd_, RULE_PATH_BENEATH, &rule, 0);
    const int err = errno;
    ::close(parent);
    if (rc != 0)
      throw std::system_error(err, std::generic_category(), "Cannot add a Landlock rule for " + path.string());
  }
  return confinement;
}

WriteConfinement::WriteConfinement(WriteConfinement&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

WriteConfinement& WriteConfinement::operator=(WriteConfinement&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

WriteConfinement::~WriteConfinement() {
  if (fd_ >= 0) ::close(fd_);
}

bool WriteConfinement::restrict_calling_thread() const {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // Without it an unprivileged thread may not take on a Landlock domain.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return restrict_self(fd_) == 0;
}

void restrict_self_without_effect_for_tests(bool on) { g_restrict_without_effect = on; }

int ProcessDomain::start(const std::function<bool()>& confine, const std::function<int()>& spawn) {
  int started = -1;
  try {
    keeper_ = std::thread([&] {
      try {
        keep(confine, spawn, started);
      } catch (...) {
        // Out of threads or memory. `started` is only ours until the start is reported.
        std::lock_guard lock(mutex_);
        if (!start_reported_) {
          started = EAGAIN;
          start_reported_ = true;
          changed_.notify_all();
        }
      }
    });
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return start_reported_; });
  lock.unlock();
  // Out of the keeper's reach once it is in its domain: ended from here, and reaped once the
  // command is over (nothing waits for a loaded machine to schedule its end).
  if (sentinel_) sentinel_->kill();
  if (started != 0) keeper_.join();
  return started;
}

void ProcessDomain::keep(const std::function<bool()>& confine, const std::function<int()>& spawn, int& started) {
  auto report_start = [&](int err, bool unproven = false) {
    std::lock_guard lock(mutex_);
    started = err;
    scope_unproven_ = unproven;
    start_reported_ = true;
    changed_.notify_all();
  };
  auto errno_or = [](int fallback) { return errno != 0 ? errno : fallback; };
  // The program's signals go to its other threads, which are not restricted.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // A process of this user that lies outside the domain this thread is about to enter, and that a
  // signal from here reaches now: a watch with nothing to do, which need only be there (its start
  // is not waited for). The caller ends it once the start is reported.
  errno = 0;
  sentinel_ = end_watch::Watch::start({}, /*wait_until_in_place=*/false);
  if (!sentinel_ || signal_reach(sentinel_->pidfd()) != 0) return report_start(errno_or(EAGAIN), true);
  errno = 0;
  if (confine && !confine()) return report_start(errno_or(EPERM));
  if (!scope_signals_of_calling_thread()) return report_start(errno_or(EPERM), true);
  // The proof that the scope holds: the sentinel is now out of reach. Were it not, a kill(-1) from
  // here would reach every process of this user (or, as root, the machine): nothing is started.
  // (A process of another user proves nothing: it is out of reach in any case.)
  if (signal_reach(sentinel_->pidfd()) != EPERM) return report_start(EPERM, true);
  // Should this program end before the command does, SIGKILL included, a watch in this same domain
  // kills the command's processes: the kill below, sent by a process of its own. Its parting is
  // certain once its program runs, before it is scheduled even: it is in the domain from its
  // start, and the end of this program shows on the descriptor it was handed, however late it
  // looks. Its word that it is in place (out of this program's session, none of our descriptors
  // kept) is awaited only once the command is started: the command runs nothing before the
  // caller's word, given after the start is reported, and the start is reported only with that
  // word. Meanwhile a loaded machine schedules the watch and the command's start side by side.
  errno = 0;
  std::optional<end_watch::Watch> parting = end_watch::Watch::start_unconfirmed(
      {.kill_all_in_reach = true, .write_one_to = -1, .remove_when_empty = {}, .before_end_notes = true});
  if (!parting) return report_start(errno_or(EAGAIN));
  // The command one domain further in: it can neither signal nor trace this thread. The thread
  // that starts it shares its domain, though, and a signal to any thread of ours ends the whole
  // program: the start is reported only once that thread is gone, not merely joined.
  int err = 0;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    err = scope_signals_of_calling_thread() ? spawn() : errno_or(EPERM);
  }).join();
  for (int waited = 0; err == 0 && ::syscall(SYS_tgkill, ::getpid(), starter, 0) == 0; ++waited) {
    if (waited == 20000) err = EAGAIN;  // about two seconds: the command is never let go
    if (waited < 100)
      std::this_thread::yield();  // the thread is in its last steps
    else
      ::usleep(100);
  }
  if (err == 0 && !parting->confirm_in_place()) {
    // No watch after all: the command, which has run nothing yet, goes too.
    err = errno_or(ECHILD);
    ::kill(-1, SIGKILL);
  }
  report_start(err);
  if (err != 0) return;

  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return end_asked_; });
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  lock.unlock();
  // Every process of the command, whichever its session, group or number: one pass in the kernel.
  // Only this thread's scoped domain (entered above, or nothing would have started) keeps it from
  // every other process of this user.
  ::kill(-1, SIGKILL);
  parting->dismiss();  // killed with them; reaped here, so not counted among them
  // None can start another now, so what is left only shrinks: look until nothing runs. Each look
  // counts what was killed too (where this program reaps the orphans, they wait as zombies), and
  // each process once.
  Ending ending;
  std::set<pid_t> seen;
  for (;;) {
    InScope left = look_in_scope(256);
    seen.insert(left.members.begin(), left.members.end());
    if (left.running.empty()) break;
    ending.stuck = wait_for_ends(std::move(left.running), deadline);
    if (ending.stuck != 0) break;
  }
  ending.ended = seen.size();
  lock.lock();
  ending_ = ending;
}

ProcessDomain::Ending ProcessDomain::end_all(std::chrono::milliseconds limit) {
  if (!keeper_.joinable()) {
    sentinel_.reset();
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    end_asked_ = true;
    limit_ = limit;
    changed_.notify_all();
  }
  keeper_.join();
  sentinel_.reset();  // killed at the start
  return ending_;
}

ProcessDomain::~ProcessDomain() { end_all(); }

}  // namespace landlock
