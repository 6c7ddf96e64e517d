#include "support/leftover_watch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/files/rooted_fs.hpp"
#include "support/core_fixtures.hpp"

extern char** environ;

namespace zembra::testkit::leftovers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kArgSeparator = '\x1f';
// How long the watch gives the programs in a killed server's panes to end after their hang-up
// before it kills them, and a tmux command to answer.
constexpr auto kPartingLimit = 10s;

// ---- the watch's side: a single-threaded process that never returns ----

// Runs argv with /dev/null as input and error; its output when `output` is given. Ends it after
// kPartingLimit (a server that does not answer).
void run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2] = {-1, -1};
  if (output != nullptr && ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output != nullptr)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + kPartingLimit;
  if (rc == 0 && output != nullptr) {
    char buf[4096];
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output->append(buf, static_cast<std::size_t>(n));
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  if (output != nullptr) ::close(out[0]);
  if (rc != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The session of process `pid` as /proc shows it; -1 when it has ended (a zombie counts as ended).
long session_of(const std::string& pid) {
  const std::string stat = read_proc_file("/proc/" + pid + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 1));
  char state = 0;
  long parent = 0, group = 0, session = -1;
  if (!(fields >> state >> parent >> group >> session) || state == 'Z' || state == 'X') return -1;
  return session;
}

// The live processes of the sessions `sessions` (a pane's shell leads a session of its own).
std::vector<std::string> members_of(const std::set<long>& sessions) {
  std::vector<std::string> members;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (sessions.count(session_of(name)) != 0) members.push_back(name);
  }
  return members;
}

// Kills a process of `sessions` through a descriptor of the process itself, so that a number
// taken since by another process is never signalled: once the descriptor is open, the process it
// names is checked to be in one of the sessions still (a process cannot join a session none of
// whose members lives).
void kill_member(const std::string& pid, const std::set<long>& sessions) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
  if (fd < 0) return;
  if (sessions.count(session_of(pid)) != 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(kArgSeparator, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string identity(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Returns once the program has ended: its end of the pipe closed, and, where the watch holds a
// descriptor of the program (`owner`, else -1), the program itself gone. A pipe's end closed while
// the program still runs (by a stray close of its descriptor) is no end of the program: the watch
// would otherwise kill the servers and remove the folders of a test still using them.
void wait_for_end_of(int owner) {
  if (owner < 0) return;
  pollfd p{owner, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void watch(int in, int owner) {
  std::map<std::string, std::string> folders;  // path -> device:inode when it was made
  std::set<std::string> servers;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::string::size_type nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.size() < 3 || line[2] != '\t') continue;
      const std::string body = line.substr(3);
      if (line[1] == 'F') {
        const auto tab = body.find('\t');
        if (line[0] == '+' && tab != std::string::npos) folders[body.substr(tab + 1)] = body.substr(0, tab);
        if (line[0] == '-') folders.erase(body);
      } else if (line[1] == 'T') {
        if (line[0] == '+') servers.insert(body);
        if (line[0] == '-') servers.erase(body);
      }
    }
  }
  wait_for_end_of(owner);
  // The program has ended. Its servers first: their panes' programs may still write into its
  // folders. A killed server hangs up on its panes; what has not ended after that is killed.
  std::set<long> sessions;
  for (const auto& server : servers) {
    std::vector<std::string> argv = split_args(server);
    std::vector<std::string> list = argv;
    list.insert(list.end(), {"list-panes", "-a", "-F", "#{pane_pid}"});
    std::string panes;
    run(list, &panes);
    std::istringstream lines(panes);
    for (long pid = 0; lines >> pid;) sessions.insert(pid);
    argv.push_back("kill-server");
    run(argv);
  }
  const auto deadline = std::chrono::steady_clock::now() + kPartingLimit;
  while (!sessions.empty() && !members_of(sessions).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  for (int round = 0; round < 10 && !sessions.empty(); ++round) {
    const auto members = members_of(sessions);
    if (members.empty()) break;
    for (const auto& pid : members) kill_member(pid, sessions);
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& [path, made] : folders)
    if (identity(path) == made) remove_folder(path);
  ::_exit(0);
}

// ---- the program's side ----

struct State {
  int fd = -1;
  pid_t owner = 0;
};

State start() {
  State state;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state;
  // A descriptor of this program, readable once it has ended; -1 on a kernel without them.
  const int owner = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (owner >= 0) ::close(owner);
    return state;
  }
  if (middle == 0) {
    // Forked twice: the watch is no child of the program (which may wait for, or kill, every
    // child of its own), and leads a session of its own (no signal to the program's group or
    // terminal reaches it).
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    ::prctl(PR_SET_NAME, "test-leftovers", 0, 0, 0);
    [[maybe_unused]] const int in_root = ::chdir("/");  // holds no folder of the program's
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    // None of the program's descriptors but the pipe's reading end and the program's own: its
    // output pipes would keep whoever reads them (ctest) waiting for the watch.
    const int in = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int watched = owner < 0 ? -1 : ::fcntl(owner, F_DUPFD_CLOEXEC, 10);
    ::dup2(in, 3);
    if (watched >= 0) ::dup2(watched, 4);
    ::close_range(watched >= 0 ? 5 : 4, ~0U, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);  // none for the tmux commands it runs
    if (watched >= 0) ::fcntl(4, F_SETFD, FD_CLOEXEC);
    const int null = ::open("/dev/null", O_RDWR);
    for (int target = 0; target <= 2; ++target) ::dup2(null, target);
    if (null > 4) ::close(null);
    watch(3, watched >= 0 ? 4 : -1);
  }
  if (owner >= 0) ::close(owner);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  state.fd = fds[1];
  state.owner = ::getpid();
  return state;
}

// Started at its first use, which the test helpers make while the program starts up (before main,
// while it has only the one thread).
State& state() {
  static State state = start();
  return state;
}

void send(char sign, char kind, const std::string& body) {
  const State& s = state();
  if (s.fd < 0 || ::getpid() != s.owner || body.find('\n') != std::string::npos) return;
  const std::string line = std::string{sign, kind, '\t'} + body + "\n";
  if (line.size() > PIPE_BUF) return;  // one write of up to PIPE_BUF bytes is never interleaved
  while (::write(s.fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

std::string joined(const std::vector<std::string>& reach) {
  std::string out;
  for (const auto& arg : reach) {
    if (!out.empty()) out += kArgSeparator;
    out += arg;
  }
  return out;
}

}  // namespace

void remove_folder(const fs::path& folder) {
  // A test may have taken permissions away inside: the rooted removal gives our own folders their
  // rights back on the way down, and follows no link.
  const fs::path whole = fs::absolute(folder).lexically_normal();
  const fs::path path = whole.has_filename() ? whole : whole.parent_path();
  // Each call takes a bounded depth of a tree deeper than that (one a killed test was still
  // digging): the next goes on from there, while nothing digs any more. An entry gone from under
  // the removal was taken by another removal at the same time (a child test program's own, or
  // its watch's, of its folder inside this one): the next call goes on with what is left.
  for (int call = 0; call < 1000; ++call) {
    try {
      platform::rooted_fs::Root(path.parent_path()).remove_all(path.filename().string());
      break;
    } catch (const std::system_error& e) {
      if (e.code().value() != ELOOP && e.code().value() != ENOENT) break;
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void own_folder(const fs::path& folder) {
  const std::string made = identity(folder);
  if (!made.empty()) send('+', 'F', made + "\t" + folder.string());
}

void forget_folder(const fs::path& folder) { send('-', 'F', folder.string()); }

void own_tmux_server(const std::vector<std::string>& reach) { send('+', 'T', joined(reach)); }

void forget_tmux_server(const std::vector<std::string>& reach) { send('-', 'T', joined(reach)); }

bool watching() { return state().fd >= 0; }

}  // namespace zembra::testkit::leftovers
