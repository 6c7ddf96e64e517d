// A git of Zembra's killed at any point of its start, and Zembra killed while it holds its own
// index lock, leave no process and no lock after the next start. The program killed is this test
// program, run again; the next start is settle_left_locks on what it recorded.
#include "platform/git_locks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/git.hpp"
#include "platform/process.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVar = "ZEMBRA_TEST_GIT_START_DIR";
constexpr const char* kPointVar = "ZEMBRA_TEST_GIT_START_POINT";
constexpr const char* kMarkVar = "ZEMBRA_TEST_GIT_START_MARK";

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes whose command line holds `mark` (zombies not counted).
std::vector<pid_t> marked_processes(const std::string& mark) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = text_of(it->path() / "cmdline");
    if (cmdline.find(mark) == std::string::npos) continue;
    const std::string stat = text_of(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X')
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// A repository with one commit and a file to stage whose name holds `mark`, under a home of its own.
struct Repository {
  zembra::testkit::TempDir dir;
  fs::path project = dir / "project";
  zembra::testkit::ScopedEnv home{"HOME", (dir / "home").string()};
  zembra::testkit::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "home/.config").string()};
  zembra::testkit::ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};

  Repository() {
    dir.write("home/.gitconfig", "[user]\n\temail = t@example.com\n\tname = Tester\n");
    fs::create_directories(project);
    git({"init", "-q", "-b", "main"});
    dir.write("project/a.py", "print(1)\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
  }
  zembra::test::CommandResult git(std::vector<std::string> args) const {
    std::vector<std::string> argv{"git", "-C", project.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return zembra::test::run_command(argv);
  }
};

// The inner half: stages one file, the program killed at the point the outer half names.
TEST(GitStartInner, StagesUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  const char* point = std::getenv(kPointVar);
  const char* mark = std::getenv(kMarkVar);
  if (dir == nullptr || point == nullptr || mark == nullptr)
    GTEST_SKIP() << "run by GitStart.AGitKilledAtAnyPointOfItsStartLeavesNothing";
  const fs::path base = dir;
  std::ofstream(base / "inner") << ::getpid();
  git::keep_lock_records_in(base / "records");
  proc::kill_starter_at_for_tests(static_cast<proc::StartPoint>(std::atoi(point)));
  rt::run_until_complete(git::add(base / "project", {std::string("m") + mark + ".txt"}));
  ADD_FAILURE() << "the program outlived its kill";
}

// Where the program is killed: by the starting git's own process at a point of its start, or by
// git's clean filter, once git holds the index lock and before anything could see it holding it.
struct KillPoint {
  const char* name;
  proc::StartPoint point;
};

TEST(GitStart, AGitKilledAtAnyPointOfItsStartLeavesNothing) {
  const KillPoint points[] = {{"before its group is in the table", proc::StartPoint::BeforeEnrolment},
                              {"after its record", proc::StartPoint::AfterRecord},
                              {"just before its exec", proc::StartPoint::BeforeExec},
                              {"while git holds the index lock", proc::StartPoint::None}};
  int round = 0;
  for (const auto& [name, point] : points) {
    SCOPED_TRACE(name);
    Repository repo;
    // Told apart from any other process by its command line: the file git stages, the filter's
    // sleep and, through the test filter, the starting child, which runs this program's image.
    const std::string mark = "3000" + std::to_string(::getpid()) + std::to_string(round++);
    repo.dir.write("project/m" + mark + ".txt", "new\n");
    if (point == proc::StartPoint::None) {
      // Once: the user's own git later passes the content through.
      const std::string once = (repo.dir / "filtered").string();
      repo.dir.write("slow.sh", "#!/bin/sh\nif [ ! -e '" + once + "' ]; then\n  : > '" + once + "'\n  kill -9 $(cat '" +
                                    (repo.dir / "inner").string() + "')\n  exec sleep " + mark + "\nfi\nexec cat\n");
      fs::permissions(repo.dir / "slow.sh", fs::perms::owner_all);
      repo.git({"config", "filter.slow.clean", (repo.dir / "slow.sh").string()});
      repo.dir.write("project/.git/info/attributes", "*.txt filter=slow\n");
    }
    proc::Options o;
    o.argv = zembra::testkit::test_rerun_argv("GitStartInner.StagesUntilKilled:NoSuchTest." + mark);
    o.env_overrides = {{kDirVar, repo.dir.path().string()},
                       {kPointVar, std::to_string(static_cast<int>(point))},
                       {kMarkVar, mark}};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto inner = proc::Process::start(o);
    EXPECT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
    const bool ended = zembra::testkit::wait_until([&] { return marked_processes(mark).empty(); });
    for (pid_t left : marked_processes(mark)) ::kill(left, SIGKILL);
    EXPECT_TRUE(ended) << "a process of the killed program's start outlived it";
    const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
    const bool lock_left = fs::exists(lock);
    if (point == proc::StartPoint::None) EXPECT_TRUE(lock_left) << "git was killed before it made the lock";

    const auto left = git::settle_left_locks(repo.dir / "records");
    EXPECT_FALSE(fs::exists(lock)) << "the next start left the killed git's lock";
    if (lock_left) EXPECT_EQ(left.removed, std::vector<fs::path>{lock});
    EXPECT_TRUE(left.held.empty());
    EXPECT_TRUE(fs::is_empty(repo.dir / "records")) << "a settled record stays";
    EXPECT_EQ(repo.git({"add", "m" + mark + ".txt"}).status, 0) << "the user's git is stopped by a lock";
  }
}

// The inner half: takes Zembra's own lock on the index as kept_index does, and is killed holding it.
TEST(GitStartInner, KilledHoldingItsOwnIndexLock) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.ZembraKilledHoldingItsOwnIndexLockLeavesNoLock";
  const fs::path base = dir;
  git::keep_lock_records_in(base / "records");
  const fs::path lock = fs::canonical(base / "project/.git") / "index.lock";
  const git::locks::OwnLockNote note(lock);
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::kill(::getpid(), SIGKILL);
}

TEST(GitStart, ZembraKilledHoldingItsOwnIndexLockLeavesNoLock) {
  Repository repo;
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("GitStartInner.KilledHoldingItsOwnIndexLock");
  o.env_overrides = {{kDirVar, repo.dir.path().string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
  const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
  ASSERT_TRUE(fs::exists(lock));
  ASSERT_NE(repo.git({"add", "a.py"}).status, 0) << "git works beside a standing index lock";

  const auto left = git::settle_left_locks(repo.dir / "records");
  EXPECT_EQ(left.removed, std::vector<fs::path>{lock});
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(repo.git({"add", "a.py"}).status, 0);
}

// A lock noted before it was made, its process ended: what the next start does with what stands.
TEST(GitStart, ALockNotedBeforeItWasMadeIsRemovedOnlyWhenItIsTheEndedProcesssOwn) {
  enum class Stands { MadeSince, StoodBefore, HeldOpen, NotedButNeverRun };
  struct Case {
    const char* name;
    Stands stands;
    bool removed;
  };
  const Case cases[] = {{"made since, held by nobody", Stands::MadeSince, true},
                        {"the lock that stood before the note", Stands::StoodBefore, false},
                        {"held open by a running process", Stands::HeldOpen, false},
                        {"its process never got to its exec", Stands::NotedButNeverRun, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zembra::testkit::TempDir dir;
    fs::create_directories(dir / "repo/.git");
    const fs::path git_dir = fs::canonical(dir / "repo/.git");
    const fs::path lock = git_dir / "index.lock";
    std::optional<git::locks::LockId> before;
    if (c.stands == Stands::StoodBefore) {
      dir.write("repo/.git/index.lock", "");
      before = git::locks::lock_id(lock);
    }
    // A git of a program that has ended (PID 1 never started at tick 1), noted a while ago.
    const long long pid = c.stands == Stands::NotedButNeverRun ? 0 : 1;
    auto id_text = [](const git::locks::LockId& id) {
      return "{\"device\":" + std::to_string(id.device) + ",\"inode\":" + std::to_string(id.inode) +
             ",\"born\":" + (id.born_known ? "true" : "false") + ",\"sec\":" + std::to_string(id.sec) +
             ",\"nsec\":" + std::to_string(id.nsec) + "}";
    };
    const long long noted = static_cast<long long>(::time(nullptr)) - 60;
    dir.write("records/1-1.json", "{\"zembra_git_locks\":2,\"gits\":[{\"git_dir\":\"" + git_dir.string() +
                                      "\",\"pid\":" + std::to_string(pid) +
                                      ",\"start\":1,\"at_sec\":" + std::to_string(noted) +
                                      ",\"at_nsec\":0,\"locks\":[],\"possible\":[{\"path\":\"" + lock.string() +
                                      "\",\"before\":" + (before ? id_text(*before) : "null") + "}]}]}");
    if (c.stands != Stands::StoodBefore) dir.write("repo/.git/index.lock", "");
    std::optional<proc::Process> holder;
    if (c.stands == Stands::HeldOpen) {
      proc::Options o;
      o.argv = {"/bin/sh", "-c", "exec 3<\"$0\"; : >\"$1\"; exec sleep 600", lock.string(),
                (dir / "held").string()};
      o.stdout_mode = proc::Stdio::Null;
      o.stderr_mode = proc::Stdio::Null;
      holder.emplace(proc::Process::start(o));
      ASSERT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(dir / "held"); }));
    }
    const auto left = git::settle_left_locks(dir / "records");
    EXPECT_EQ(fs::exists(lock), !c.removed);
    EXPECT_EQ(left.removed.size(), c.removed ? 1U : 0U);
    if (c.stands == Stands::HeldOpen) EXPECT_EQ(left.held, std::vector<fs::path>{lock});
    if (holder) rt::run_until_complete(holder->terminate());
  }
}

}  // namespace
