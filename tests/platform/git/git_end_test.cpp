// Nothing of a git of Zembra's outlives Zembra, whatever ends it: this test program, run again,
// commits through a clean filter that sleeps in a child of its own, and is killed with SIGKILL
// while git waits for the filter. git, the filter and the filter's child are gone at once, nothing
// is committed, and the lock git held is recorded so that the next start removes it.
#include "platform/files/file_identity.hpp"
#include "platform/git/git.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;

// The records folder as Zembra holds it: a descriptor kept for the run (here, for the test program's).
int records_folder(const fs::path& folder) {
  fs::create_directories(folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << folder;
  return fd;
}

constexpr const char* kDirVar = "ZEMBRA_TEST_GIT_END_DIR";

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `pid` runs (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = text_of(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool record_names_a_lock(const fs::path& records) {
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec))
    if (text_of(it->path()).find("index.lock") != std::string::npos) return true;
  return false;
}

// The inner half: the program that is killed while its git commits.
TEST(GitEndInner, CommitsThroughASleepingFilter) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitEnd.NothingOfAKilledProgramsGitLivesOnOrCommits";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  rt::run_until_complete(git::commit(base / "project", "from the killed program\n", {"a.py"}));
  ADD_FAILURE() << "the commit ended before the program was killed";
}

TEST(GitEnd, NothingOfAKilledProgramsGitLivesOnOrCommits) {
  zembra::testkit::TempDir dir;
  const fs::path project = dir / "project";
  dir.write("home/.gitconfig", "[user]\n\temail = t@example.com\n\tname = Tester\n");
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", project.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return zembra::test::run_command(argv);
  };
  zembra::testkit::ScopedEnv home("HOME", (dir / "home").string());
  zembra::testkit::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "home/.config").string());
  zembra::testkit::ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
  fs::create_directories(project);
  git({"init", "-q", "-b", "main"});
  dir.write("project/a.py", "print(1)\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "init"});
  const std::string head = git({"rev-parse", "HEAD"}).output;
  // The repository's own clean filter: its first run notes git's PID, starts a child that sleeps
  // far longer than any wait here, and waits for it; later runs pass the content through.
  const fs::path sleeper = dir / "sleeper";
  dir.write("slow.sh", "#!/bin/sh\nif [ ! -e '" + sleeper.string() + "' ]; then\n  echo $PPID > '" +
                           (dir / "git").string() + "'\n  sleep 300 &\n  echo $! > '" + sleeper.string() +
                           "'\n  wait\nfi\nexec cat\n");
  fs::permissions(dir / "slow.sh", fs::perms::owner_all);
  git({"config", "filter.slow.clean", (dir / "slow.sh").string()});
  dir.write("project/.git/info/attributes", "a.py filter=slow\n");
  dir.write("project/a.py", "print(2)\n");

  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("GitEndInner.CommitsThroughASleepingFilter");
  o.env_overrides = {{kDirVar, dir.path().string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_TRUE(zembra::testkit::wait_until([&] {
    return !text_of(sleeper).empty() && !text_of(dir / "git").empty() && record_names_a_lock(dir / "records");
  })) << "the filter never ran, or the lock git holds was never recorded";
  const pid_t git_pid = static_cast<pid_t>(std::stol(text_of(dir / "git")));
  const pid_t sleeper_pid = static_cast<pid_t>(std::stol(text_of(sleeper)));
  ASSERT_TRUE(running(git_pid));
  ASSERT_TRUE(running(sleeper_pid));
  ASSERT_TRUE(fs::exists(project / ".git/index.lock"));

  ::kill(inner.pid(), SIGKILL);
  rt::run_until_complete(inner.wait());
  const bool ended = zembra::testkit::wait_until([&] { return !running(git_pid) && !running(sleeper_pid); });
  if (!ended) {
    ::kill(git_pid, SIGKILL);
    ::kill(sleeper_pid, SIGKILL);
  }
  ASSERT_TRUE(ended) << "git or its filter's child outlived the program that started it";
  // git has gone: nothing can commit any more.
  EXPECT_EQ(git({"rev-parse", "HEAD"}).output, head);

  // The next start removes the lock the killed git held, and only that.
  dir.write("project/.git/other.lock", "");
  const auto left = git::settle_left_locks(records_folder(dir / "records"), project);
  EXPECT_EQ(left.removed, std::vector<fs::path>{fs::canonical(project) / ".git/index.lock"});
  EXPECT_TRUE(left.not_ours.empty());
  EXPECT_TRUE(left.held.empty());
  EXPECT_FALSE(fs::exists(project / ".git/index.lock"));
  EXPECT_TRUE(fs::exists(project / ".git/other.lock"));
  EXPECT_TRUE(fs::is_empty(dir / "records")) << "a settled record stays";
  EXPECT_EQ(git({"commit", "-q", "-m", "by hand", "a.py"}).status, 0);
}

// A lock a record names, replaced since by another file (another git's), is left alone.
TEST(GitEnd, ARecordedLockReplacedSinceIsLeftAlone) {
  zembra::testkit::TempDir dir;
  const fs::path project = fs::canonical(dir.path()) / "repo";
  fs::create_directories(project / ".git");
  const fs::path lock = project / ".git/index.lock";
  dir.write("repo/.git/index.lock", "");
  const auto metadata = file_identity::look_at(AT_FDCWD, (project / ".git").c_str());
  const auto there = file_identity::look_at(AT_FDCWD, lock.c_str());
  ASSERT_TRUE(metadata && there);
  auto id = [](const file_identity::FileId& f) {
    return "{\"device\":" + std::to_string(f.device) + ",\"inode\":" + std::to_string(f.inode) + ",\"born\":" +
           (f.born ? "[" + std::to_string(f.born->first) + "," + std::to_string(f.born->second) + "]" : "null") + "}";
  };
  file_identity::FileId other = there->id;
  other.inode += 1;
  // A git that no longer runs (PID 1 never started at tick 1) held a lock whose inode differs.
  dir.write("records/1-1.json", "{\"zembra_git_locks\":3,\"gits\":[{\"metadata\":" + id(metadata->id) +
                                    ",\"pid\":1,\"start\":1,\"at_ns\":0,\"locks\":[{\"name\":\"index.lock\",\"id\":" +
                                    id(other) + "}],\"possible\":[]}]}");
  dir.write("records/1-1.end", "1");
  const auto left = git::settle_left_locks(records_folder(dir / "records"), project);
  EXPECT_TRUE(left.removed.empty());
  EXPECT_EQ(left.not_ours, std::vector<fs::path>{lock});
  EXPECT_TRUE(fs::exists(lock));
}

}  // namespace

constexpr const char* kFirstChildVar = "ZEMBRA_TEST_FIRST_CHILD_MARK";

// Whether the command line of /proc's entry `entry` holds `mark` as the end of an argument: the
// mark of one round is never taken for another's that starts with it.
bool marked(const fs::path& entry, const std::string& mark) {
  return text_of(entry / "cmdline").find(mark + '\0') != std::string::npos;
}

// Whether a process whose command line holds `mark` is to be seen (a zombie has ended).
bool marked_process_runs(const std::string& mark) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (marked(it->path(), mark) && running(std::stoi(name))) return true;
  }
  return false;
}

// The inner half: the first child this program starts to end with it kills the program at once,
// then sleeps.
TEST(GroupEndInner, FirstChildKillsItsStarter) {
  const char* mark = std::getenv(kFirstChildVar);
  if (mark == nullptr) GTEST_SKIP() << "run by GroupEnd.TheFirstChildToEndWithTheProgramEndsWithIt";
  proc::Options o;
  o.argv = {"/bin/sh", "-c", std::string("kill -9 $PPID; exec sleep ") + mark};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  o.end_with_program = true;
  auto child = proc::Process::start(o);
  rt::run_until_complete(child.wait());
  ADD_FAILURE() << "the program outlived its kill";
}

// The end watch is in place before the first child that is to end with the program starts: a
// program killed the moment that child starts takes it along.
TEST(GroupEnd, TheFirstChildToEndWithTheProgramEndsWithIt) {
  for (int round = 0; round < 5; ++round) {
    // A sleep of its own length, told apart from any other process by its command line.
    const std::string mark = "3000." + std::to_string(::getpid()) + std::to_string(round);
    proc::Options o;
    o.argv = zembra::testkit::test_rerun_argv("GroupEndInner.FirstChildKillsItsStarter");
    o.env_overrides = {{kFirstChildVar, mark}};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto inner = proc::Process::start(o);
    rt::run_until_complete(inner.wait());
    EXPECT_TRUE(zembra::testkit::wait_until([&] { return !marked_process_runs(mark); }))
        << "the child outlived the program that started it";
    // Whatever is left is ended here.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && marked(it->path(), mark))
        ::kill(std::stoi(name), SIGKILL);
    }
  }
}
