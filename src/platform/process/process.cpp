#include "platform/process/process.hpp"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <limits>
#include <set>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/process/end_watch_program.hpp"
#include "platform/process/group_end.hpp"
#include "platform/process/proc_stat.hpp"
#include "platform/process/process_launch.hpp"

extern char** environ;

namespace proc {

using namespace std::chrono_literals;

namespace {

constexpr auto kPollInterval = 20ms;

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// A child whose exit status waitpid cannot give (ECHILD: something else reaped it) is taken as
// having returned -1, and the log says so. Platform code knows nothing of the program's logger: it
// writes through spdlog's default logger, under this module's name, once the program has made that
// its own (spdlog's initial one, unnamed, would print on the terminal).
void log_lost_status(pid_t pid, int err) {
  const auto current = spdlog::default_logger();
  if (!current || current->name().empty()) return;
  current->clone("process")->warn("waitpid({}) failed: {}; the child's exit status is taken as -1.", pid,
                                  std::strerror(err));
}

// A child that exits while we write to its stdin must give EPIPE, not kill us. A program that did
// not ignore the stray signals first thing (a test program, a tool) does so here as well.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    ignore_stray_signals();
  });
}

}  // namespace

void raise_descriptor_limit() { launch::raise_descriptor_limit(); }

void ignore_stray_signals() {
  ::signal(SIGIO, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// Closes a descriptor unless it was handed to a stream_descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::map<std::string, std::string> parent_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// PATH search as execvp does it, but over the child's environment.
std::string find_program(const std::string& name, const std::map<std::string, std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  int last_err = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_err = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw SpawnError(std::string(std::strerror(last_err)) + ": '" + name + "'", errno_code(last_err));
}

// The children that Process objects own, until reaped; anything else that is our child was adopted.
// Held while a child is spawned and entered, so a sweep never takes a new child for an orphan.
std::mutex g_owned_mutex;
std::set<pid_t> g_owned;
// Their state, for the reaper of ended children (filled once the Process exists).
std::map<pid_t, std::weak_ptr<Process::Impl>> g_owners;

void forget_owned(pid_t pid) {
  std::lock_guard lock(g_owned_mutex);
  g_owned.erase(pid);
  g_owners.erase(pid);
}

void reap_ended_children();

// The stat line of process `pid`; none when the process is gone or the line cannot be read.
std::optional<proc_stat::Fields> read_proc_stat(pid_t pid) {
  proc_stat::Fields fields;
  if (proc_stat::read(pid, fields) != 1) return std::nullopt;
  return fields;
}

bool is_pid_name(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// True when some member of process group `pgid` is still running. Zombies do
// not count: orphaned members are reaped by init, on its own schedule.
bool group_has_live_member(pid_t pgid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  if (ec) return true;  // cannot tell: assume alive
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    const std::string name = it->path().filename().string();
    if (!is_pid_name(name)) continue;
    const auto st = read_proc_stat(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    if (st && st->group == pgid && st->state != 'Z' && st->state != 'X') return true;
  }
  return false;
}

}  // namespace

void become_child_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Adopted children end on their own schedule: each is reaped as it ends, on the loop, so no
    // zombie waits for the next command. Never destroyed, like the loop itself.
    auto* signals = new asio::signal_set(rt::io(), SIGCHLD);
    struct Watch {
      asio::signal_set* signals;
      void operator()(const std::error_code& ec, int) const {
        if (ec == asio::error::operation_aborted) return;
        reap_ended_children();
        signals->async_wait(*this);
      }
    };
    signals->async_wait(Watch{signals});
    // Children that ended before the watch began.
    asio::post(rt::io(), [] { reap_ended_children(); });
  });
}

unsigned long long start_ticks(pid_t pid) {
  auto s = read_proc_stat(pid);
  return s ? s->start : 0;
}

namespace {

// Reads a small file of /proc whole, up to `cap` bytes; false when it cannot be opened.
bool read_proc_file(const char* path, std::string& text, std::size_t cap) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (ssize_t n; text.size() < cap && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return true;
}

// Every process on the machine, where the kernel keeps no lists of children.
std::vector<pid_t> every_process() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_pid_name(name) && name.size() < 10) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

}  // namespace

std::optional<std::vector<pid_t>> own_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  bool any_list = false;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (!is_pid_name(tid)) continue;
    std::string text;
    // A thread that ended meanwhile has no list; its children went to another thread.
    if (!read_proc_file(("/proc/self/task/" + tid + "/children").c_str(), text, std::size_t{1} << 22)) continue;
    any_list = true;
    const char* p = text.c_str();
    for (char* end = nullptr;; p = end) {
      const long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) children.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(tasks);
  // Where the kernel keeps the lists, the calling thread's own is always there.
  if (!any_list) return std::nullopt;
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

bool is_child_subreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

std::size_t end_adopted_orphans(unsigned long long since) {
  const long self = static_cast<long>(::getpid());
  std::size_t killed = 0;
  // Each round kills the adopted children; their children come to us as they die, for the next
  // round. A bounded number of rounds keeps a fork bomb from holding us here.
  for (int round = 0; round < 1000; ++round) {
    std::vector<pid_t> doomed, zombies;
    {
      std::lock_guard lock(g_owned_mutex);
      // Only our own children can be adopted orphans: their lists, not the whole machine's.
      std::optional<std::vector<pid_t>> candidates = own_children();
      if (!candidates) candidates = every_process();
      for (const pid_t pid : *candidates) {
        // The watch that ends enrolled groups is a child of ours that lives as long as we do.
        if (g_owned.count(pid) || pid == group_end::watch_pid()) continue;
        auto st = read_proc_stat(pid);
        if (!st || st->parent != self) continue;
        if (st->state == 'Z' || st->state == 'X') {
          zombies.push_back(pid);
        } else if (st->start >= since) {
          ::kill(pid, SIGKILL);
          doomed.push_back(pid);
        }
      }
    }
    for (pid_t pid : zombies) ::waitpid(pid, nullptr, WNOHANG);
    if (doomed.empty()) break;
    for (pid_t pid : doomed) {
      pid_t r;
      do {
        r = ::waitpid(pid, nullptr, 0);
      } while (r < 0 && errno == EINTR);
    }
    killed += doomed.size();
  }
  return killed;
}

void reap_adopted_zombies() { end_adopted_orphans(std::numeric_limits<unsigned long long>::max()); }

struct Process::Impl : std::enable_shared_from_this<Process::Impl> {
  Impl() : exit_timer(rt::io()) {}
  // Once reaped, and what was left of its group killed (~Process), the group no longer needs to
  // end with the program.
  ~Impl() { group_end::release(end_slot); }

  pid_t pid = -1;
  int end_slot = -1;  // the group's slot among those that end with the program
  bool group = true;
  bool end_group_with_leader = false;
  bool detached = false;
  rt::Duration kill_grace = 3s;
  std::optional<int> rc;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  std::optional<asio::posix::stream_descriptor> pidfd;  // absent: poll instead
  asio::steady_timer exit_timer;                         // the polling fallback
  bool watching = false;
  std::vector<rt::detail::WaiterPtr> exit_waiters;

  // Collects the exit status if the child has ended. Never blocks.
  bool try_reap() {
    if (rc) return true;
    if (!end_group_of_exited_leader(false)) return false;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      rc = decode_status(status);
    } else if (r < 0) {
      log_lost_status(pid, errno);  // ECHILD: someone else reaped it; nothing more to learn
      rc = -1;
    }
    if (rc) {
      forget_owned(pid);
      for (auto& w : exit_waiters) w->fire();
      exit_waiters.clear();
    }
    return rc.has_value();
  }

  void reap_blocking() {
    if (rc) return;
    end_group_of_exited_leader(true);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      rc = decode_status(status);
    } else {
      log_lost_status(pid, errno);
      rc = -1;
    }
    forget_owned(pid);
    for (auto& w : exit_waiters) w->fire();
    exit_waiters.clear();
  }

  // One watch per process wakes every waiter when the child ends.
  void watch() {
    if (watching || rc) return;
    watching = true;
    auto self = shared_from_this();
    if (pidfd) {
      pidfd->async_wait(asio::posix::descriptor_base::wait_read, [self](std::error_code ec) {
        self->watching = false;
        if (ec) return;
        if (!self->try_reap()) self->watch();
      });
    } else {
      exit_timer.expires_after(kPollInterval);
      exit_timer.async_wait([self](std::error_code ec) {
        self->watching = false;
        if (ec) return;
        if (!self->try_reap()) self->watch();
      });
    }
  }

  // Once the leader has exited, and before it is reaped, kills what is left of its group: until
  // the reap the leader's zombie holds the group's id. Waits for the exit when `block`. False
  // while the leader runs: it may not be reaped yet, or the kill would come too late.
  bool end_group_of_exited_leader(bool block) {
    if (!end_group_with_leader) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r != 0) return true;  // not ours to wait for: the reap learns why
    if (info.si_pid != pid) return false;
    ::kill(-pid, SIGKILL);
    return true;
  }

  void signal_group(int sig) {
    if (pid <= 0) return;
    if (group && !(end_group_with_leader && rc))
      ::kill(-pid, sig);
    else if (!rc)
      ::kill(pid, sig);
  }

  bool group_alive() const {
    if (!group || (end_group_with_leader && rc)) return !rc;
    if (::kill(-pid, 0) != 0) return false;
    return group_has_live_member(pid);
  }

  void close_pipes() {
    std::error_code ignored;
    for (auto* d : {&in, &out, &err})
      if (*d) (*d)->close(ignored);
  }
};

namespace {

// Collects every child that has ended: a Process's own through its state (its waiters wake as from
// its own watch), an adopted orphan directly. The first ended child is looked at without reaping
// it, so a child someone else started and waits for is never taken from them.
void reap_ended_children() {
  for (int i = 0; i < 100000; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t pid = info.si_pid;
    std::shared_ptr<Process::Impl> owner;
    {
      std::lock_guard lock(g_owned_mutex);
      if (g_owned.count(pid)) {
        auto it = g_owners.find(pid);
        if (it == g_owners.end() || !(owner = it->second.lock())) return;  // its starter reaps it
      }
    }
    if (owner) {
      if (!owner->try_reap()) return;
    } else {
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
}

}  // namespace

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process old(std::move(*this));  // ends the child this object held
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Process::~Process() {
  if (!impl_) return;
  if (impl_->detached) {
    // Keep watching so the loop reaps the child when it ends (no zombie).
    impl_->close_pipes();
    impl_->watch();
    return;
  }
  if (!impl_->rc) {
    impl_->signal_group(SIGKILL);
    impl_->reap_blocking();
  } else if (impl_->group && impl_->group_alive()) {
    // The leader is gone but members of its group still run.
    impl_->signal_group(SIGKILL);
  }
  impl_->close_pipes();
  std::error_code ignored;
  if (impl_->pidfd) impl_->pidfd->close(ignored);
  impl_->exit_timer.cancel();
}

namespace {

// The working folder must be a folder before anything starts.
void check_working_folder(const Options& options) {
  if (!options.cwd) return;
  struct stat st {};
  if (::stat(options.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int err = errno ? errno : ENOTDIR;
    if (::stat(options.cwd->c_str(), &st) == 0) err = ENOTDIR;
    throw SpawnError(std::string(std::strerror(err)) + ": '" + options.cwd->string() + "'", errno_code(err));
  }
}

// The inherited or given environment with the overrides applied.
std::map<std::string, std::string> child_environment(const Options& options) {
  auto env = options.env ? *options.env : parent_environment();
  for (const auto& [k, v] : options.env_overrides) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  return env;
}

// Strings and the null-ended array of pointers into them that exec takes.
struct CStringArray {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit CStringArray(std::vector<std::string> from) : strings(std::move(from)) {
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;
};

std::vector<std::string> environment_strings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// What one posix_spawn is told: the child's standard streams, the descriptors it is handed, its
// working folder, group or session and signal state; and the descriptors that takes. The child's
// ends are closed in the parent once it has started; the parent keeps its own.
class SpawnPlan {
 public:
  explicit SpawnPlan(const Options& options) {
    wire_standard_streams(options);
    if (options.cwd) {
      posix_spawn_file_actions_addchdir_np(actions(), options.cwd->c_str());
      chdir_to = options.cwd->c_str();
    }
    hand_on_descriptors(options);
    set_attributes(options);
  }

  posix_spawn_file_actions_t* actions() { return &actions_.actions; }
  posix_spawnattr_t* attributes() { return &attributes_.attr; }
  void close_child_ends() {
    child_in_.reset();
    child_out_.reset();
    child_err_.reset();
  }

  Fd parent_in, parent_out, parent_err;

  // The same plan as plain data, for the launcher that enrols the child before its exec.
  using Dup = launch::Dup;
  std::vector<Dup> dups;
  const char* chdir_to = nullptr;
  int close_from = 3;
  bool new_session = false;
  bool new_group = false;
  sigset_t defaults;

 private:
  static void make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw SpawnError("Cannot create a pipe", errno_code(errno));
    read_end = Fd(p[0]);
    write_end = Fd(p[1]);
  }

  int null_fd() {
    if (devnull_.fd < 0) {
      devnull_ = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (devnull_.fd < 0) throw SpawnError("Cannot open /dev/null", errno_code(errno));
    }
    return devnull_.fd;
  }

  void wire_standard_streams(const Options& options) {
    wire_stream(options.stdin_mode, 0, child_in_, parent_in);
    wire_stream(options.stdout_mode, 1, child_out_, parent_out);
    wire_stream(options.stderr_mode, 2, child_err_, parent_err);
  }

  // Standard stream `number` of the child: the child reads 0 and writes 1 and 2. ToStdout means
  // the same place as stdout for stderr, /dev/null for the others.
  void wire_stream(Stdio mode, int number, Fd& child_end, Fd& parent_end) {
    switch (mode) {
      case Stdio::Pipe:
        if (number == 0)
          make_pipe(child_end, parent_end);
        else
          make_pipe(parent_end, child_end);
        posix_spawn_file_actions_adddup2(actions(), child_end.fd, number);
        dups.push_back({child_end.fd, number});
        break;
      case Stdio::Null:
        posix_spawn_file_actions_adddup2(actions(), null_fd(), number);
        dups.push_back({null_fd(), number});
        break;
      case Stdio::ToStdout:
        posix_spawn_file_actions_adddup2(actions(), number == 2 ? 1 : null_fd(), number);
        dups.push_back({number == 2 ? 1 : null_fd(), number});
        break;
      case Stdio::Inherit:
        break;
    }
  }

  void hand_on_descriptors(const Options& options) {
    // Descriptors handed on are first copied above the numbers they take, so none is overwritten
    // before its turn.
    const int first_unpassed = 3 + static_cast<int>(options.passed_fds.size());
    for (std::size_t i = 0; i < options.passed_fds.size(); ++i) {
      passed_.emplace_back(::fcntl(options.passed_fds[i], F_DUPFD_CLOEXEC, first_unpassed));
      if (passed_.back().fd < 0) throw SpawnError("Cannot pass a descriptor to the child", errno_code(errno));
      posix_spawn_file_actions_adddup2(actions(), passed_.back().fd, 3 + static_cast<int>(i));
      dups.push_back({passed_.back().fd, 3 + static_cast<int>(i)});
    }
    close_from = first_unpassed;
    // Nothing else of ours (sockets, database files, the terminal) leaks into the
    // child, whether or not whoever opened it asked for close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(actions(), first_unpassed);
  }

  void set_attributes(const Options& options) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) {
      flags |= POSIX_SPAWN_SETSID;
      new_session = true;
    } else if (options.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(attributes(), 0);
      new_group = true;
    }
    // Signals we ignore or handle (SIGPIPE, SIGIO, SIGXFSZ, terminal signals) start at
    // their defaults in the child, with nothing blocked.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGIO, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN,
                    SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH})
      sigaddset(&defaults, sig);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(attributes(), &defaults);
    this->defaults = defaults;
    posix_spawnattr_setsigmask(attributes(), &empty);
    posix_spawnattr_setflags(attributes(), flags);
  }

  SpawnFileActions actions_;
  SpawnAttributes attributes_;
  Fd child_in_, child_out_, child_err_, devnull_;
  std::vector<Fd> passed_;
};


// Starts the program as the plan says (from a thread restricted first, when the options ask for
// one) and enters the child among those Process objects own before letting go of the lock, so a
// sweep never takes it for an orphan. Throws SpawnError.
pid_t spawn_owned_child(const Options& options, const std::string& program, SpawnPlan& plan, CStringArray& argv,
                        CStringArray& envp, int& end_slot) {
  pid_t pid = -1;
  int err = 0;
  const bool ends_with_program = options.end_with_program && (options.new_process_group || options.new_session);
  bool enrolled = false;
  auto spawn = [&] {
    // The launcher where the child must end with the program, runs a prelude first, or gets back
    // the descriptor limit the program was started with (posix_spawn can do none of these).
    if (options.prelude && !launch::available()) return ENOSYS;
    const bool die_with_starter = options.die_with_starter && launch::available();
    const bool enrol = ends_with_program && launch::available();
    // A child in a PID namespace of its own sees neither its own PID nor its parent's as this
    // program does, which its enrolment and record are made of: not started so.
    if (enrol && options.prelude && (options.prelude->clone_flags & CLONE_NEWPID) != 0) return EINVAL;
    if (enrol || options.prelude || die_with_starter || launch::limit_raised()) {
      enrolled = enrol;
      launch::Plan p;
      p.die_with_starter = die_with_starter;
      if (options.prelude) p.prelude = *options.prelude;
      p.dups = plan.dups.data();
      p.dup_count = plan.dups.size();
      p.chdir_to = plan.chdir_to;
      p.close_from = plan.close_from;
      p.new_session = plan.new_session;
      p.new_group = plan.new_group;
      for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&plan.defaults, sig) == 1) p.defaults |= 1ULL << (sig - 1);
      if (!enrol) return launch::launch_plain(program.c_str(), p, argv.pointers.data(), envp.pointers.data(), pid);
      return launch::launch_group(program.c_str(), p, argv.pointers.data(), envp.pointers.data(), options.own_record,
                                  pid, end_slot);
    }
    return ::posix_spawn(&pid, program.c_str(), plan.actions(), plan.attributes(), argv.pointers.data(),
                         envp.pointers.data());
  };
  // The watch that ends the child with this program watches before the child runs.
  if (ends_with_program) group_end::prepare();
  // A thread that ends once the child has started would kill it at once.
  if (options.die_with_starter && (options.start_from || options.confine))
    throw SpawnError(std::string(std::strerror(EINVAL)) + ": '" + options.argv[0] + "'", errno_code(EINVAL));
  std::unique_lock owned_lock(g_owned_mutex);
  if (options.start_from) {
    err = options.start_from(spawn);
  } else if (options.confine) {
    std::thread starter([&] {
      if (!options.confine()) {
        err = errno ? errno : EPERM;
        return;
      }
      err = spawn();
    });
    starter.join();
  } else {
    err = spawn();
  }
  if (err != 0)
    throw SpawnError(std::string(std::strerror(err)) + ": '" + options.argv[0] + "'", errno_code(err));
  g_owned.insert(pid);
  // At once, before anything else: a group enrolled ends with this program.
  if (ends_with_program && !enrolled) end_slot = group_end::enrol(pid, start_ticks(pid));
  return pid;
}

// The state of a started child: its pipes on the loop, its entry for the reaper of ended
// children, and a pidfd to watch its end by where the kernel gives one.
std::shared_ptr<Process::Impl> started_child(pid_t pid, const Options& options, SpawnPlan& plan, int end_slot) {
  auto impl = std::make_shared<Process::Impl>();
  impl->pid = pid;
  impl->end_slot = end_slot;
  impl->group = options.new_process_group || options.new_session;
  impl->end_group_with_leader = impl->group && options.end_group_with_leader;
  impl->kill_grace = options.kill_grace;
  auto& ctx = rt::io();
  if (plan.parent_in.fd >= 0) impl->in.emplace(ctx, plan.parent_in.release());
  if (plan.parent_out.fd >= 0) impl->out.emplace(ctx, plan.parent_out.release());
  if (plan.parent_err.fd >= 0) impl->err.emplace(ctx, plan.parent_err.release());
  {
    std::lock_guard lock(g_owned_mutex);
    if (g_owned.count(pid)) g_owners[pid] = impl;
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    impl->pidfd.emplace(ctx, pfd);
  }
  return impl;
}

}  // namespace

Process Process::start(const Options& options) {
  if (options.argv.empty()) throw SpawnError("No program given", errno_code(EINVAL));
  ignore_sigpipe_once();
  check_working_folder(options);
  const auto env = child_environment(options);
  const std::string program = find_program(options.argv[0], env);
  CStringArray envp(environment_strings(env));
  CStringArray argv(options.argv);
  SpawnPlan plan(options);
  int end_slot = -1;
  const pid_t pid = spawn_owned_child(options, program, plan, argv, envp, end_slot);
  plan.close_child_ends();
  return Process(started_child(pid, options, plan, end_slot));
}

void kill_starter_at_for_tests(StartPoint point) { launch::kill_starter_at(point); }
void cue_start_at_for_tests(StartPoint point, int fd) { launch::cue_start_at(point, fd); }

pid_t Process::pid() const { return impl_->pid; }

asio::posix::stream_descriptor* Process::stdin_pipe() {
  return impl_->in && impl_->in->is_open() ? &*impl_->in : nullptr;
}
asio::posix::stream_descriptor* Process::stdout_pipe() {
  return impl_->out && impl_->out->is_open() ? &*impl_->out : nullptr;
}
asio::posix::stream_descriptor* Process::stderr_pipe() {
  return impl_->err && impl_->err->is_open() ? &*impl_->err : nullptr;
}

void Process::close_stdin() {
  std::error_code ignored;
  if (impl_->in) impl_->in->close(ignored);
}

std::optional<int> Process::returncode() const { return impl_->rc; }

bool Process::group_alive() const { return impl_->group_alive(); }

void Process::send_signal(int sig) { impl_->signal_group(sig); }

void Process::detach() { impl_->detached = true; }

rt::awaitable<std::optional<int>> Process::wait_for(rt::Duration limit) {
  return wait_exit(impl_, limit);
}

std::optional<int> Process::wait_here(rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->try_reap()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends; without one, look again after a short while.
    if (impl_->pidfd) {
      pollfd ended{impl_->pidfd->native_handle(), POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    } else {
      std::this_thread::sleep_for(std::min<rt::Duration>(std::chrono::milliseconds(left), kPollInterval));
    }
  }
  return impl_->rc;
}

rt::awaitable<int> Process::exited() {
  // The state is taken now, so the wait may outlive this object.
  return [](std::shared_ptr<Impl> impl) -> rt::awaitable<int> {
    auto rc = co_await wait_exit(std::move(impl), std::nullopt);
    co_return rc.value_or(-1);
  }(impl_);
}

rt::awaitable<std::optional<int>> Process::wait_exit(std::shared_ptr<Impl> impl,
                                                     std::optional<rt::Duration> limit) {
  co_await rt::checkpoint();
  if (impl->try_reap()) co_return impl->rc;
  auto w = rt::detail::make_waiter();
  impl->exit_waiters.push_back(w);
  impl->watch();
  bool exited = false;
  try {
    if (limit)
      exited = co_await rt::detail::wait_on(w, *limit);
    else
      exited = co_await rt::detail::wait_on(w);
  } catch (...) {
    std::erase(impl->exit_waiters, w);
    throw;
  }
  if (!exited) {
    std::erase(impl->exit_waiters, w);
    co_return std::nullopt;
  }
  co_return impl->rc;
}

rt::awaitable<int> Process::wait() {
  auto impl = impl_;
  bool cancelled = false;
  std::optional<int> rc;
  try {
    rc = co_await wait_exit(impl, std::nullopt);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    co_await terminate();
    throw rt::Cancelled{};
  }
  co_return rc.value_or(-1);
}

rt::awaitable<int> Process::terminate() {
  auto impl = impl_;
  if (impl->rc && !(impl->group && impl->group_alive())) co_return *impl->rc;
  impl->signal_group(SIGTERM);
  // Give the group its grace period; a second cancel cuts it short.
  auto deadline = rt::now() + impl->kill_grace;
  while (rt::now() < deadline) {
    impl->try_reap();
    if (impl->rc && !(impl->group && impl->group_alive())) break;
    bool hurry = false;
    try {
      co_await rt::sleep(kPollInterval);
    } catch (const rt::Cancelled&) {
      hurry = true;
    }
    if (hurry) break;
  }
  impl->try_reap();
  if (!impl->rc || (impl->group && impl->group_alive())) impl->signal_group(SIGKILL);
  impl->reap_blocking();
  co_return *impl->rc;
}

// ---------------------------------------------------------------------------

rt::awaitable<void> drain_pipe(std::shared_ptr<Process> p, bool from_stderr, std::shared_ptr<PipeCapture> into,
                               std::size_t cap) {
  char buf[16384];
  for (;;) {
    auto* d = from_stderr ? p->stderr_pipe() : p->stdout_pipe();
    if (!d) co_return;
    std::error_code ec;
    std::size_t n = co_await d->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t room = cap - std::min(cap, into->kept.size());
    into->kept.append(buf, std::min(n, room));
    into->dropped += n - std::min(n, room);
    if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
    if (ec) co_return;  // EOF or a broken pipe: the stream is over
  }
}

namespace {

rt::awaitable<void> write_all(std::shared_ptr<Process> p, std::string data) {
  auto* d = p->stdin_pipe();
  if (d) {
    std::error_code ec;
    co_await asio::async_write(*d, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    // EPIPE means the child stopped reading: like Python, that is not an error.
    if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
  }
  p->close_stdin();
}

}  // namespace

rt::awaitable<RunResult> run(std::vector<std::string> argv, RunOptions options) {
  Options o;
  o.argv = std::move(argv);
  o.cwd = options.cwd;
  o.env = options.env;
  o.env_overrides = options.env_overrides;
  o.stdin_mode = options.input ? Stdio::Pipe : Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = options.merge_stderr ? Stdio::ToStdout : Stdio::Pipe;
  o.kill_grace = options.kill_grace;
  o.end_with_program = options.end_with_program;
  o.passed_fds = options.passed_fds;
  o.prelude = options.prelude;
  auto p = std::make_shared<Process>(Process::start(o));

  auto out = std::make_shared<PipeCapture>();
  auto err = std::make_shared<PipeCapture>();
  std::vector<rt::Task> io_tasks;
  io_tasks.push_back(rt::spawn(drain_pipe(p, false, out), "process stdout"));
  if (!options.merge_stderr) io_tasks.push_back(rt::spawn(drain_pipe(p, true, err), "process stderr"));
  if (options.input) io_tasks.push_back(rt::spawn(write_all(p, std::move(*options.input)), "process stdin"));

  const auto limit = options.timeout.value_or(rt::Duration::max() / 4);
  const auto deadline = rt::now() + limit;
  auto remaining = [&] { return std::max(rt::Duration::zero(), deadline - rt::now()); };

  RunResult result;
  bool cancelled = false;
  std::optional<int> rc;
  try {
    if (co_await rt::wait_all_done(io_tasks, limit)) rc = co_await p->wait_for(remaining());
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (!rc) {
    result.timed_out = !cancelled;
    rc = co_await p->terminate();
    // The group is gone, so the pipes reach their end quickly; a descendant
    // that left the group may hold them open, so do not wait long.
    co_await rt::wait_all_done(io_tasks, std::chrono::seconds(2));
    for (auto& t : io_tasks) t.cancel();
    co_await rt::wait_all_done(io_tasks, std::chrono::seconds(2));
  }
  if (cancelled) throw rt::Cancelled{};
  for (auto& t : io_tasks)
    if (t.done() && t.error()) std::rethrow_exception(t.error());
  result.exit_code = *rc;
  result.out = std::move(out->kept);
  result.err = std::move(err->kept);
  co_return result;
}

}  // namespace proc
