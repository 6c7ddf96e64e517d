// The write confinement, applied to a child through the process layer.
#include "platform/confine/landlock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/process/process.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"

namespace fs = std::filesystem;

namespace {

int run_confined(const std::vector<std::string>& argv, std::function<bool()> confine) {
  proc::Options o;
  o.argv = argv;
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  o.confine = std::move(confine);
  return rt::run_until_complete([&]() -> rt::awaitable<int> {
    auto p = proc::Process::start(o);
    co_return co_await p.wait();
  }());
}

TEST(Landlock, ConfinedChildWritesOnlyBeneathTheGivenFolders) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  zembra::testkit::TempDir project, outside;
  { std::ofstream(outside.path() / "readable.txt") << "r"; }
  auto rules = std::make_shared<landlock::WriteConfinement>(
      std::move(*landlock::WriteConfinement::create({project.path(), "/dev/null", "/no/such/folder"})));
  auto confine = [rules] { return rules->restrict_calling_thread(); };
  const std::string in = (project.path() / "made/inside.txt").string();
  const std::string out = (outside.path() / "outside.txt").string();
  EXPECT_EQ(run_confined({"/bin/sh", "-c", "mkdir -p '" + (project.path() / "made").string() + "' && echo x > '" + in +
                                               "' && echo y > /dev/null"},
                         confine),
            0);
  EXPECT_TRUE(fs::exists(in));
  EXPECT_NE(run_confined({"/bin/sh", "-c", "echo x > '" + out + "'"}, confine), 0);
  EXPECT_NE(run_confined({"/bin/rm", (outside.path() / "readable.txt").string()}, confine), 0);
  EXPECT_NE(run_confined({"/bin/mv", in, outside.path().string()}, confine), 0);  // no renaming out
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::exists(outside.path() / "readable.txt"));
  EXPECT_TRUE(fs::exists(in));
  EXPECT_EQ(run_confined({"/bin/cat", (outside.path() / "readable.txt").string()}, confine), 0);  // reads stay free
  // Only the starting thread took the rules on: this process still writes anywhere.
  { std::ofstream(outside.path() / "parent.txt") << "p"; }
  EXPECT_TRUE(fs::exists(outside.path() / "parent.txt"));
  EXPECT_EQ(run_confined({"/bin/sh", "-c", "echo x > '" + out + "'"}, nullptr), 0);
}

TEST(Landlock, AConfinementThatFailsStartsNothing) {
  try {
    run_confined({"/bin/true"}, [] {
      errno = EPERM;
      return false;
    });
    ADD_FAILURE() << "expected a SpawnError";
  } catch (const proc::SpawnError& e) {
    EXPECT_EQ(e.code().value(), EPERM);
  }
}


// Alive and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Runs `script` under /bin/sh in `domain` to its end; its output goes to /dev/null. The script
// starts only once the start has returned, on a line sent to its input.
int run_in_domain(landlock::ProcessDomain& domain, const std::string& script,
                  std::function<bool()> confine = nullptr) {
  proc::Options o;
  o.argv = {"/bin/sh", "-c", "read -r _ || exit 126; exec </dev/null; " + script};
  o.stdin_mode = proc::Stdio::Pipe;
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  o.new_session = true;
  o.start_from = [&domain, confine](const std::function<int()>& spawn) { return domain.start(confine, spawn); };
  return rt::run_until_complete([&]() -> rt::awaitable<int> {
    auto p = proc::Process::start(o);
    EXPECT_EQ(::write(p.stdin_pipe()->native_handle(), "\n", 1), 1);
    p.close_stdin();
    co_return co_await p.wait();
  }());
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Whatever a command's processes did with sessions and groups, one call ends them all; a process
// of the same user outside the domain is not touched.
TEST(LandlockProcessDomain, EndsEveryProcessOfTheCommandAndNothingElse) {
  if (!landlock::scopes_signals()) GTEST_SKIP() << "the kernel does not scope signals";
  proc::become_child_subreaper();  // as the program is: the killed orphans wait to be counted
  zembra::testkit::TempDir dir;
  auto bystander = zembra::testkit::start_bystander();
  const fs::path pids = dir.path() / "pids";
  landlock::ProcessDomain domain;
  // A new session; an orphan in a new session; an orphan in a new group of a new session. Each
  // says its number once it has left the shell's session: until then the shell waits, or its
  // group's end would take them along.
  EXPECT_EQ(run_in_domain(domain, "P='" + pids.string() + "'; "
                                  "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 60' \"$P\" & "
                                  "(setsid sh -c 'echo $$ >> \"$0\"; exec sleep 60' \"$P\" &); "
                                  "setsid sh -c '(sh -c \"echo \\$\\$ >> \\\"\\$0\\\"; exec sleep 60\" \"$0\" &)' \"$P\" & "
                                  "while [ \"$(wc -l < \"$P\" 2>/dev/null || echo 0)\" -lt 3 ]; do sleep 0.01; done"),
            0);
  const auto left = read_pids(pids);
  ASSERT_EQ(left.size(), 3u);
  for (pid_t pid : left) EXPECT_TRUE(running(pid)) << pid;
  const auto ending = domain.end_all();
  EXPECT_GE(ending.ended, 3u);  // and the shells between that ended on their own, if not yet reaped
  EXPECT_EQ(ending.stuck, 0u);
  for (pid_t pid : left) EXPECT_FALSE(running(pid)) << pid << " outlived the end";
  EXPECT_TRUE(running(bystander.pid())) << "a process outside the domain was killed";
  EXPECT_EQ(domain.end_all().ended, 0u);
}

// The command can signal neither this program nor any of its threads, the one kept in the domain
// above it included, nor the one that started it: were any reached, this test would not live to
// report.
TEST(LandlockProcessDomain, TheCommandCannotSignalThisProgramOrItsKeeper) {
  if (!landlock::scopes_signals()) GTEST_SKIP() << "the kernel does not scope signals";
  zembra::testkit::TempDir dir;
  const fs::path out = dir.path() / "out";
  landlock::ProcessDomain domain;
  run_in_domain(domain, "for t in /proc/$PPID/task/*; do kill -KILL \"${t##*/}\" 2>/dev/null && echo reached; done; "
                        "echo tried > '" + out.string() + "'");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "tried\n");
  domain.end_all();
}

// A confinement the kernel refuses starts nothing, and the start reports its error.
TEST(LandlockProcessDomain, AConfinementThatFailsStartsNothing) {
  landlock::ProcessDomain domain;
  try {
    run_in_domain(domain, "exit 0", [] {
      errno = EACCES;
      return false;
    });
    ADD_FAILURE() << "expected a SpawnError";
  } catch (const proc::SpawnError& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
  EXPECT_EQ(domain.end_all().ended, 0u);
}

// Where the kernel takes a domain but the domain does not keep signals in (here a seam makes the
// restriction a no-op), the proof fails: nothing is started and the domain's kill is never sent,
// so a process of this user outside the command lives on. Were the kill sent, it would reach every
// process of this user, or as root the machine: the half that runs it does so in a PID namespace
// of its own.
constexpr const char* kUnprovenVar = "ZEMBRA_TEST_UNPROVEN_SCOPE";

TEST(LandlockProcessDomainInner, AnUnprovenScopeStartsNothing) {
  if (!std::getenv(kUnprovenVar)) GTEST_SKIP() << "run by LandlockProcessDomain.AnUnprovenScopeStartsNothing";
  auto bystander = zembra::testkit::start_bystander();
  landlock::restrict_self_without_effect_for_tests(true);
  landlock::ProcessDomain domain;
  bool spawned = false;
  const int err = domain.start(nullptr, [&] {
    spawned = true;
    return 0;
  });
  landlock::restrict_self_without_effect_for_tests(false);
  EXPECT_NE(err, 0);
  EXPECT_TRUE(domain.scope_unproven());
  EXPECT_FALSE(spawned);
  EXPECT_EQ(domain.end_all().ended, 0u);
  EXPECT_TRUE(running(bystander.pid())) << "a process outside the domain was killed";
  // The same start with the seam off goes through, in this namespace too.
  landlock::ProcessDomain proven;
  EXPECT_EQ(proven.start(nullptr, [] { return 0; }), 0);
  EXPECT_FALSE(proven.scope_unproven());
  proven.end_all();
  EXPECT_TRUE(running(bystander.pid()));
}

TEST(LandlockProcessDomain, AnUnprovenScopeStartsNothing) {
  if (!landlock::scopes_signals()) GTEST_SKIP() << "the kernel does not scope signals";
  const auto r = zembra::testkit::rerun_in_pid_namespace("LandlockProcessDomainInner.AnUnprovenScopeStartsNothing", kUnprovenVar);
  if (!r) GTEST_SKIP() << "no PID namespace (bubblewrap) to hold the kill, should it be sent";
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_THAT(r->out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << r->out;
}

}  // namespace
