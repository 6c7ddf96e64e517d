#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/types.h>

#include "platform/process/group_end.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rt::awaitable;

namespace {

constexpr auto kLong = 60s;

// Gone, or a zombie waiting for a reaper that is not us.
bool process_is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Polls (without timing assertions) until the pid is dead or a generous bound passes.
awaitable<bool> eventually_dead(pid_t pid) {
  co_return co_await zembra::testkit::co_wait_until([pid] { return process_is_dead(pid); }, kLong);
}

TEST(ProcessRun, CapturesOutputsAndExitCode) {
  auto r = rt::run_until_complete(proc::run({"sh", "-c", "printf out; printf err >&2; exit 3"}));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timed_out);

  auto killed = rt::run_until_complete(proc::run({"sh", "-c", "kill -KILL $$"}));
  EXPECT_EQ(killed.exit_code, -SIGKILL);
}

TEST(ProcessRun, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  auto r = rt::run_until_complete(proc::run({"printf", "%s|%s", "a b;$HOME", "`id` *"}));
  EXPECT_EQ(r.out, "a b;$HOME|`id` *");
}

TEST(ProcessRun, FeedsLargeInputWhileReadingOutput) {
  // Bigger than any pipe buffer in both directions: needs concurrent I/O.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  proc::RunOptions o;
  o.input = input;
  auto r = rt::run_until_complete(proc::run({"cat"}, o));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);

  // A child that never reads its input: no SIGPIPE death for us, no hang.
  auto r2 = rt::run_until_complete(proc::run({"true"}, o));
  EXPECT_EQ(r2.exit_code, 0);
}

TEST(ProcessRun, WorkingFolderAndEnvironment) {
  auto dir = fs::canonical(fs::temp_directory_path());
  setenv("ZEMBRA_PROC_TEST_GONE", "present", 1);
  proc::RunOptions o;
  o.cwd = dir;
  o.env_overrides["ZEMBRA_PROC_TEST"] = "bar";
  o.env_overrides["ZEMBRA_PROC_TEST_GONE"] = std::nullopt;
  auto r = rt::run_until_complete(proc::run(
      {"sh", "-c", "pwd; echo \"$ZEMBRA_PROC_TEST\"; echo \"${ZEMBRA_PROC_TEST_GONE-unset}\""}, o));
  EXPECT_EQ(r.out, dir.string() + "\nbar\nunset\n");

  // A replaced environment holds only what was given (PATH from it finds sh).
  proc::RunOptions only;
  only.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ONLY", "1"}};
  auto r2 = rt::run_until_complete(proc::run({"sh", "-c", "echo \"$ONLY ${HOME-nohome}\""}, only));
  EXPECT_EQ(r2.out, "1 nohome\n");
}

TEST(ProcessRun, OurOpenDescriptorsDoNotLeakIntoTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto r = rt::run_until_complete(proc::run(
      {"sh", "-c", "if [ -e /proc/self/fd/$0 ]; then echo leaked; else echo closed; fi", std::to_string(fd)}));
  ::close(fd);
  EXPECT_EQ(r.out, "closed\n");
}

// Descriptors handed on arrive as 3, 4, … in the order given, whatever numbers they had here (one
// may already hold a number another is to take), and nothing else of ours comes with them.
TEST(ProcessRun, PassedDescriptorsArriveInOrderAndNothingElse) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::write(a[1], "first", 5), 5);
  ASSERT_EQ(::write(b[1], "second", 6), 6);
  ::close(a[1]);
  ::close(b[1]);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int stray = ::fcntl(null_fd, F_DUPFD, 10);  // deliberately without close-on-exec
  ::close(null_fd);
  ASSERT_GE(stray, 10);
  rt::run_until_complete([&]() -> awaitable<void> {
    proc::Options o;
    o.argv = {"sh", "-c",
              "cat <&3; echo; cat <&4; echo;"
              "for fd in 5 $0; do [ -e /proc/self/fd/$fd ] && echo \"leaked $fd\"; done; true",
              std::to_string(stray)};
    o.passed_fds = {b[0], a[0]};
    auto p = std::make_shared<proc::Process>(proc::Process::start(o));
    auto out = std::make_shared<proc::PipeCapture>();
    co_await proc::drain_pipe(p, false, out);
    EXPECT_EQ(out->kept, "second\nfirst\n");
    EXPECT_EQ(co_await p->wait(), 0);
  }());
  for (int fd : {a[0], b[0], stray}) ::close(fd);
}

TEST(ProcessRun, MergedStderrKeepsOrder) {
  proc::RunOptions o;
  o.merge_stderr = true;
  auto r = rt::run_until_complete(proc::run({"sh", "-c", "echo a; echo b >&2; echo c"}, o));
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRun, StartFailuresAreSpawnErrors) {
  auto expect_spawn_error = [](std::vector<std::string> argv, proc::RunOptions o, int err) {
    try {
      rt::run_until_complete(proc::run(std::move(argv), std::move(o)));
      ADD_FAILURE() << "expected a SpawnError";
    } catch (const proc::SpawnError& e) {
      EXPECT_EQ(e.code().value(), err) << e.what();
    }
  };
  expect_spawn_error({"zembra-no-such-program-xyz"}, {}, ENOENT);
  expect_spawn_error({"/no/such/path/prog"}, {}, ENOENT);
  proc::RunOptions bad_cwd;
  bad_cwd.cwd = "/no/such/folder";
  expect_spawn_error({"true"}, bad_cwd, ENOENT);
  expect_spawn_error({}, {}, EINVAL);
}

TEST(ProcessRun, TimeoutTerminatesTheWholeGroup) {
  proc::RunOptions o;
  o.timeout = 300ms;
  o.kill_grace = 5s;
  // The grandchild writes its pid, then both sleep; the pipe stays open.
  auto r = rt::run_until_complete(proc::run({"sh", "-c", "sleep 300 & echo $!; wait"}, o));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGTERM);
  // On a busy machine the time-out can come before the shell started the grandchild; when it had
  // started (it said its pid), it must be gone with the group.
  if (!r.out.empty()) EXPECT_TRUE(rt::run_until_complete(eventually_dead(std::stoi(r.out))));
}

TEST(ProcessRun, GrandchildIgnoringSigtermIsKilledAfterTheGrace) {
  // The run is ended once the grandchild ignores SIGTERM (it says so by writing its pid), so no
  // time limit races the shell's start; ending by time-out goes the same way (terminate()).
  rt::run_until_complete([]() -> awaitable<void> {
    auto pid_file = fs::temp_directory_path() / ("zembra-grace-" + std::to_string(::getpid()));
    fs::remove(pid_file);
    auto runner = rt::spawn([](fs::path pf) -> awaitable<void> {
      proc::RunOptions o;
      o.kill_grace = 300ms;
      // An ignored signal stays ignored across exec, so this sleep shrugs off SIGTERM.
      std::vector<std::string> argv{"sh", "-c", "sh -c \"trap '' TERM; echo \\$\\$ > '$0'; exec sleep 300\" & wait",
                                    pf.string()};
      co_await proc::run(argv, o);
    }(pid_file));
    std::string pid_text;
    for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
      co_await rt::sleep(20ms);
      std::ifstream(pid_file) >> pid_text;
    }
    fs::remove(pid_file);
    EXPECT_FALSE(pid_text.empty());
    if (pid_text.empty()) co_return;
    runner.cancel();
    EXPECT_TRUE(co_await rt::wait_done(runner, kLong));
    EXPECT_TRUE(co_await eventually_dead(std::stoi(pid_text)));
  }());
}

TEST(ProcessRun, CancellingTheRunEndsTheGroupAndRethrows) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto pid_file = fs::temp_directory_path() / ("zembra-proc-" + std::to_string(::getpid()));
    fs::remove(pid_file);
    auto runner = rt::spawn([](fs::path pf) -> awaitable<void> {
      // (A named vector: g++ 12 rejects a braced list inside co_await.)
      std::vector<std::string> argv{"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", pf.string()};
      co_await proc::run(argv);
    }(pid_file));
    std::string pid_text;
    co_await zembra::testkit::co_wait_until([&] { return static_cast<bool>(std::ifstream(pid_file) >> pid_text); },
                                            kLong);
    EXPECT_FALSE(pid_text.empty());
    if (pid_text.empty()) co_return;
    runner.cancel();
    EXPECT_TRUE(co_await rt::wait_done(runner, kLong));
    EXPECT_TRUE(runner.cancelled());
    EXPECT_TRUE(co_await eventually_dead(std::stoi(pid_text)));
    fs::remove(pid_file);
  }());
}

TEST(ProcessWait, CancelTerminatesThenKillsAfterTheGraceAndRethrows) {
  rt::run_until_complete([]() -> awaitable<void> {
    proc::Options o;
    // Ignores SIGTERM, so only the SIGKILL after the grace period ends it.
    o.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    o.kill_grace = 200ms;
    auto p = std::make_shared<proc::Process>(proc::Process::start(o));
    char c;
    co_await asio::async_read(*p->stdout_pipe(), asio::buffer(&c, 1), asio::use_awaitable);
    auto waiter = rt::spawn([](std::shared_ptr<proc::Process> pp) -> awaitable<void> {
      co_await pp->wait();
    }(p));
    co_await rt::sleep(20ms);
    waiter.cancel();
    EXPECT_TRUE(co_await rt::wait_done(waiter, kLong));
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_TRUE(p->returncode().has_value());  // reaped before Cancelled came out
    EXPECT_EQ(p->returncode().value_or(0), -SIGKILL);
  }());
}

TEST(ProcessWait, WaitForGivesUpWithoutTouchingTheChild) {
  rt::run_until_complete([]() -> awaitable<void> {
    proc::Options o;
    o.argv = {"sleep", "300"};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto p = proc::Process::start(o);
    EXPECT_EQ(co_await p.wait_for(50ms), std::nullopt);
    EXPECT_FALSE(process_is_dead(p.pid()));
    EXPECT_EQ(co_await p.terminate(), -SIGTERM);
    EXPECT_EQ(co_await p.wait(), -SIGTERM);
  }());
}

// The exit watch sees the child end while a process it left holds its output, and a cancelled
// watch leaves the child alone.
TEST(ProcessWait, ExitedSeesTheExitNotThePipeAndACancelledWatchTouchesNothing) {
  rt::run_until_complete([]() -> awaitable<void> {
    proc::Options o;
    o.argv = {"sh", "-c", "sleep 300 & read line; exit 7"};
    o.stdin_mode = proc::Stdio::Pipe;
    auto p = std::make_shared<proc::Process>(proc::Process::start(o));
    auto cancelled = rt::spawn([](std::shared_ptr<proc::Process> pp) -> awaitable<void> { co_await pp->exited(); }(p));
    auto rc = std::make_shared<int>(0);
    auto watch = rt::spawn([](std::shared_ptr<proc::Process> pp, std::shared_ptr<int> rc) -> awaitable<void> {
      *rc = co_await pp->exited();
    }(p, rc));
    co_await rt::sleep(50ms);
    cancelled.cancel();
    EXPECT_TRUE(co_await rt::wait_done(cancelled, kLong));
    EXPECT_FALSE(process_is_dead(p->pid()));
    EXPECT_FALSE(watch.done());
    p->close_stdin();
    EXPECT_TRUE(co_await rt::wait_done(watch, kLong)) << "the watch waited for the pipe";
    EXPECT_EQ(*rc, 7);
    p->send_signal(SIGKILL);  // the sleep left in the group
  }());
}

// A leader whose group ends with it: what it left in its group is killed before it is reaped (while
// its zombie still holds the group's id); a process in a session of its own lives on.
TEST(ProcessWait, AGroupThatEndsWithItsLeaderIsKilledBeforeTheReap) {
  rt::run_until_complete([]() -> awaitable<void> {
    zembra::testkit::TempDir dir;
    const std::string up = (dir / "up").string();
    proc::Options o;
    // The second sleeper has left the group (its setsid is done) before the leader exits.
    o.argv = {"sh", "-c",
              "sleep 300 >/dev/null & echo $!; setsid sh -c 'touch \"$0\"; exec sleep 300' '" + up +
                  "' >/dev/null & echo $!; while [ ! -e '" + up + "' ]; do sleep 0.01; done; exit 3"};
    o.end_group_with_leader = true;
    auto p = std::make_shared<proc::Process>(proc::Process::start(o));
    auto out = std::make_shared<proc::PipeCapture>();
    co_await proc::drain_pipe(p, false, out);
    EXPECT_EQ(co_await p->wait(), 3);
    pid_t in_group = 0, own_session = 0;
    std::istringstream(out->kept) >> in_group >> own_session;
    EXPECT_GT(own_session, 0) << out->kept;
    if (own_session <= 0) co_return;
    EXPECT_TRUE(co_await eventually_dead(in_group));
    EXPECT_FALSE(p->group_alive());
    co_await rt::sleep(200ms);
    EXPECT_FALSE(process_is_dead(own_session)) << "a process outside the group was killed";
    ::kill(own_session, SIGKILL);
  }());
}

// The signals this program ignores for good (SIGIO, SIGXFSZ) and SIGPIPE, which it ignores once it
// starts children, are at their defaults in every child, however it is started: with posix_spawn,
// or by the launcher that runs without the C library for a child that ends with the program. A
// command run under a file-size limit must die of it as it would from the user's shell, not meet
// EFBIG it never asked for.
class ChildSignals : public ::testing::TestWithParam<bool> {};

TEST_P(ChildSignals, WhatThisProgramIgnoresIsAtItsDefaultInTheChild) {
  struct sigaction before[3]{};
  constexpr int kIgnored[] = {SIGIO, SIGXFSZ, SIGPIPE};
  for (std::size_t i = 0; i < std::size(kIgnored); ++i) ::sigaction(kIgnored[i], nullptr, &before[i]);
  proc::ignore_stray_signals();
  ::signal(SIGPIPE, SIG_IGN);
  proc::RunOptions o;
  o.end_with_program = GetParam();
  // grep reads its own status: what it was started with, SIG_IGN surviving the exec.
  const auto r = rt::run_until_complete(proc::run({"grep", "^SigIgn:", "/proc/self/status"}, o));
  for (std::size_t i = 0; i < std::size(kIgnored); ++i) ::sigaction(kIgnored[i], &before[i], nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const unsigned long long ignored = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
  for (int sig : kIgnored) EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << ::sigabbrev_np(sig) << " ignored: " << r.out;
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildSignals, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "EndsWithTheProgram" : "Spawned");
});

// And a child really ends of SIGXFSZ at its file-size limit while this program lives on.
TEST(ChildFileSizeLimit, AChildPastItEndsOfSigxfszWhileThisProgramLivesOn) {
  struct sigaction before {};
  ::sigaction(SIGXFSZ, nullptr, &before);
  proc::ignore_stray_signals();
  zembra::testkit::TempDir dir;
  const std::string file = (dir / "grown").string();
  proc::RunOptions o;
  o.end_with_program = true;
  const auto r = rt::run_until_complete(
      proc::run({"sh", "-c", "ulimit -f 1; exec head -c 4096 /dev/zero > \"$0\"", file}, o));
  ::sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(r.exit_code, -SIGXFSZ) << r.err;
}

TEST(ProcessPipes, TalkToAChildThroughItsPipes) {
  rt::run_until_complete([]() -> awaitable<void> {
    proc::Options o;
    o.argv = {"sh", "-c", "read line; echo \"got $line\"; echo oops >&2"};
    o.stdin_mode = proc::Stdio::Pipe;
    auto p = proc::Process::start(o);
    std::string msg = "hello\n";
    co_await asio::async_write(*p.stdin_pipe(), asio::buffer(msg), asio::use_awaitable);
    p.close_stdin();
    EXPECT_EQ(p.stdin_pipe(), nullptr);
    std::string out;
    char buf[256];
    for (;;) {
      std::error_code ec;
      auto n = co_await p.stdout_pipe()->async_read_some(asio::buffer(buf),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      out.append(buf, n);
      if (ec) break;
    }
    EXPECT_EQ(out, "got hello\n");
    EXPECT_NE(p.stderr_pipe(), nullptr);
    EXPECT_EQ(co_await p.wait(), 0);
  }());
}

TEST(ProcessLifetime, DestroyingARunningProcessKillsItsGroup) {
  pid_t leader = -1;
  {
    proc::Options o;
    o.argv = {"sleep", "300"};
    auto p = proc::Process::start(o);
    leader = p.pid();
    EXPECT_FALSE(process_is_dead(leader));
  }
  // Reaped by the destructor, so the pid no longer exists at all.
  EXPECT_TRUE(process_is_dead(leader));
}

TEST(ProcessLifetime, ADetachedChildOutlivesItsObjectAndIsReapedLater) {
  rt::run_until_complete([]() -> awaitable<void> {
    zembra::testkit::TempDir dir;
    const std::string gate = (dir / "gate").string();
    pid_t pid = -1;
    {
      proc::Options o;
      // Ends when the gate appears, not after a time: a slow machine checks it alive all the same.
      o.argv = {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", gate};
      o.stdout_mode = proc::Stdio::Null;
      auto p = proc::Process::start(o);
      pid = p.pid();
      p.detach();
    }
    EXPECT_FALSE(process_is_dead(pid));
    dir.write("gate", "");
    // Once it ends the loop reaps it: the pid disappears instead of staying a zombie.
    EXPECT_TRUE(co_await zembra::testkit::co_wait_until([pid] { return !fs::exists("/proc/" + std::to_string(pid)); },
                                                        kLong));
  }());
}

}  // namespace

namespace {

// Our children that have not been reaped (running or zombies), from /proc; the watch that ends
// git's process groups with this program, once a git ran here, lives as long as the program.
int children_of_this_process() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(group_end::watch_pid())) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    std::string ppid;
    if (rest >> state >> ppid && ppid == self) ++count;
  }
  return count;
}

}  // namespace

// Orphans handed to us as subreaper are reaped as they end, without waiting for another child to
// be started or waited for.
TEST(ProcessReaper, AdoptedOrphansAreReapedAsTheyEnd) {
  proc::become_child_subreaper();
  for (int i = 0; i < 5; ++i) {
    const auto r = rt::run_until_complete(proc::run({"/bin/sh", "-c", "(sleep 0.2 &); exit 0"}));
    ASSERT_EQ(r.exit_code, 0);
  }
  // The loop runs (as it does in the program, idle between commands) until the orphans are gone;
  // the deadline only bounds a failure.
  const int left = rt::run_until_complete([]() -> rt::awaitable<int> {
    const auto deadline = rt::now() + std::chrono::seconds(60);
    while (children_of_this_process() > 0 && rt::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(20));
    co_return children_of_this_process();
  }());
  EXPECT_EQ(left, 0);
}
