// The shell runner behind the model's shell tools, and the canonical command text.
#include "common/utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/rt.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/child_stdin.hpp"
#include "support/waits.hpp"

namespace {

using namespace zembra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunShellCommand : public zembra::testkit::SessionFixture {};

// Drives the coroutine to its end on the calling thread's behalf, so that the tests can read the
// record as a plain value.
Json run(std::string command, double timeout = 60) {
  return rt::run_until_complete(run_shell_command(std::move(command), timeout));
}

// Alive and not a zombie (an orphan's zombie is reaped by init on its own schedule).
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat line to read means that the process is gone.
  if (!std::getline(stat, line)) return false;
  // The line has the form "pid (name) state ...", and the name may itself hold spaces or a closing
  // parenthesis. Searching from the end finds the real one: in "12 (a) b) S 1" the state is S, two
  // characters after the last parenthesis.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits for the process to go: the group was signalled, the kernel needs a moment. (The processes
// the tests leave sleep ten minutes, so a wait of a minute never sees one end by itself.)
bool gone_soon(pid_t pid) {
  return testkit::wait_until([pid] { return !process_running(pid); });
}

// Gives 0 when the file is missing or holds no number, which the callers' ASSERT_GT checks turn
// into a failure.
pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

TEST_F(RunShellCommand, ReturnsTheRunRecordInItsOrder) {
  Json r = run("printf out; printf err >&2; exit 3");
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(r.dump(), R"({"command":"printf out; printf err >&2; exit 3","stdout":"out","stderr":"err","returncode":3,"timed_out":false,"error":null})");
}

TEST_F(RunShellCommand, RunsInTheProjectRootWithNoInput) {
  // cat ends at once with status 0 only if its input is already at its end; an open terminal or
  // pipe would keep it waiting until the time-out.
  Json r = run("pwd; cat; echo \"rc=$?\"");
  // The temporary folder may be reached through a link, so the expected path is resolved before it
  // is compared with the output of pwd.
  EXPECT_EQ(r["stdout"], fs::canonical(root()).string() + "\nrc=0\n");
  EXPECT_EQ(r["returncode"], 0);
}

TEST_F(RunShellCommand, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  // Three kinds of bad byte: \377 is never valid, \303 opens a two-byte character that the end of
  // the output cuts off, and \200 is a continuation byte with no start. Each becomes one U+FFFD,
  // the bytes EF BF BD.
  Json r = run("printf 'a\\377b\\303'; printf '\\200' >&2");
  // The literal is split before the b, which would otherwise be read as another digit of the hex
  // escape.
  EXPECT_EQ(r["stdout"], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(r["stderr"], "\xef\xbf\xbd");
}

TEST_F(RunShellCommand, KeepsAtMostTheCapOfEachStream) {
  // The excess over the cap is the number that the note must report. To count it exactly, the
  // runner has to go on reading after it has stopped keeping bytes.
  const std::size_t total = SHELL_OUTPUT_CAP + 451424;
  Json r = run("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a; echo done >&2");
  const std::string out = r["stdout"];
  const std::string note = "\n[Output truncated: 451424 more bytes were not kept.]";
  // The note comes on top of the cap and takes no room from the kept output.
  ASSERT_EQ(out.size(), SHELL_OUTPUT_CAP + note.size());
  EXPECT_EQ(out.substr(0, SHELL_OUTPUT_CAP), std::string(SHELL_OUTPUT_CAP, 'a'));
  EXPECT_EQ(out.substr(SHELL_OUTPUT_CAP), note);
  EXPECT_EQ(r["stderr"], "done\n");
  EXPECT_EQ(r["returncode"], 0);
}

TEST_F(RunShellCommand, ATimeOutEndsTheWholeGroupBackgroundChildrenIncluded) {
  // The time-out leaves the shell ample time to start its child, even on a busy machine.
  Json r = run("sleep 600 & echo $! > child.pid; echo started; sleep 600", 4);
  EXPECT_EQ(r["timed_out"], true);
  // The limit is a double, yet a whole number of seconds is shown without decimals.
  EXPECT_EQ(r["error"], "Command timed out after 4 seconds");
  EXPECT_EQ(r["stdout"], "started\n");
  // The shell ended by a signal, so a code must be present, but its value is left open here.
  EXPECT_TRUE(r["returncode"].is_number_integer());
  const pid_t child = read_pid(root() / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone_soon(child)) << "background child " << child << " survived the time-out";
}

TEST_F(RunShellCommand, AGroupThatIgnoresTermIsKilled) {
  // An ignored signal stays ignored in the programs the shell starts, so TERM ends neither the
  // shell nor its sleep, and only KILL is left.
  Json r = run("trap '' TERM; echo $$ > stubborn.pid; sleep 600", 3);
  EXPECT_EQ(r["timed_out"], true);
  // A death by signal is reported as the negative signal number, here -9.
  EXPECT_EQ(r["returncode"], -SIGKILL);
  const pid_t shell = read_pid(root() / "stubborn.pid");
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(gone_soon(shell));
}

TEST_F(RunShellCommand, NothingOutlivesTheShell) {
  // One child keeps the output pipe open, one does not; both are ended once the shell is done.
  Json r = run("sleep 600 >/dev/null 2>&1 & echo $! > quiet.pid; sleep 600 & echo $! > loud.pid; echo started");
  // The loud child would hold the pipe open for ten minutes, so waiting for the end of the output
  // would run into the time-out.
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["returncode"], 0);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_TRUE(gone_soon(read_pid(root() / "quiet.pid")));
  EXPECT_TRUE(gone_soon(read_pid(root() / "loud.pid")));
}

TEST_F(RunShellCommand, CancellationEndsTheGroupAtOnce) {
  // The run gets a task of its own, so that it can be cancelled from outside while it waits.
  rt::Task task = rt::spawn(
      [&]() -> asio::awaitable<void> { co_await run_shell_command("sleep 600 & echo $! > child.pid; sleep 600", 60); },
      "shell run");
  const fs::path pid_file = root() / "child.pid";
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    // The shell creates the file before echo fills it, so existence alone is not enough:
    // cancelling in between would leave no pid to check.
    co_await testkit::co_wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
    task.cancel();
    co_await rt::wait_done(task, testkit::kConditionLimit);
  }());
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone_soon(child));
}

TEST_F(RunShellCommand, AFailureToStartIsReportedInTheRecord) {
  // The project root is the working folder of the command, so a missing one makes the start fail.
  // No process ran, hence a null return code and not a number.
  session().project.project_root = root() / "missing";
  Json r = run("ls");
  EXPECT_EQ(r["returncode"], nullptr);
  EXPECT_EQ(r["timed_out"], false);
  ASSERT_TRUE(r["error"].is_string());
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to start the command: ")) << r["error"];
}

TEST_F(RunShellCommand, GitDoesNotTakeAWrittenFolderForABareRepository) {
  if (zembra::testkit::system_null_stdin("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git not available";
  Json r = run("git init -q --bare planted && cd planted && git rev-parse --is-bare-repository");
  EXPECT_NE(r["returncode"], 0) << r.dump();
  // Naming the folder explicitly works, which shows that it was created and is a bare repository.
  // The failure above therefore comes from git refusing to discover it by itself.
  Json explicit_dir = run("git --git-dir=planted rev-parse --is-bare-repository");
  EXPECT_EQ(explicit_dir["stdout"], "true\n") << explicit_dir.dump();
}

TEST(CanonicalizeCommand, CollapsesOnlyUnquotedBlanks) {
  struct Case {
    const char* command;
    const char* canonical;
  };
  for (const Case& c : {
           Case{"ls   -la", "ls -la"},
           Case{"  ls \t -la  ", "ls -la"},
           Case{"echo 'a   b'   c", "echo 'a   b' c"},
           Case{"echo \"a  \\\"  b\"  c", "echo \"a  \\\"  b\" c"},
           Case{"echo a\\  b", "echo a\\  b"},
           Case{"echo a\\ b", "echo a\\ b"},
           Case{"ls;  rm  x", "ls; rm x"},
           Case{"echo 'unclosed   x", "echo 'unclosed   x"},
       }) {
    EXPECT_EQ(canonicalize_command(c.command), c.canonical) << c.command;
  }
  // The shell reads these differently, so they never share a key.
  EXPECT_NE(canonicalize_command("echo '$HOME'"), canonicalize_command("echo \"$HOME\""));
  // The first command passes two words, "a " and "b"; the second passes the single word "a b".
  EXPECT_NE(canonicalize_command("echo a\\  b"), canonicalize_command("echo a\\ b"));
}

}  // namespace
