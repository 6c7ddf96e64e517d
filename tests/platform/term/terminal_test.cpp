// The application on a real pseudo-terminal: full-screen mode is entered and left again, the
// terminal settings come back on every way out, and stderr text waits until the screen is gone.
#include "platform/term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/term/app.hpp"
#include "platform/term/log_view.hpp"
#include "platform/term/text_area.hpp"
#include "support/waits.hpp"

namespace {

enum class Mode { QuitKey, Signal, SignalWatched, MountFails, Terminate, Crash, StackOverflow, CleanUpWaits, StopWaits, StoppedBeforeStart, LeavesTerminal, StalledStartUp };

// The read end a CleanUpWaits child waits on after its run (as a program's clean-up may wait), a
// StopWaits child in its own stop (on_unmount), and a LeavesTerminal child once it has left its
// terminal.
int g_release = -1;
// The write end a StalledStartUp child says on that its terminal takes no more output.
int g_said = -1;
// Whether a LeavesTerminal child was sent SIGCONT since it left its terminal.
volatile sig_atomic_t g_continued = 0;

// From here on, a change of any description's mode (fcntl F_SETFL, ioctl FIONBIO) kills the process
// with SIGSYS: the terminal's and stderr's descriptions are shared with the shell, and a kill between
// a change and its undoing would leave them changed.
bool forbid_mode_changes() {
  constexpr std::uint32_t kArch =
#if defined(__x86_64__)
      AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
      AUDIT_ARCH_AARCH64;
#else
      0;
#endif
  if (kArch == 0) return false;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 3, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FIONBIO, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Recurses until the stack is gone (the frame keeps the compiler from making it a loop).
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winfinite-recursion"
int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return overflow_stack(depth + 1) + frame[0];
}
#pragma clang diagnostic pop

class PtyApp : public term::App {
 public:
  PtyApp(asio::any_io_executor ex, Mode mode) : term::App(ex), mode_(mode) {}
  term::TextArea* area = nullptr;
  void compose(term::Widget& screen) override {
    auto& log = screen.mount_as(std::make_unique<term::LogView>("output-area"));
    log.write("READY");
    area = &screen.mount_as(std::make_unique<term::TextArea>("input"));
    area->focus();
  }
  asio::awaitable<void> on_mount() override {
    term::write_stderr("held message\n");
    if (mode_ == Mode::SignalWatched)
      query_as<term::LogView>("output-area")->write(forbid_mode_changes() ? "WATCHED" : "UNWATCHED");
    if (mode_ == Mode::MountFails) throw std::runtime_error("mount failed");
    if (mode_ == Mode::Terminate) {
      // What an error that nobody catches ends in, while the screen is up.
      asio::post(executor(), [] { std::terminate(); });
    }
    if (mode_ == Mode::Crash) asio::post(executor(), [] { ::raise(SIGSEGV); });
    if (mode_ == Mode::StackOverflow) asio::post(executor(), [] { std::printf("%d", overflow_stack(0)); });
    co_return;
  }
  asio::awaitable<void> on_key(term::KeyEvent& e) override {
    if (e.key == "ctrl+q") exit();
    co_return;
  }
  asio::awaitable<void> on_unmount() override {
    if (mode_ == Mode::StopWaits) {
      const char said[] = "STOPPING\n";
      [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, said, sizeof said - 1);
      char byte = 0;
      if (::read(g_release, &byte, 1) != 1) ::_exit(4);
    }
    co_return;
  }
  void on_resize(const term::ResizeEvent& e) override {
    query_as<term::LogView>("output-area")->write("RESIZED " + std::to_string(e.width) + "x" + std::to_string(e.height));
  }

 private:
  Mode mode_;
};

[[noreturn]] void child_main(Mode mode) {
  // As a program's main does, first thing.
  term::hold_stop_signals();
  if (mode == Mode::StoppedBeforeStart) ::raise(SIGHUP);
  if (mode == Mode::LeavesTerminal) {
    // forkpty made the child the leader of the terminal's session.
    ::signal(SIGCONT, [](int) { g_continued = 1; });
    term::leave_controlling_terminal();
    g_continued = 0;  // what leaving sent itself, before anything is stopped
    std::printf("LEFT\n");
    std::fflush(stdout);
    char byte = 0;
    ::read(g_release, &byte, 1);
    ::_exit(g_continued ? 5 : 0);
  }
  if (mode == Mode::StalledStartUp) {
    // The screen is up, no loop watches the stop signals yet, and the terminal's reader has stopped
    // reading: its output is full.
    term::Terminal screen;
    const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const char fill[4096] = {};
    // Full once the terminal has taken nothing for a while: it moves what it holds towards the
    // reader's side on its own until that is full too.
    for (pollfd room{tty, POLLOUT, 0}; tty >= 0 && ::poll(&room, 1, 200) > 0;) {
      // Big pieces, then single bytes for the last of its room.
      for (const std::size_t piece : {sizeof fill, std::size_t{1}})
        while (::write(tty, fill, piece) > 0) {
        }
    }
    if (::write(g_said, "F", 1) != 1) ::_exit(4);
    while (true) ::pause();
  }
  termios before{};
  ::tcgetattr(STDIN_FILENO, &before);
  asio::io_context io;
  PtyApp app(io.get_executor(), mode);
  std::string error;
  asio::co_spawn(io, app.run(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  });
  io.run();
  termios after{};
  ::tcgetattr(STDIN_FILENO, &after);
  bool same = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag;
  std::printf("RESULT restored=%d error=[%s] text=[%s] signal=%d\n", same ? 1 : 0, error.c_str(),
              app.area ? app.area->text().c_str() : "", app.exit_signal());
  std::fflush(stdout);
  if (mode == Mode::CleanUpWaits) {
    std::printf("CLEANUP\n");
    std::fflush(stdout);
    char byte = 0;
    if (::read(g_release, &byte, 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

struct Child {
  pid_t pid = -1;
  int master = -1;
  std::string output;

  Child() = default;
  Child(Child&& other) noexcept
      : pid(std::exchange(other.pid, -1)), master(std::exchange(other.master, -1)), output(std::move(other.output)) {}
  Child& operator=(Child&&) = delete;
  // A case that failed before its child ended leaves no process behind (one would hold the
  // terminal, and the test program's other pipes, open).
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }

  // Reads until `needle` shows up or the child ends; false on time-out.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit = zembra::testkit::kConditionLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return output.find(needle) != std::string::npos;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void send(std::string_view bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  int wait() {
    if (master >= 0) read_until("\x01never\x01");  // all of the output, up to the child's end
    int status = 0;
    if (pid > 0) ::waitpid(std::exchange(pid, -1), &status, 0);
    if (master >= 0) ::close(std::exchange(master, -1));
    return status;
  }
};

Child spawn(Mode mode) {
  Child c;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  std::fflush(nullptr);
  c.pid = ::forkpty(&c.master, nullptr, nullptr, &ws);
  if (c.pid == 0) {
    // A program started from a shell has the ending signals at their defaults, and the terminal
    // handles them only then; a test program run as a shell's background job inherits SIGQUIT and
    // SIGINT ignored.
    for (int sig : {SIGQUIT, SIGINT, SIGUSR1, SIGUSR2, SIGALRM}) ::signal(sig, SIG_DFL);
    // The child must never return into the test runner.
    try {
      child_main(mode);
    } catch (...) {
    }
    ::_exit(3);
  }
  return c;
}

TEST(TerminalOnPty, QuitKeyLeavesFullScreenAndRestoresTheTerminal) {
  Child c = spawn(Mode::QuitKey);
  if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_TRUE(c.read_until("READY")) << c.output;
  winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 100;
  ::ioctl(c.master, TIOCSWINSZ, &ws);  // the child gets SIGWINCH
  ASSERT_TRUE(c.read_until("RESIZED 100x30")) << c.output;
  c.send("hi");
  ASSERT_TRUE(c.read_until("hi"));
  c.send("\x11");  // ctrl+q
  ASSERT_TRUE(c.read_until("RESULT")) << c.output;
  int status = c.wait();
  EXPECT_TRUE(WIFEXITED(status));
  const std::string& out = c.output;
  EXPECT_NE(out.find("RESULT restored=1 error=[] text=[hi]"), std::string::npos) << out;
  auto enter = out.find("\x1b[?1049h");
  auto leave = out.find("\x1b[?1049l");
  ASSERT_NE(enter, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(enter, leave);
  // Paste, mouse and extended keys are switched off again.
  EXPECT_NE(out.find("\x1b[?2004l"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1000l"), std::string::npos);
  EXPECT_NE(out.find("\x1b[<u"), std::string::npos);
  // Held stderr text comes after the screen is gone.
  auto held = out.find("held message");
  ASSERT_NE(held, std::string::npos);
  EXPECT_GT(held, leave);
}

TEST(TerminalOnPty, TerminationSignalEndsTheApplicationCleanly) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Child c = spawn(Mode::Signal);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("READY")) << c.output;
    ::kill(c.pid, sig);
    ASSERT_TRUE(c.read_until("RESULT")) << "signal " << sig << ": " << c.output;
    c.wait();
    EXPECT_NE(c.output.find("RESULT restored=1 error=[]"), std::string::npos) << c.output;
    EXPECT_NE(c.output.find("\x1b[?1049l"), std::string::npos);
  }
}

TEST(TerminalOnPty, ErrorDuringStartRestoresAndReachesTheCaller) {
  Child c = spawn(Mode::MountFails);
  if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_TRUE(c.read_until("RESULT")) << c.output;
  c.wait();
  EXPECT_NE(c.output.find("RESULT restored=1 error=[mount failed]"), std::string::npos) << c.output;
  EXPECT_NE(c.output.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(c.output.find("held message"), std::string::npos);
}

TEST(TerminalOnPty, CrashesStillRestoreTheTerminal) {
  for (Mode mode : {Mode::Terminate, Mode::Crash, Mode::StackOverflow}) {
    Child c = spawn(mode);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("\x1b[?1049l")) << c.output;
    // The mode comes back just after the leave sequence, once that output has drained.
    termios settings{};
    zembra::testkit::wait_until([&] {
      return ::tcgetattr(c.master, &settings) == 0 && (settings.c_lflag & ECHO) && (settings.c_lflag & ICANON);
    });
    EXPECT_TRUE(settings.c_lflag & ECHO);
    EXPECT_TRUE(settings.c_lflag & ICANON);
    int status = c.wait();
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status << " mode " << static_cast<int>(mode) << c.output;
    EXPECT_EQ(c.output.find("RESULT"), std::string::npos);
    EXPECT_NE(c.output.find("held message"), std::string::npos);
  }
}

TEST(TerminalOnPty, SignalsThatEndTheProcessRestoreTheTerminalFirst) {
  for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    Child c = spawn(Mode::Signal);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("READY")) << c.output;
    ::kill(c.pid, sig);
    ASSERT_TRUE(c.read_until("\x1b[?1049l")) << "signal " << sig << ": " << c.output;
    termios settings{};
    zembra::testkit::wait_until([&] {
      return ::tcgetattr(c.master, &settings) == 0 && (settings.c_lflag & ECHO) && (settings.c_lflag & ICANON);
    });
    EXPECT_TRUE(settings.c_lflag & ICANON) << sig;
    int status = c.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << " status " << status;
  }
}

// The way out of a signal never changes the mode of the terminal's description, nor of stderr's,
// which the shell and every other program on the terminal share: it writes through descriptions of
// its own, non-blocking from the start. (Any change of a mode in the signal path ends the child with
// SIGSYS instead of the signal.)
TEST(TerminalOnPty, TheSignalPathLeavesTheSharedDescriptionsModeAlone) {
  for (int sig : {SIGQUIT, SIGUSR1}) {
    Child c = spawn(Mode::SignalWatched);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("WATCHED")) << c.output;
    if (c.output.find("UNWATCHED") != std::string::npos) GTEST_SKIP() << "no system call filter here";
    ::kill(c.pid, sig);
    ASSERT_TRUE(c.read_until("\x1b[?1049l")) << "signal " << sig << ": " << c.output;
    const int status = c.wait();
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "signal " << sig << ": a mode was changed";
    EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == sig : WIFEXITED(status)) << "signal " << sig << " status " << status;
    EXPECT_NE(c.output.find("held message"), std::string::npos) << c.output;
  }
}

TEST(TerminalOnPty, StopAndContinueLeaveAndReEnterTheFullScreen) {
  for (int sig : {SIGTSTP, SIGCONT}) {
    Child c = spawn(Mode::QuitKey);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("READY")) << c.output;
    c.output.clear();
    ::kill(c.pid, sig);
    if (sig == SIGTSTP) {
      // Nobody here does job control (the group is orphaned), so the stop itself is dropped by
      // the system; the terminal is still handed back first and taken again after.
      ASSERT_TRUE(c.read_until("\x1b[?1049l")) << c.output;
      ::kill(c.pid, SIGCONT);  // should the stop have taken effect after all
    }
    ASSERT_TRUE(c.read_until("\x1b[?1049h")) << sig << ": " << c.output;
    ASSERT_TRUE(c.read_until("READY")) << "the whole picture is drawn again: " << c.output;
    // Raw mode again: typed text and the quit key reach the application.
    c.send("abc");
    c.send("\x11");
    if (!c.read_until("RESULT")) {
      const int status = c.wait();
      FAIL() << "signal " << sig << " status " << status << ": " << c.output;
    }
    c.wait();
    EXPECT_NE(c.output.find("RESULT restored=1 error=[] text=[abc]"), std::string::npos) << sig << c.output;
  }
}

// A child that waits on g_release at a point of its mode's, until a byte comes on `release`.
struct HeldChild {
  Child c;
  int release = -1;
  HeldChild() = default;
  HeldChild(Child child, int write_end) : c(std::move(child)), release(write_end) {}
  HeldChild(HeldChild&& other) noexcept : c(std::move(other.c)), release(std::exchange(other.release, -1)) {}
  ~HeldChild() {
    if (release >= 0) ::close(release);
  }
};

HeldChild spawn_held(Mode mode) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  g_release = fds[0];
  HeldChild h{spawn(mode), fds[1]};
  ::close(fds[0]);
  return h;
}

// The terminal goes away (its hang-up reaches the child, which leads the terminal's session),
// `signals` are sent, then the child is let go on; its wait status.
int hang_up_and_release(HeldChild& h, const std::vector<int>& signals) {
  ::close(std::exchange(h.c.master, -1));
  for (int sig : signals) EXPECT_EQ(::kill(h.c.pid, sig), 0);
  // A child a signal has ended already reads nothing: the write then fails (EPIPE) instead of
  // ending this program with a SIGPIPE, whatever disposition it inherited. The wait says the rest.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &before);
  [[maybe_unused]] const ssize_t put = ::write(h.release, "x", 1);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(std::exchange(h.release, -1));
  int status = 0;
  const pid_t pid = std::exchange(h.c.pid, -1);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// The stop signals are held from the program's start to its end. One that came before the screen
// was up ends the run as soon as it starts. After the run, while the clean-up waits, the terminal
// going away (its hang-up, and more sent by hand) never ends the program, which finishes its
// clean-up; a SIGTERM or SIGINT then ends it at once.
TEST(TerminalOnPty, StopSignalsAreHeldFromTheStartToTheEnd) {
  {
    Child c = spawn(Mode::StoppedBeforeStart);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("RESULT")) << c.output;
    const int status = c.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(c.output.find("RESULT restored=1 error=[] text=[] signal=" + std::to_string(SIGHUP)), std::string::npos)
        << c.output;
  }
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent while the clean-up waits, after the terminal went away
    int ended_by;              // 0: the clean-up ran to its end
  };
  for (const Case& k : {Case{"hang-ups", {SIGHUP, SIGHUP}, 0}, Case{"a SIGTERM", {SIGHUP, SIGTERM}, SIGTERM},
                        Case{"a SIGINT", {SIGINT}, SIGINT}}) {
    SCOPED_TRACE(k.name);
    HeldChild h = spawn_held(Mode::CleanUpWaits);
    if (h.c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(h.c.read_until("READY")) << h.c.output;
    h.c.send("\x11");
    ASSERT_TRUE(h.c.read_until("CLEANUP")) << h.c.output;
    const int status = hang_up_and_release(h, k.signals);
    if (k.ended_by == 0)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == k.ended_by) << "status " << status;
  }
}

// A first SIGTERM or SIGINT that comes while the application's own stop runs (a quit already under
// way) lets that stop finish and still names the signal that ended the run: the program's status is
// 128 + its number.
TEST(TerminalOnPty, AStopSignalDuringTheAppsOwnStopEndsTheRunBySignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    HeldChild h = spawn_held(Mode::StopWaits);
    if (h.c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(h.c.read_until("READY")) << h.c.output;
    h.c.send("\x11");
    ASSERT_TRUE(h.c.read_until("STOPPING")) << h.c.output;
    ASSERT_EQ(::kill(h.c.pid, sig), 0);
    ASSERT_EQ(::write(h.release, "x", 1), 1);
    const int status = h.c.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(h.c.output.find("RESULT restored=1 error=[] text=[] signal=" + std::to_string(sig)), std::string::npos)
        << h.c.output;
  }
}

// A first stop signal while the program starts, the screen up and the terminal's output stalled
// (its reader reads nothing), ends the program at once with the status 128 + its number: the
// terminal's settings come back without waiting for the output to drain.
TEST(TerminalOnPty, AStopSignalDuringStartUpEndsItThoughTheTerminalIsStalled) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    g_said = said[1];
    Child c = spawn(Mode::StalledStartUp);
    ::close(said[1]);
    if (c.pid < 0) {
      ::close(said[0]);
      GTEST_SKIP() << "no pseudo-terminal here";
    }
    char byte = 0;
    const ssize_t got = ::read(said[0], &byte, 1);
    ::close(said[0]);
    ASSERT_EQ(got, 1) << "the child ended before its terminal was full";
    ASSERT_EQ(::kill(c.pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(zembra::testkit::wait_until([&] { return ::waitpid(c.pid, &status, WNOHANG) == c.pid; }))
        << "the end waits for the stalled terminal";
    c.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << "status " << status;
    termios settings{};
    ASSERT_EQ(::tcgetattr(c.master, &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "the terminal is left raw";
  }
}

// Before a sanitizer build's leak check, which stops every thread, the program leaves its
// terminal: a terminal that goes away then sends it no SIGCONT (which would take away the stop the
// checker waits for), even where the program leads the terminal's session and cannot make one of
// its own.
TEST(TerminalOnPty, AProgramThatLeftItsTerminalGetsNothingFromItsHangUp) {
  HeldChild h = spawn_held(Mode::LeavesTerminal);
  if (h.c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_TRUE(h.c.read_until("LEFT")) << h.c.output;
  const int status = hang_up_and_release(h, {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Continue and resize signals that arrive while the application quits are not acted on once the
// run has ended: the program ends normally with the terminal as it found it.
TEST(TerminalOnPty, SignalsArrivingDuringTheQuitAreHarmless) {
  for (int round = 0; round < 40; ++round) {
    Child c = spawn(Mode::QuitKey);
    if (c.pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(c.read_until("READY")) << c.output;
    c.send("\x11");
    for (int sig : {SIGCONT, SIGWINCH, SIGCONT}) ::kill(c.pid, sig);
    const bool ended = c.read_until("RESULT");
    const int status = c.wait();
    ASSERT_TRUE(ended) << "round " << round << " status " << status << ": " << c.output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    EXPECT_NE(c.output.find("RESULT restored=1 error=[]"), std::string::npos) << "round " << round << c.output;
  }
}

TEST(Terminal, RefusesWhenNotATerminal) {
  if (term::Terminal::available()) GTEST_SKIP() << "running on a terminal";
  EXPECT_THROW(term::Terminal t, std::runtime_error);
}

}  // namespace
