// The end of a run, through the real program: a stop signal during start-up, and the clean-up after
// the screen is gone. The usage file (--usage) takes the line in a pipe or the terminal, and on a
// FIFO no one reads, a pipe whose reader has gone or a lock another holder keeps holds nothing up.
// While the clean-up waits, the terminal going away does not end zembra, which finishes its
// clean-up once it can; a SIGTERM ends it at once.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;

class RunEndInTmux : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path().string()},
            {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
            {"ZEMBRA_README_URL", ""},
            {"TERM", "xterm-256color"}};
  }
  std::unique_ptr<TmuxSession> start(const fs::path& usage) {
    auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string(), "--usage", usage.string()},
                                             project_.path(), environment(), 100, 30);
    EXPECT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
    return app;
  }
  // The zembra process in the pane (the child of the pane's witness).
  static pid_t program_pid(const TmuxSession& app) {
    const std::string witness = rstrip_lines(app.tmux({"display-message", "-p", "-t", "app", "#{pane_pid}"}).output);
    std::ifstream children("/proc/" + witness + "/task/" + witness + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
  }
  // Whether `pid` holds `file` open.
  static bool holds_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
      if (fs::read_symlink(it->path(), ec) == file) return true;
    return false;
  }
  // Whether `pid` ignores SIGPIPE (its status's SigIgn, bit n-1 for signal n).
  static bool ignores_sigpipe(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1ULL;
    ADD_FAILURE() << "no SigIgn line for " << pid;
    return false;
  }
  std::string log_text() const {
    std::string text;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_.path() / "logs", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) text += testkit::read_file(it->path());
    return text;
  }
  TempDir home_;
  TempDir project_;
};

TEST_F(RunEndInTmux, AUsageFifoNoOneReadsHoldsNothingUp) {
  const fs::path fifo = home_.path() / "usage.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto app = start(fifo);
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
  EXPECT_EQ(app->exit_status(), 0);
  EXPECT_NE(log_text().find("All write methods failed for usage file " + fifo.string()), std::string::npos)
      << log_text();
}

// A lock another holder keeps for good (a stopped run) holds the end back only briefly: the line is
// appended without it, and the log says so.
TEST_F(RunEndInTmux, AUsageLockHeldForGoodHoldsNothingUp) {
  const fs::path usage = home_.path() / "usage.jsonl";
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } lock{::open(usage.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  ASSERT_GE(lock.fd, 0);
  ASSERT_EQ(::flock(lock.fd, LOCK_EX), 0);
  auto app = start(usage);
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
  EXPECT_EQ(app->exit_status(), 0);
  EXPECT_NE(testkit::read_file(usage).find("\"input_tokens\""), std::string::npos);
  EXPECT_NE(log_text().find("Usage file " + usage.string() + " stayed locked by another process"), std::string::npos)
      << log_text();
}

// Wherever the usage file's open does not wait, the line goes there: a pipe as bash names a
// process substitution (/dev/fd/63), and the terminal as /dev/stderr names it.
TEST_F(RunEndInTmux, AUsagePipeOrTheTerminalTakesTheLine) {
  const fs::path taken = home_.path() / "taken-from-the-pipe";
  struct Case {
    const char* name;
    std::string usage;  // the --usage argument, as bash reads it
  };
  for (const Case& c : {Case{"a pipe", ">(cat > " + quote_for_shell(taken.string()) + ")"}, Case{"the terminal", "/dev/stderr"}}) {
    SCOPED_TRACE(c.name);
    const std::string command = "exec " + quote_for_shell(zembra_binary().string()) + " --usage " + c.usage;
    TmuxSession app({"bash", "-c", command}, project_.path(), environment(), 100, 30);
    ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
    app.send_keys({"C-q"});
    ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
    EXPECT_EQ(app.exit_status(), 0);
    if (c.usage == "/dev/stderr") {
      EXPECT_TRUE(app.wait_for_text("\"input_tokens\"")) << app.last_screen();
    } else {
      // cat writes once zembra's end of the pipe has closed.
      EXPECT_TRUE(testkit::wait_until([&] {
        std::error_code ec;
        return fs::exists(taken, ec) && testkit::read_file(taken).find("\"input_tokens\"") != std::string::npos;
      })) << (fs::exists(taken) ? testkit::read_file(taken) : "(no file)");
    }
    EXPECT_EQ(log_text().find("All write methods failed"), std::string::npos) << log_text();
  }
}

// A usage pipe whose reader has gone before the line is written (a `>(...)` that ended) fails the
// write: zembra ends as it would have, by its own exit, and the log says the line was not taken.
// Run where no program can be found, so none is started: SIGPIPE is still at its default, which
// would end zembra with the write.
TEST_F(RunEndInTmux, AUsagePipeWhoseReaderHasGoneEndsNothing) {
  TempDir empty_bin;
  // bash has waited for the reader's end before zembra starts: its end of the pipe is closed.
  const std::string command = "exec 3> >(exit 0); wait $!; export PATH=" + quote_for_shell(empty_bin.path().string()) +
                              "; exec " + quote_for_shell(zembra_binary().string()) + " --usage /dev/fd/3";
  TmuxSession app({"bash", "-c", command}, project_.path(), environment(), 100, 30);
  ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  const pid_t program = program_pid(app);
  ASSERT_GT(program, 0);
  EXPECT_FALSE(ignores_sigpipe(program)) << "a program has been started: the case cannot show the fault";
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  ASSERT_TRUE(app.recorded_end().has_value());
  EXPECT_FALSE(app.recorded_end()->by_signal) << "ended by signal " << app.recorded_end()->number;
  EXPECT_EQ(app.recorded_end()->number, 0);
  EXPECT_NE(log_text().find("All write methods failed for usage file /dev/fd/3"), std::string::npos) << log_text();
}

// A first SIGTERM or SIGINT during start-up, before the screen is up, ends zembra at once by its
// own exit, with the status 128 + the signal's number, the terminal as it was. Start-up is held at
// a known point: the terminal's description, read before anything else, is a FIFO with nothing in
// it yet.
TEST_F(RunEndInTmux, AStopSignalDuringStartUpEndsItWith128PlusTheSignal) {
  const fs::path terminfo = home_.path() / "terminfo";
  fs::create_directories(terminfo / "x");
  const fs::path entry = terminfo / "x" / "xterm-256color";
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  // Held open at both ends: zembra's open goes through, and its read waits for bytes.
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } held{::open(entry.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_GE(held.fd, 0);
  auto env = environment();
  env["TERMINFO"] = terminfo.string();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TmuxSession app({zembra_binary().string()}, project_.path(), env, 100, 30);
    pid_t program = 0;
    const auto reads_the_entry = [&] {
      if (program <= 0) program = program_pid(app);
      return program > 0 && holds_open(program, entry);
    };
    ASSERT_TRUE(testkit::wait_until(reads_the_entry)) << app.capture();
    ASSERT_EQ(::kill(program, sig), 0);
    ASSERT_TRUE(testkit::wait_until([&] { return app.recorded_end().has_value(); })) << app.capture();
    EXPECT_FALSE(app.recorded_end()->by_signal) << "ended by the signal's default action";
    EXPECT_EQ(app.recorded_end()->number, 128 + sig);
    EXPECT_EQ(rstrip_lines(app.tmux({"display-message", "-p", "-t", "app", "#{alternate_on}"}).output), "0");
    const std::string tty = rstrip_lines(app.tmux({"display-message", "-p", "-t", "app", "#{pane_tty}"}).output);
    const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << tty;
    termios modes{};
    EXPECT_EQ(::tcgetattr(fd, &modes), 0);
    ::close(fd);
    EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "the terminal is left raw";
  }
}

// While the clean-up waits (here for the usage file's lock, which another run holds and which the
// clean-up tries for a while before it appends without), the terminal going away does not end
// zembra, which finishes its clean-up; a SIGTERM ends it at once, and the tmux harness tells that
// end from zembra's own exit. A round whose signals came only once that while was over (a loaded
// machine) shows nothing and is run again.
TEST_F(RunEndInTmux, TheTerminalGoingAwayLeavesTheCleanUpToFinishAndSigtermEndsIt) {
  const fs::path usage = home_.path() / "usage.jsonl";
  // Whether the line is in the usage file yet.
  const auto written = [&] { return testkit::read_file(usage).find("\"input_tokens\"") != std::string::npos; };
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "the terminal goes away");
    // One round; true once it has shown the case.
    const auto round = [&]() -> bool {
      std::unique_ptr<TmuxSession> app;  // goes after the lock, should a check fail
      struct Held {
        int fd;
        ~Held() { ::close(fd); }
      } lock{::open(usage.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
      const int held = lock.fd;
      EXPECT_GE(held, 0);
      EXPECT_EQ(::flock(held, LOCK_EX), 0);
      app = start(usage);
      const pid_t program = program_pid(*app);
      EXPECT_GT(program, 0);
      if (program <= 0) return true;
      app->send_keys({"C-q"});
      // At the usage file: the screen is gone and the clean-up tries for the lock.
      EXPECT_TRUE(testkit::wait_until([&] { return holds_open(program, usage) || app->recorded_end().has_value(); }))
          << app->capture();
      bool shown = false;
      if (terminate) {
        if (holds_open(program, usage) && !written() && ::kill(program, SIGTERM) == 0) {
          EXPECT_TRUE(testkit::wait_until([&] { return app->recorded_end().has_value(); }));
          // Ended by its own exit with the line written: the SIGTERM came after the clean-up.
          shown = app->recorded_end() && (app->recorded_end()->by_signal || !written());
          if (shown) {
            EXPECT_TRUE(app->recorded_end()->by_signal) << "a SIGTERM did not end the clean-up that waits";
            EXPECT_EQ(app->recorded_end()->number, SIGTERM);
            // The harness tells such an end from zembra's own exit: a case that did not mean it fails.
            EXPECT_NONFATAL_FAILURE(app.reset(), "zembra was ended by signal 15 (SIGTERM) instead of ending by its own exit");
          }
        }
      } else if (holds_open(program, usage) && !written()) {
        // The server's hang-up, then the one the shell that held a terminal sends, and one more.
        app->tmux({"kill-server"});
        bool sent = true;
        for (int i = 0; i < 2; ++i) sent = sent && ::kill(program, SIGHUP) == 0;
        // Sent while the clean-up still waits: they are the program's before it can go on.
        shown = sent && !written();
        ::flock(held, LOCK_UN);
        EXPECT_TRUE(testkit::wait_until([&] { return app->recorded_end().has_value(); }));
        if (app->recorded_end()) {
          EXPECT_FALSE(app->recorded_end()->by_signal) << "ended by signal " << app->recorded_end()->number;
          EXPECT_EQ(app->recorded_end()->number, 0);
        }
        // Its clean-up ran to its end: the usage line was written.
        EXPECT_TRUE(written());
      }
      app.reset();
      fs::remove(usage);
      return shown;
    };
    EXPECT_TRUE(testkit::wait_until(round, std::chrono::minutes(3), std::chrono::milliseconds(0)));
  }
}

}  // namespace
}  // namespace zembra::test
