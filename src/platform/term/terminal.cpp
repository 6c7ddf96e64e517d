#include "platform/term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace term {

namespace {

// Everything the restoration needs lives in plain globals so that a signal handler or the
// terminate handler can use it without allocating.
struct Saved {
  volatile sig_atomic_t active = 0;
  int fd = -1;
  termios original{};
  int saved_stderr = -1;
  int held_stderr = -1;
  // Descriptions of our own of the terminal and of stderr, non-blocking from the start, for the
  // paths that must not wait: the terminal's own description is shared with the shell and every
  // other program on the terminal, so its mode is never changed, not even for a moment (a kill in
  // that moment would leave the shell's terminal non-blocking). -1: none (stderr a file, which never
  // stalls, is written as it is; anything else is written only where it takes the text at once).
  int quick_fd = -1;
  int quick_stderr = -1;
  char leave[256] = {};
  std::size_t leave_len = 0;
  termios raw{};
  std::string enter;
  bool suspended = false;
};
Saved g_saved;
std::terminate_handler g_previous_terminate = nullptr;
bool g_handlers_installed = false;
void (*g_crash_cleanup)() noexcept = nullptr;

// Crashes: always handled, on the alternate stack so a stack overflow is handled too.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Signals whose default action ends the process; handled only while nobody else handles or
// ignores them. SIGTERM, SIGHUP and SIGINT are the stop signals, held by their own handler.
constexpr int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGPIPE,   SIGPWR};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The stop signals' state, read and written by their handler (lock-free atomics and a pipe's write
// end are safe there).
std::atomic<int> g_first_stop{0};
std::atomic<bool> g_ending{false};
// A loop reads the stop pipe and can carry out an orderly end (see watch_stop_signals()).
std::atomic<bool> g_watched{false};
std::atomic<int> g_stop_write{-1};
int g_stop_read = -1;

// The alternate signal stack of the thread that entered the full screen (the loop's thread).
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A description of our own of what `fd` leads to, opened anew (through /proc, or by the terminal's
// name), non-blocking from the start; -1 where `fd` is a regular file (a write there never waits
// for a reader) or none can be had.
int own_nonblocking(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return -1;
  constexpr int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(path.c_str(), flags);
  char name[256];
  if (own < 0 && ::isatty(fd) == 1 && ::ttyname_r(fd, name, sizeof name) == 0) own = ::open(name, flags);
  // Only the same thing: a name now given to something else is not it.
  struct stat seen {};
  if (own >= 0 && (::fstat(own, &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino ||
                   seen.st_rdev != st.st_rdev)) {
    ::close(own);
    own = -1;
  }
  return own;
}

// Writes what `shared` takes now, without waiting for its reader, and without changing its mode:
// through `own`, our own non-blocking description of it; a regular file as it is; a socket with a
// send that does not wait. What a stalled reader (a terminal whose output is not drained) has no
// room for is dropped, and so is all where none of these can be had.
void write_without_waiting(int own, int shared, const char* data, std::size_t size) {
  struct stat st {};
  const bool file = own < 0 && ::fstat(shared, &st) == 0 && S_ISREG(st.st_mode);
  while (size > 0) {
    const ssize_t n = own >= 0 ? ::write(own, data, size)
                      : file   ? ::write(shared, data, size)
                               : ::send(shared, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Puts the terminal back as it was found. `wait`: the leave sequence and the held stderr text are
// written in full and the settings applied once the output has drained. Without, nothing waits for
// the terminal's reader, which a handler ending the program must never do: the settings apply at
// once and input typed meanwhile is dropped, as a drained change would have dropped it.
void restore_terminal(bool wait) noexcept {
  if (!g_saved.active) return;
  g_saved.active = 0;
  const auto put = [wait](int own, int shared, const char* data, std::size_t size) {
    if (wait)
      write_all(shared, data, size);
    else
      write_without_waiting(own, shared, data, size);
  };
  if (g_saved.fd >= 0) {
    put(g_saved.quick_fd, g_saved.fd, g_saved.leave, g_saved.leave_len);
    if (wait) {
      ::tcsetattr(g_saved.fd, TCSAFLUSH, &g_saved.original);
    } else {
      ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.original);
      ::tcflush(g_saved.fd, TCIFLUSH);
    }
  }
  if (g_saved.saved_stderr >= 0) {
    ::dup2(g_saved.saved_stderr, STDERR_FILENO);
    ::close(g_saved.saved_stderr);
    g_saved.saved_stderr = -1;
  }
  if (g_saved.held_stderr >= 0) {
    // Text written to stderr while the screen was up.
    ::lseek(g_saved.held_stderr, 0, SEEK_SET);
    char buf[4096];
    while (true) {
      ssize_t n = ::read(g_saved.held_stderr, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put(g_saved.quick_stderr, STDERR_FILENO, buf, static_cast<std::size_t>(n));
    }
    ::close(g_saved.held_stderr);
    g_saved.held_stderr = -1;
  }
  for (int* own : {&g_saved.quick_fd, &g_saved.quick_stderr})
    if (*own >= 0) ::close(std::exchange(*own, -1));
}

void fatal_signal_handler(int sig) {
  restore_terminal(false);
  if (g_crash_cleanup) g_crash_cleanup();
  // SA_RESETHAND put the default action back: deliver the signal again.
  ::raise(sig);
}

// Ends the program by `sig` from inside its handler: what a crash does, then the default action.
[[noreturn]] void end_by(int sig) {
  restore_terminal(false);
  if (g_crash_cleanup) g_crash_cleanup();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Ends the program with the status 128 + `sig` from inside its handler, where no loop is there to
// carry out an orderly end: what a crash does first, then the exit a shell reads as that signal's.
[[noreturn]] void end_with_status_of(int sig) {
  restore_terminal(false);
  if (g_crash_cleanup) g_crash_cleanup();
  ::_exit(128 + sig);
}

void stop_signal_handler(int sig) {
  const int saved_errno = errno;
  int none = 0;
  const bool first = g_first_stop.compare_exchange_strong(none, sig);
  if (sig != SIGHUP && (!first || g_ending.load())) end_by(sig);
  // Start-up may wait on what no one controls (a terminal description on a hung mount): no loop
  // reads the pipe yet.
  if (sig != SIGHUP && !g_watched.load()) end_with_status_of(sig);
  if (const int fd = g_stop_write.load(); fd >= 0) {
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe already says enough
  }
  errno = saved_errno;
}

void terminate_handler() {
  restore_terminal_now();
  if (g_crash_cleanup) g_crash_cleanup();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void set_crash_cleanup(void (*fn)() noexcept) { g_crash_cleanup = fn; }

void install_crash_handlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ss.ss_flags = 0;
  bool alt_stack = ::sigaltstack(&ss, nullptr) == 0;
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | (alt_stack ? SA_ONSTACK : 0);
    ::sigaction(sig, &sa, nullptr);
  }
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | (alt_stack ? SA_ONSTACK : 0);
    ::sigaction(sig, &sa, nullptr);
  }
  g_previous_terminate = std::set_terminate(terminate_handler);
  std::atexit([] { restore_terminal_now(); });
}

void hold_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      g_stop_read = fds[0];
      g_stop_write.store(fds[1]);
    }
    struct sigaction sa {};
    sa.sa_handler = stop_signal_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  });
}

int first_stop_signal() { return g_first_stop.load(); }

int stop_signal_fd() { return g_stop_read; }

void watch_stop_signals() { g_watched.store(true); }

void mark_ending() { g_ending.store(true); }

void let_stop_signals_end() {
  mark_ending();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &dfl, nullptr);
}

void leave_controlling_terminal() noexcept {
  if (::setsid() >= 0) return;
  // Already a process group's leader (a shell's job, or the session's own leader): drop the
  // terminal instead. A session leader that does so sends its foreground group, itself, a hang-up
  // and a SIGCONT now, before anything is stopped; the hang-up is held. A shell's job that is not
  // the session's leader stays in its group, which the kernel still sends SIGHUP and SIGCONT should
  // the shell end while the group is orphaned with a stopped member: not covered here.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ::ioctl(fd, TIOCNOTTY);
  ::close(fd);
}

void restore_terminal_now() noexcept { restore_terminal(true); }

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text.data(), text.size()); }

bool Terminal::available() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

Terminal::Terminal() : Terminal(Options{}) {}

Terminal::Terminal(Options options) {
  if (g_saved.active) throw std::runtime_error("The terminal is already in full-screen mode.");
  if (!available()) throw std::runtime_error("Standard input and output must be a terminal.");
  // A separate open file description: non-blocking reads on it leave stdin/stdout untouched.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) throw std::runtime_error(std::string("Cannot open the terminal: ") + std::strerror(errno));
  termios original{};
  if (::tcgetattr(fd, &original) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("Cannot read the terminal settings: ") + std::strerror(errno));
  }

  std::string enter = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[H\x1b[2J";
  std::string leave;
  if (options.extended_keys) {
    enter += "\x1b[>1u\x1b[>4;1m";
    leave += "\x1b[<u\x1b[>4m";
  }
  if (options.mouse) {
    enter += "\x1b[?1000h\x1b[?1006h";
    leave += "\x1b[?1006l\x1b[?1000l";
  }
  if (options.bracketed_paste) {
    enter += "\x1b[?2004h";
    leave += "\x1b[?2004l";
  }
  leave += "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

  g_saved.fd = fd;
  g_saved.quick_fd = own_nonblocking(fd);
  g_saved.quick_stderr = own_nonblocking(STDERR_FILENO);
  g_saved.original = original;
  std::memcpy(g_saved.leave, leave.data(), std::min(leave.size(), sizeof g_saved.leave));
  g_saved.leave_len = std::min(leave.size(), sizeof g_saved.leave);
  install_crash_handlers();

  termios raw = original;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved.raw = raw;
  g_saved.enter = enter;
  g_saved.suspended = false;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    ::close(fd);
    g_saved.fd = -1;
    for (int* own : {&g_saved.quick_fd, &g_saved.quick_stderr})
      if (*own >= 0) ::close(std::exchange(*own, -1));
    throw std::runtime_error(std::string("Cannot switch the terminal to raw mode: ") + std::strerror(errno));
  }

  // Hold stderr: anything written there would tear the full-screen picture.
  int held = ::memfd_create("held-stderr", MFD_CLOEXEC);
  if (held >= 0) {
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved >= 0 && ::dup2(held, STDERR_FILENO) >= 0) {
      g_saved.saved_stderr = saved;
      g_saved.held_stderr = held;
    } else {
      if (saved >= 0) ::close(saved);
      ::close(held);
    }
  }
  g_saved.active = 1;
  write(enter);
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
  restore_terminal_now();
  if (g_saved.fd >= 0) {
    ::close(g_saved.fd);
    g_saved.fd = -1;
  }
}

void Terminal::suspend() {
  if (!g_saved.active || g_saved.suspended || g_saved.fd < 0) return;
  g_saved.suspended = true;
  write_all(g_saved.fd, g_saved.leave, g_saved.leave_len);
  ::tcsetattr(g_saved.fd, TCSADRAIN, &g_saved.original);
}

void Terminal::resume() {
  if (!g_saved.active || g_saved.fd < 0) return;
  g_saved.suspended = false;
  // The shell may have put its own modes in place while we were stopped: always re-apply ours.
  ::tcsetattr(g_saved.fd, TCSADRAIN, &g_saved.raw);
  write_all(g_saved.fd, g_saved.enter.data(), g_saved.enter.size());
}

Size Terminal::size() const {
  winsize ws{};
  if (g_saved.fd >= 0 && ::ioctl(g_saved.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

int Terminal::input_fd() const { return g_saved.fd; }

void Terminal::write(std::string_view bytes) {
  if (g_saved.fd >= 0) write_all(g_saved.fd, bytes.data(), bytes.size());
}

}  // namespace term
