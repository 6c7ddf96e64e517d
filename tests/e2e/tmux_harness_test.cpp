// The tmux driver itself: a program that crashes fails the running test with its signal and exit
// status, even when the test waits for nothing more. And what a test program keeps and leaves: a
// failed test's logs, its sessions' included, and nothing at all when it is stopped; and the stacks
// of its threads when it dies of a fault.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "foundation/logger.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"
#include "support/leftover_watch.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

TEST(TmuxDriver, ACrashedProgramFailsTheTestWithItsSignal) {
  EXPECT_NONFATAL_FAILURE(
      {
        TempDir dir;
        TmuxSession session({"sh", "-c", "kill -SEGV $$"}, dir.path(), {}, 80, 24);
        // The wait stops at the crash instead of running out its time, and says why.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.wait_for_text("never shown", std::chrono::minutes(10)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::kConditionLimit);
        EXPECT_NE(session.last_screen().find("ended by signal 11 (SIGSEGV"), std::string::npos)
            << session.last_screen();
      },
      "exit status 139");
}

// A private server that has ended, or can no longer be reached, stops the wait at once, and the
// failure names its socket (never a server of tmux's default folder).
TEST(TmuxDriver, AServerThatHasGoneFailsTheWaitAtOnceNamingItsSocket) {
  struct Case {
    const char* name;
    bool kill_server;  // else its folder goes, socket and all
    const char* said;
  };
  for (const Case& c : {Case{"killed", true, ") has ended while its session lasts"},
                        Case{"folder removed", false, ") can no longer be reached: its socket is gone"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TmuxSession session({"sleep", "600"}, dir.path(), {}, 80, 24);
    const pid_t server = std::stoi(session.tmux({"display-message", "-p", "#{pid}"}).output);
    const std::string socket = rstrip_lines(session.tmux({"display-message", "-p", "#{socket_path}"}).output);
    ASSERT_GT(server, 0);
    if (c.kill_server)
      ASSERT_EQ(::kill(server, SIGKILL), 0);
    else
      std::filesystem::remove_all(std::filesystem::path(socket).parent_path());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.wait_for_text("never shown", std::chrono::minutes(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, testkit::kConditionLimit);
    EXPECT_NE(session.last_screen().find("the test's private tmux server (socket " + socket + ", pid " +
                                         std::to_string(server) + c.said),
              std::string::npos)
        << session.last_screen();
    if (!c.kill_server) {
      EXPECT_NE(session.last_screen().find("; its folder " + std::filesystem::path(socket).parent_path().string() +
                                           " was removed"),
                std::string::npos)
          << session.last_screen();
      ::kill(server, SIGKILL);  // out of reach of the session's own kill-server
    }
  }
}

// The pane's witness passes the terminal's hang-up on to its program however early it comes: one
// that falls while the witness's child is still on its way to the program ends it all the same.
TEST(TmuxDriver, TheWitnessPassesOnAHangUpThatComesAsItStartsItsProgram) {
  TempDir dir;
  const std::string witness = (zembra_binary().parent_path() / "zembra-exit_witness").string();
  const std::string record = (dir.path() / "status").string();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(record);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {witness, record, "sleep", "600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, witness.c_str(), &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
    // The hang-up goes out the moment the witness has a child, as a server killed just then sends it.
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    pid_t program = 0;
    ASSERT_TRUE(testkit::wait_until([&] {
      std::ifstream in(children);
      return static_cast<bool>(in >> program);
    }, testkit::kConditionLimit, std::chrono::milliseconds(0)));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    int status = 0;
    const bool ended = testkit::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program did not hear the hang-up";
    std::ifstream in(record);
    std::string how;
    std::getline(in, how);
    EXPECT_EQ(how, "signal 1");
  }
}

}  // namespace
}  // namespace zembra::test

namespace zembra::test {
namespace {

namespace fs = std::filesystem;

// The inner halves below run only as a child of their outer halves, which set this variable.
constexpr const char* kInnerCase = "ZEMBRA_TEST_HARNESS_INNER";

std::string inner_case() {
  const char* value = std::getenv(kInnerCase);
  return value == nullptr ? std::string() : value;
}

// A test that logs, and whose session's program logs into a home that goes with the test; it
// fails when its outer half asks it to.
TEST(TestLogs, InnerCase) {
  const std::string mode = inner_case();
  if (mode != "fail" && mode != "pass") GTEST_SKIP() << "run by TestLogs.AFailedTestKeepsWhatItAndItsSessionsLogged";
  logger::get("harness")->warn("the test's own record");
  {
    TempDir home;
    TmuxSession session({"sh", "-c", "mkdir -p \"$ZEMBRA_LOG_DIR\" && echo the session record > \"$ZEMBRA_LOG_DIR/zembra.log\""},
                        home.path(), {{"ZEMBRA_LOG_DIR", (home.path() / "logs").string()}}, 80, 24);
    ASSERT_TRUE(session.wait_for_exit()) << session.last_screen();
  }
  if (mode == "fail") ADD_FAILURE() << "failing on purpose";
}

TEST(TestLogs, AFailedTestKeepsWhatItAndItsSessionsLogged) {
  for (const std::string mode : {"fail", "pass"}) {
    SCOPED_TRACE(mode);
    proc::RunOptions o;
    o.env_overrides[kInnerCase] = mode;
    o.env_overrides["ZEMBRA_LOG_DIR"] = std::nullopt;  // the child makes its own folder, as under ctest
    o.merge_stderr = true;
    const auto r = rt::run_until_complete(proc::run(testkit::test_rerun_argv("TestLogs.InnerCase"), o));
    const std::string marker = "Test logs kept in ";
    const auto at = r.out.find(marker);
    if (mode == "pass") {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(at, std::string::npos) << r.out;
      continue;
    }
    EXPECT_NE(r.exit_code, 0) << r.out;
    ASSERT_NE(at, std::string::npos) << r.out;
    const fs::path kept = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    struct Remove {
      fs::path folder;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(folder, ec);
      }
    } remove{kept};
    EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(kept.filename().string().starts_with("zembra-test-logs-e2e_tests-")) << kept;
    EXPECT_NE(read_text(kept / "tests.log").find("harness - warning - the test's own record"), std::string::npos);
    EXPECT_EQ(read_text(kept / "TestLogs.InnerCase/session-0/zembra.log"), "the session record\n");
  }
}

// A test holding a tmux server (its program in the pane), a home, and a folder of the helpers,
// that waits to be stopped; it tells its outer half what it holds once it holds it all.
TEST(TestLeftovers, InnerCase) {
  const std::string report = inner_case();
  if (report.empty() || report == "fail" || report == "pass")
    GTEST_SKIP() << "run by TestLeftovers.AStoppedTestProgramLeavesNoServerProcessOrFolder";
  TempDir home;
  testkit::TempDir scratch;
  TmuxSession session({"sleep", "600"}, home.path(), {}, 80, 24);
  const std::string pane = rstrip_lines(session.tmux({"display-message", "-p", "-t", "app", "#{pane_pid}"}).output);
  const fs::path socket = rstrip_lines(session.tmux({"display-message", "-p", "#{socket_path}"}).output);
  const std::string server = rstrip_lines(session.tmux({"display-message", "-p", "#{pid}"}).output);
  std::ofstream(report + ".part") << pane << "\n"
                                  << server << "\n"
                                  << home.path().string() << "\n"
                                  << scratch.path().string() << "\n"
                                  << socket.parent_path().string() << "\n"
                                  << std::getenv("ZEMBRA_LOG_DIR") << "\n";
  fs::rename(report + ".part", report);
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

// Ctrl+C reaches the test program's whole group; a time-out's kill, the program alone. Neither
// lets it end its servers or remove its folders: its watch does.
TEST(TestLeftovers, AStoppedTestProgramLeavesNoServerProcessOrFolder) {
  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    testkit::TempDir outside;
    const fs::path report = outside.path() / "held";
    proc::Options o;
    o.argv = testkit::test_rerun_argv("TestLeftovers.InnerCase");
    o.env_overrides[kInnerCase] = report.string();
    o.env_overrides["ZEMBRA_LOG_DIR"] = std::nullopt;
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto inner = proc::Process::start(o);
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(report); }));
    std::ifstream in(report);
    std::vector<std::string> held;
    for (std::string line; std::getline(in, line);) held.push_back(line);
    ASSERT_EQ(held.size(), 6u);
    const pid_t pane = std::stoi(held[0]), server = std::stoi(held[1]);
    const unsigned long long pane_start = proc::start_ticks(pane), server_start = proc::start_ticks(server);
    ASSERT_NE(pane_start, 0u);
    ASSERT_NE(server_start, 0u);
    if (sig == SIGINT)
      inner.send_signal(SIGINT);  // to its group, as the terminal's Ctrl+C
    else
      ::kill(inner.pid(), SIGKILL);
    EXPECT_EQ(rt::run_until_complete(inner.wait()), -sig);
    const auto ended = [](pid_t pid, unsigned long long start) { return proc::start_ticks(pid) != start; };
    EXPECT_TRUE(testkit::wait_until([&] { return ended(pane, pane_start) && ended(server, server_start); }))
        << "the tmux server or the program in its pane still runs";
    for (std::size_t i = 2; i < held.size(); ++i)
      EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(held[i]); })) << held[i] << " is still there";
  }
}

// A test program started again by a test makes its working folder inside the running program's,
// and removes it as it ends (or its watch does, once it was killed): that removal may meet the
// running program's own removal of its folder as it ends. The inner half stands for such a child:
// the folder it leaves in its working folder is removed by another thread while the program ends.
constexpr const char* kRacingRemovalInner = "ZEMBRA_TEST_RACING_REMOVAL_INNER";

TEST(TestLeftovers, RacingRemovalInner) {
  if (std::getenv(kRacingRemovalInner) == nullptr)
    GTEST_SKIP() << "run by TestLeftovers.TheWorkingFolderGoesWhileAFolderInItIsRemovedAtTheSameTime";
  const fs::path child = fs::current_path() / "zembra-test-cwd-child";
  const int events = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(events, 0);
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = child / std::to_string(i);
    fs::create_directories(folder);
    for (int j = 0; j < 50; ++j) std::ofstream(folder / std::to_string(j));
    ASSERT_GE(::inotify_add_watch(events, folder.c_str(), IN_DELETE), 0);
  }
  // Once the program's removal has begun (its first file gone), the folder it comes to last goes
  // under it.
  std::thread([events, child] {
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (::read(events, event, sizeof event) <= 0) return;
    fs::path last;
    std::error_code ec;
    for (fs::directory_iterator it(child, ec), end; !ec && it != end; it.increment(ec)) last = it->path();
    fs::remove_all(last, ec);
  }).detach();
}

TEST(TestLeftovers, TheWorkingFolderGoesWhileAFolderInItIsRemovedAtTheSameTime) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    testkit::TempDir temp;
    proc::RunOptions o;
    o.env_overrides[kRacingRemovalInner] = "1";
    o.env_overrides["TMPDIR"] = temp.path().string();
    o.env_overrides["ZEMBRA_TEST_WORKING_FOLDER"] = std::nullopt;  // its working folder in that TMPDIR
    o.merge_stderr = true;
    const auto r = rt::run_until_complete(proc::run(testkit::test_rerun_argv("TestLeftovers.RacingRemovalInner"), o));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // Removed as the program ended, not left to its watch.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path().filename().string());
    ASSERT_TRUE(left.empty()) << testing::PrintToString(left);
  }
}

// The inner half of the fault report's test: aborts in a frame of its own, or forks a child that
// does and says how the child ended.
constexpr const char* kFaultInner = "ZEMBRA_TEST_FAULT_INNER";

[[gnu::noinline]] [[noreturn]] void abort_in_a_frame_of_its_own() {
  std::abort();
}

TEST(FaultReport, InnerCase) {
  const char* mode = std::getenv(kFaultInner);
  if (mode == nullptr) GTEST_SKIP() << "run by FaultReport.ATestProgramThatDiesOfAFaultPrintsItsThreadsStacks";
  if (std::string(mode) == "abort") abort_in_a_frame_of_its_own();
  const pid_t child = ::fork();
  if (child == 0) abort_in_a_frame_of_its_own();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::printf("the forked child ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(FaultReport, ATestProgramThatDiesOfAFaultPrintsItsThreadsStacks) {
  // Where only an administrator may trace a process, gdb cannot read the stacks.
  std::string yama;
  std::getline(std::ifstream("/proc/sys/kernel/yama/ptrace_scope"), yama);
  if (::geteuid() != 0 && !yama.empty() && yama != "0" && yama != "1")
    GTEST_SKIP() << "ptrace_scope " << yama << " lets no ordinary user attach gdb";
  const auto run_inner = [](const std::string& mode) {
    proc::RunOptions o;
    o.env_overrides[kFaultInner] = mode;
    o.merge_stderr = true;
    return rt::run_until_complete(proc::run(testkit::test_rerun_argv("FaultReport.InnerCase"), o));
  };
  const auto aborted = run_inner("abort");
  // It still dies of its signal, as ctest expects.
  EXPECT_EQ(aborted.exit_code, -SIGABRT) << aborted.out;
  EXPECT_NE(aborted.out.find("fatal signal (ABRT); every thread's stack follows"), std::string::npos) << aborted.out;
  EXPECT_NE(aborted.out.find("abort_in_a_frame_of_its_own"), std::string::npos) << aborted.out;
  EXPECT_NE(aborted.out.find("*** end of the stacks ***"), std::string::npos) << aborted.out;

  // A forked child of a test dies as it would have, and reports nothing.
  const auto forked = run_inner("forked child");
  EXPECT_EQ(forked.exit_code, 0) << forked.out;
  EXPECT_NE(forked.out.find("the forked child ended by signal 6"), std::string::npos) << forked.out;
  EXPECT_EQ(forked.out.find("fatal signal"), std::string::npos) << forked.out;
}

}  // namespace
}  // namespace zembra::test
