// A git of Zembra's killed at any point of its start, and Zembra killed while it holds its own
// index lock, leave no process and no lock after the next start. The program killed is this test
// program, run again; the next start is settle_left_locks on what it recorded.
#include "platform/git/git_locks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/file_identity.hpp"
#include "platform/git/git.hpp"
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

constexpr const char* kDirVar = "ZEMBRA_TEST_GIT_START_DIR";
constexpr const char* kPointVar = "ZEMBRA_TEST_GIT_START_POINT";
constexpr const char* kMarkVar = "ZEMBRA_TEST_GIT_START_MARK";

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes whose command line holds `mark`, not as part of a longer number (zombies not
// counted).
std::vector<pid_t> marked_processes(const std::string& mark) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = text_of(it->path() / "cmdline");
    if (!zembra::testkit::holds_mark(cmdline, mark)) continue;
    const std::string stat = text_of(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X')
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Whether every git the records in `folder` name has ended. A killed process is no longer seen by
// its command line once its memory is gone, some time before it has ended (a zombie has).
bool recorded_gits_ended(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    const std::string text = text_of(it->path());
    for (std::size_t at = text.find("\"pid\":"); at != std::string::npos; at = text.find("\"pid\":", at + 1)) {
      const long long pid = std::atoll(text.c_str() + at + 6);
      if (pid > 0 && git::locks::not_ended(static_cast<pid_t>(pid))) return false;
    }
  }
  return true;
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
  git::keep_lock_records_in(records_folder(base / "records"));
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
    EXPECT_TRUE(zembra::testkit::wait_until([&] { return recorded_gits_ended(repo.dir / "records"); }));
    const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
    const bool lock_left = fs::exists(lock);
    if (point == proc::StartPoint::None) EXPECT_TRUE(lock_left) << "git was killed before it made the lock";

    const auto left = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
    EXPECT_FALSE(fs::exists(lock)) << "the next start left the killed git's lock";
    if (lock_left) EXPECT_EQ(left.removed, std::vector<fs::path>{lock});
    EXPECT_TRUE(left.held.empty());
    EXPECT_TRUE(fs::is_empty(repo.dir / "records")) << "a settled record stays";
    EXPECT_EQ(repo.git({"add", "m" + mark + ".txt"}).status, 0) << "the user's git is stopped by a lock";
  }
}

// The inner half: commits one file as the auto-commit does (a commit of some paths, which makes
// git's temporary index lock besides the index's), the program killed at the point the outer half
// names.
TEST(GitStartInner, CommitsUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  const char* point = std::getenv(kPointVar);
  const char* mark = std::getenv(kMarkVar);
  if (dir == nullptr || point == nullptr || mark == nullptr)
    GTEST_SKIP() << "run by GitStart.ACommitKilledInItsFirstMillisecondsLeavesNothing";
  const fs::path base = dir;
  std::ofstream(base / "inner") << ::getpid();
  git::keep_lock_records_in(records_folder(base / "records"));
  proc::kill_starter_at_for_tests(static_cast<proc::StartPoint>(std::atoi(point)));
  rt::run_until_complete(git::commit(base / "project", "goal\n", {std::string("m") + mark + ".txt"}));
  ADD_FAILURE() << "the program outlived its kill";
}

// Zembra killed (SIGKILL, as the out-of-memory killer would) in the first milliseconds of its
// `git commit`: whatever git had made by then (the index's lock, git's next-index-<pid>.lock) is
// gone after the next start, nothing it started lives on, and the user's own git works.
TEST(GitStart, ACommitKilledInItsFirstMillisecondsLeavesNothing) {
  struct Case {
    const char* name;
    proc::StartPoint point;  // where the starting git's own process kills the program
    int filter_call;         // else: the clean filter's call that kills it (git runs it holding
                             // index.lock first, then holding next-index-<pid>.lock too); 0: the
                             // filter waits, and the program is killed as soon as git is seen
  };
  const Case cases[] = {{"after its record", proc::StartPoint::AfterRecord, 0},
                        {"just before its exec", proc::StartPoint::BeforeExec, 0},
                        {"as soon as git is seen running", proc::StartPoint::None, 0},
                        {"while git holds index.lock", proc::StartPoint::None, 1},
                        {"while git holds next-index-<pid>.lock", proc::StartPoint::None, 2}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    const std::string mark = "3100" + std::to_string(::getpid()) + std::to_string(round++);
    const std::string file = "m" + mark + ".txt";
    repo.dir.write("project/" + file, "old\n");
    ASSERT_EQ(repo.git({"add", file}).status, 0);
    ASSERT_EQ(repo.git({"commit", "-q", "-m", "tracked"}).status, 0);
    repo.dir.write("project/" + file, "new\n");
    // The filter's calls by the program's git are counted; the user's own gits later pass the
    // content through.
    const std::string calls = (repo.dir / "calls").string();
    const std::string users = (repo.dir / "users").string();
    const std::string stop = c.filter_call == 0 ? "exec sleep " + mark
                                                : "kill -9 $(cat '" + (repo.dir / "inner").string() + "')\n  exec sleep " + mark;
    const int stop_at = c.filter_call == 0 ? 1 : c.filter_call;
    repo.dir.write("slow.sh", "#!/bin/sh\n[ -e '" + users + "' ] && exec cat\necho >> '" + calls + "'\nif [ $(wc -l < '" + calls + "') -eq " +
                                  std::to_string(stop_at) + " ]; then\n  " + stop + "\nfi\nexec cat\n");
    fs::permissions(repo.dir / "slow.sh", fs::perms::owner_all);
    ASSERT_EQ(repo.git({"config", "filter.slow.clean", (repo.dir / "slow.sh").string()}).status, 0);
    repo.dir.write("project/.git/info/attributes", "*.txt filter=slow\n");

    proc::Options o;
    o.argv = zembra::testkit::test_rerun_argv("GitStartInner.CommitsUntilKilled:NoSuchTest." + mark);
    o.env_overrides = {{kDirVar, repo.dir.path().string()},
                       {kPointVar, std::to_string(static_cast<int>(c.point))},
                       {kMarkVar, mark}};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto inner = proc::Process::start(o);
    if (c.point == proc::StartPoint::None && c.filter_call == 0) {
      // git's command line names the file; the program's own (and its starting child's) do not.
      const bool seen = zembra::testkit::wait_until([&] { return !marked_processes(file).empty(); });
      EXPECT_TRUE(seen) << "git never started";
      ::kill(inner.pid(), SIGKILL);
    }
    EXPECT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
    const bool ended = zembra::testkit::wait_until([&] { return marked_processes(mark).empty(); });
    for (pid_t left : marked_processes(mark)) ::kill(left, SIGKILL);
    EXPECT_TRUE(ended) << "a process of the killed program's commit outlived it";
    EXPECT_TRUE(zembra::testkit::wait_until([&] { return recorded_gits_ended(repo.dir / "records"); }))
        << "the killed program's git outlived it";
    const fs::path git_dir = fs::canonical(repo.project) / ".git";
    auto locks_left = [&] {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(git_dir))
        if (entry.path().extension() == ".lock") found.push_back(entry.path());
      return found;
    };
    const auto before = locks_left();
    if (c.filter_call == 1) EXPECT_EQ(before.size(), 1U) << "git was not killed holding index.lock";
    if (c.filter_call == 2) EXPECT_EQ(before.size(), 2U) << "git was not killed holding next-index-<pid>.lock";

    const auto left = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
    EXPECT_EQ(locks_left(), std::vector<fs::path>{}) << "the next start left a lock of the killed git";
    repo.dir.write("users", "");
    EXPECT_EQ(left.removed.size(), before.size());
    EXPECT_TRUE(left.held.empty());
    EXPECT_TRUE(left.unproven.empty());
    EXPECT_TRUE(left.not_ours.empty());
    EXPECT_TRUE(fs::is_empty(repo.dir / "records")) << "a settled record stays";
    EXPECT_EQ(repo.git({"add", file}).status, 0) << "the user's git is stopped by a lock";
    EXPECT_EQ(repo.git({"commit", "-q", "-m", "the user's"}).status, 0) << "the user's commit is stopped by a lock";
    EXPECT_EQ(repo.git({"diff", "--cached", "--quiet"}).status, 0);
  }
}

// The inner half: takes Zembra's own lock on the index as kept_index does, and is killed holding it.
TEST(GitStartInner, KilledHoldingItsOwnIndexLock) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.ZembraKilledHoldingItsOwnIndexLockLeavesNoLock";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  const fs::path lock = fs::canonical(base / "project/.git") / "index.lock";
  const git::locks::OwnLockNote note(lock);
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::kill(::getpid(), SIGKILL);
}

void wait_for_the_end(const Repository& repo);

TEST(GitStart, ZembraKilledHoldingItsOwnIndexLockLeavesNoLock) {
  Repository repo;
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("GitStartInner.KilledHoldingItsOwnIndexLock");
  o.env_overrides = {{kDirVar, repo.dir.path().string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
  // The end watch notes the end a moment after the program is reaped; until then the lock is
  // rightly left as that of a git whose end is not known.
  wait_for_the_end(repo);
  const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
  ASSERT_TRUE(fs::exists(lock));
  ASSERT_NE(repo.git({"add", "a.py"}).status, 0) << "git works beside a standing index lock";

  const auto left = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
  EXPECT_EQ(left.removed, std::vector<fs::path>{lock});
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(repo.git({"add", "a.py"}).status, 0);
}

std::string id_text(const file_identity::FileId& f) {
  return "{\"device\":" + std::to_string(f.device) + ",\"inode\":" + std::to_string(f.inode) + ",\"born\":" +
         (f.born ? "[" + std::to_string(f.born->first) + "," + std::to_string(f.born->second) + "]" : "null") + "}";
}

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return file_identity::ns(t);
}

// Past the coarse clock's tick, so that what comes next has a later file time.
void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// A lock noted before it was made, its process ended: the next start removes it only where it was
// made after the note and before the end watch noted that git's end, and never while it runs.
TEST(GitStart, ALockNotedBeforeItWasMadeIsRemovedOnlyWhenProvablyTheEndedGitsOwn) {
  enum class Stands {
    Between,
    StoodBefore,
    OlderThanTheNote,
    AfterTheEnd,
    EndUnknown,
    StillRuns,
    NeverRan,
    OtherRepository,
    AnotherUsers
  };
  struct Case {
    const char* name;
    Stands stands;
    bool removed;
    bool record_stays;
  };
  const Case cases[] = {{"made after the note, before the end", Stands::Between, true, false},
                        {"the lock that stood before the note", Stands::StoodBefore, false, false},
                        {"made before the note, though not seen there then", Stands::OlderThanTheNote, false, false},
                        {"made after that git ended (a user's commit)", Stands::AfterTheEnd, false, false},
                        {"no note of when it ended", Stands::EndUnknown, false, false},
                        {"its git still runs", Stands::StillRuns, false, true},
                        {"its process never got to its exec", Stands::NeverRan, false, false},
                        {"a record of another repository's metadata", Stands::OtherRepository, false, true},
                        {"made between, owned by another user", Stands::AnotherUsers, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file another owner.
    if (c.stands == Stands::AnotherUsers && ::geteuid() != 0) continue;
    zembra::testkit::TempDir dir;
    const fs::path project = fs::canonical(dir.path()) / "repo";
    fs::create_directories(project / ".git");
    fs::create_directories(dir / "elsewhere/.git");
    const fs::path lock = project / ".git/index.lock";
    const auto metadata =
        file_identity::look_at(AT_FDCWD, (c.stands == Stands::OtherRepository ? dir / "elsewhere/.git" : project / ".git").c_str());
    ASSERT_TRUE(metadata);
    std::optional<file_identity::FileId> before;
    if (c.stands == Stands::StoodBefore) {
      dir.write("repo/.git/index.lock", "");
      before = file_identity::regular_file_id(lock);
    }
    std::optional<proc::Process> runner;
    long long pid = c.stands == Stands::NeverRan ? 0 : 1;
    unsigned long long start = 1;
    if (c.stands == Stands::StillRuns) {
      proc::Options o;
      o.argv = {"/bin/sleep", "600"};
      runner.emplace(proc::Process::start(o));
      pid = runner->pid();
      start = proc::start_ticks(runner->pid());
    }
    if (c.stands == Stands::OlderThanTheNote) {
      dir.write("repo/.git/index.lock", "");
      next_tick();
    }
    const long long noted = c.stands == Stands::OlderThanTheNote ? now_ns() : now_ns() - 1'000'000'000LL;
    dir.write("records/1-1.json", "{\"zembra_git_locks\":3,\"gits\":[{\"metadata\":" + id_text(metadata->id) +
                                      ",\"pid\":" + std::to_string(pid) + ",\"start\":" + std::to_string(start) +
                                      ",\"at_ns\":" + std::to_string(noted) +
                                      ",\"locks\":[],\"possible\":[{\"name\":\"index.lock\",\"before\":" +
                                      (before ? id_text(*before) : "null") + "}]}]}");
    if (c.stands == Stands::AfterTheEnd) {
      dir.write("records/1-1.end", "1");
      next_tick();
    }
    if (c.stands != Stands::StoodBefore && c.stands != Stands::OlderThanTheNote) dir.write("repo/.git/index.lock", "");
    if (c.stands == Stands::AnotherUsers) ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    next_tick();
    if (c.stands != Stands::AfterTheEnd && c.stands != Stands::EndUnknown) dir.write("records/1-1.end", "1");
    const auto left = git::settle_left_locks(records_folder(dir / "records"), project);
    EXPECT_EQ(fs::exists(lock), !c.removed);
    EXPECT_EQ(left.removed.size(), c.removed ? 1U : 0U);
    if (c.stands == Stands::StillRuns) EXPECT_EQ(left.held, std::vector<fs::path>{lock});
    if (c.stands == Stands::EndUnknown) EXPECT_EQ(left.unproven, std::vector<fs::path>{lock});
    if (c.stands == Stands::AnotherUsers) EXPECT_EQ(left.another_users, std::vector<fs::path>{lock});
    EXPECT_EQ(fs::exists(dir / "records/1-1.json"), c.record_stays);
    if (runner) rt::run_until_complete(runner->terminate());
  }
}

// A record never names what to act on: one whose names lead out of the metadata folder, or whose
// metadata is another folder holding a lock of the user's (a project's Cargo.lock), removes nothing,
// and a record of an earlier version, which named paths, is not acted on.
TEST(GitStart, AForgedRecordRemovesNothing) {
  zembra::testkit::TempDir dir;
  const fs::path project = fs::canonical(dir.path()) / "repo";
  fs::create_directories(project / ".git");
  dir.write("work/Cargo.lock", "user's\n");
  dir.write("repo/.git/index.lock", "");
  dir.write("repo/Cargo.lock", "user's\n");
  const auto metadata = file_identity::look_at(AT_FDCWD, (project / ".git").c_str());
  const auto work = file_identity::look_at(AT_FDCWD, (dir / "work").c_str());
  ASSERT_TRUE(metadata && work);
  const long long noted = now_ns() - 60'000'000'000LL;
  auto git = [&](const file_identity::FileId& folder, const std::string& name) {
    return "{\"metadata\":" + id_text(folder) + ",\"pid\":1,\"start\":1,\"at_ns\":" + std::to_string(noted) +
           ",\"locks\":[],\"possible\":[{\"name\":\"" + name + "\",\"before\":null}]}";
  };
  dir.write("records/1-1.json", "{\"zembra_git_locks\":3,\"gits\":[" + git(work->id, "Cargo.lock") + "," +
                                    git(metadata->id, "../Cargo.lock") + "," + git(metadata->id, "/" + (dir / "work/Cargo.lock").string()) + "]}");
  dir.write("records/2-2.json", "{\"zembra_git_locks\":2,\"gits\":[{\"git_dir\":\"" + (dir / "work").string() +
                                    "\",\"pid\":1,\"start\":1,\"at_sec\":0,\"at_nsec\":0,\"locks\":[],\"possible\":[{\"path\":\"" +
                                    (dir / "work/Cargo.lock").string() + "\",\"before\":null}]}]}");
  next_tick();
  dir.write("records/1-1.end", "1");
  dir.write("records/2-2.end", "1");
  const auto left = git::settle_left_locks(records_folder(dir / "records"), project);
  EXPECT_TRUE(left.removed.empty());
  EXPECT_TRUE(fs::exists(dir / "work/Cargo.lock"));
  EXPECT_TRUE(fs::exists(project / "Cargo.lock"));
  EXPECT_TRUE(fs::exists(project / ".git/index.lock"));
}

// The inner half: a git of Zembra's that never made its lock (killed after its record), in a
// program then killed too.
TEST(GitStartInner, StartsAGitAndIsKilled) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.TheUsersCommitInItsEditorKeepsItsLockThroughTheNextStart";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  proc::kill_starter_at_for_tests(proc::StartPoint::AfterRecord);
  rt::run_until_complete(git::commit(base / "project", "never\n", {"a.py"}));
  ADD_FAILURE() << "the program outlived its kill";
}

// An editor for the user's `git commit`: says it is editing (a file beside it), then waits until
// the FIFO beside it is written to, and writes the message.
void write_waiting_editor(const Repository& repo) {
  const fs::path editor = repo.dir / "editor.sh";
  ASSERT_EQ(::mkfifo((editor.string() + ".release").c_str(), 0600), 0);
  repo.dir.write("editor.sh", "#!/bin/sh\ntouch \"$0.editing\"\nread line < \"$0.release\"\n"
                              "echo 'the user wrote this' > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
}

// The user's `git commit -a`, started in the project; returns once it waits in its editor, its
// index lock written and closed.
proc::Process start_users_commit(const Repository& repo) {
  proc::Options u;
  u.argv = {"git", "-C", repo.project.string(), "commit", "-a", "-q"};
  u.env_overrides = {{"GIT_EDITOR", (repo.dir / "editor.sh").string()}};
  u.stdout_mode = proc::Stdio::Null;
  u.stderr_mode = proc::Stdio::Null;
  auto user = proc::Process::start(u);
  EXPECT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(repo.dir / "editor.sh.editing"); }))
      << "the user's commit never reached its editor";
  return user;
}

// The editor is let go; the user's commit ends, and what it committed is the user's.
void finish_users_commit(const Repository& repo, proc::Process& user) {
  std::ofstream(repo.dir / "editor.sh.release") << "go\n";
  EXPECT_EQ(rt::run_until_complete(user.wait()), 0) << "the user's commit failed";
  EXPECT_EQ(repo.git({"diff", "--cached", "--quiet"}).status, 0) << "the index is left behind HEAD";
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}).output, "the user wrote this\n");
}

// Once the end watch has noted the killed program's end and the gits it recorded have ended.
void wait_for_the_end(const Repository& repo) {
  EXPECT_TRUE(zembra::testkit::wait_until([&] {
    std::error_code ec;
    for (fs::directory_iterator it(repo.dir / "records", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".end" && fs::file_size(it->path(), ec) > 0) return true;
    return false;
  })) << "the end watch never noted the end";
  EXPECT_TRUE(zembra::testkit::wait_until([&] { return recorded_gits_ended(repo.dir / "records"); }))
      << "the killed program's git outlived it";
}

// An earlier Zembra killed while its commit started; the user's own `git commit -a` then waits in
// its editor (its index lock written and closed) when Zembra starts again: the lock stays, and the
// user's commit succeeds.
TEST(GitStart, TheUsersCommitInItsEditorKeepsItsLockThroughTheNextStart) {
  Repository repo;
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("GitStartInner.StartsAGitAndIsKilled");
  o.env_overrides = {{kDirVar, repo.dir.path().string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
  wait_for_the_end(repo);
  next_tick();
  write_waiting_editor(repo);
  repo.dir.write("project/a.py", "print(2)\n");
  auto user = start_users_commit(repo);
  const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
  ASSERT_TRUE(fs::exists(lock));

  const auto left = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
  EXPECT_TRUE(left.removed.empty());
  EXPECT_TRUE(fs::exists(lock));
  finish_users_commit(repo, user);
}

// The inner half: commits as the auto-commit does, with a git that waits before it takes any lock
// (the git found on PATH first), until the program is killed.
TEST(GitStartInner, CommitsWithAGitThatWaits) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.AUsersLockMadeWhileZembrasGitRanStaysAndTheirCommitEnds";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  rt::run_until_complete(git::commit(base / "project", "goal\n", {"a.py"}));
  ADD_FAILURE() << "the program outlived its kill";
}

// A git of Zembra's does not hold the index's lock for the whole of its run: here it waits before
// it takes it, as any git does for a moment while it starts. The user's `git commit -a` takes the
// lock meanwhile and waits in its editor; Zembra is killed (SIGKILL). The lock was made after the
// note of Zembra's git and before that git ended, yet it is the user's: the next start leaves it,
// names it with git's advice, keeps the record for a later start, and the user's commit ends well.
TEST(GitStart, AUsersLockMadeWhileZembrasGitRanStaysAndTheirCommitEnds) {
  Repository repo;
  const auto real_git = zembra::test::run_command({"sh", "-c", "command -v git"});
  ASSERT_EQ(real_git.status, 0);
  std::string git_path = real_git.output;
  while (!git_path.empty() && git_path.back() == '\n') git_path.pop_back();
  // Zembra's commit waits on a FIFO nobody writes to: it ends only when the end watch kills it.
  ASSERT_EQ(::mkfifo((repo.dir / "never").c_str(), 0600), 0);
  repo.dir.write("bin/git", "#!/bin/sh\ncase \" $* \" in *\" commit \"*)\n  echo $$ > '" + (repo.dir / "zembras-git").string() +
                                "'\n  read line < '" + (repo.dir / "never").string() + "'\n;;\nesac\nexec '" + git_path +
                                "' \"$@\"\n");
  fs::permissions(repo.dir / "bin/git", fs::perms::owner_all);
  write_waiting_editor(repo);
  repo.dir.write("project/a.py", "print(2)\n");
  const char* path = std::getenv("PATH");
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("GitStartInner.CommitsWithAGitThatWaits");
  o.env_overrides = {{kDirVar, repo.dir.path().string()},
                     {"PATH", (repo.dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_TRUE(zembra::testkit::wait_until([&] { return !text_of(repo.dir / "zembras-git").empty(); }))
      << "Zembra's git never started";
  auto user = start_users_commit(repo);
  const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
  ASSERT_TRUE(fs::exists(lock));
  ::kill(inner.pid(), SIGKILL);
  EXPECT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
  wait_for_the_end(repo);

  const auto left = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
  EXPECT_TRUE(left.removed.empty());
  EXPECT_EQ(left.at_work, std::vector<fs::path>{lock});
  EXPECT_NE(left.at_work_by.find("git (process " + std::to_string(user.pid()) + ") runs in it"), std::string::npos)
      << left.at_work_by;
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(fs::is_empty(repo.dir / "records")) << "the record went before its lock was settled";
  finish_users_commit(repo, user);
  // Once no git is at work, a later start settles the record: the lock went with the commit.
  const auto later = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
  EXPECT_TRUE(later.removed.empty());
  EXPECT_TRUE(later.at_work.empty());
  EXPECT_TRUE(fs::is_empty(repo.dir / "records"));
}

constexpr const char* kCaseVar = "ZEMBRA_TEST_GIT_START_CASE";

// The inner half: notes Zembra's own index lock, lets the outer half make a lock there, finds it
// with its O_EXCL open and is killed: before its note went (at once) or after.
TEST(GitStartInner, FindsALockWhereItsOwnWasNoted) {
  const char* dir = std::getenv(kDirVar);
  const char* which = std::getenv(kCaseVar);
  if (dir == nullptr || which == nullptr) GTEST_SKIP() << "run by GitStart.ALockMadeBetweenZembrasOwnNoteAndItsOpenStays";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  const fs::path lock = fs::canonical(base / "project/.git") / "index.lock";
  git::locks::OwnLockNote note(lock);
  std::ofstream(base / "noted") << "noted\n";
  std::string line;
  std::ifstream(base / "made") >> line;  // a FIFO: until the outer half has made its lock
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ASSERT_LT(fd, 0);
  ASSERT_EQ(errno, EEXIST);
  if (std::string(which) == "forgets") note.not_made();
  ::kill(::getpid(), SIGKILL);
}

// Between the note of Zembra's own index lock and its O_EXCL open, another makes the lock: the
// open fails, so the lock is not Zembra's. Killed before its note could go, the next start leaves
// the lock while the user's `git commit -a` that made it waits in its editor; killed after, the
// note is gone and even a lock no git holds any more (one a crashed git left) stays.
TEST(GitStart, ALockMadeBetweenZembrasOwnNoteAndItsOpenStays) {
  struct Case {
    const char* name;
    const char* which;
    bool users_commit;  // else a lock no running git holds
  };
  for (const Case& c : {Case{"the user's commit, Zembra killed before its note went", "keeps", true},
                        Case{"a crashed git's lock, Zembra killed once its note went", "forgets", false}}) {
    SCOPED_TRACE(c.name);
    Repository repo;
    ASSERT_EQ(::mkfifo((repo.dir / "made").c_str(), 0600), 0);
    write_waiting_editor(repo);
    repo.dir.write("project/a.py", "print(2)\n");
    proc::Options o;
    o.argv = zembra::testkit::test_rerun_argv("GitStartInner.FindsALockWhereItsOwnWasNoted");
    o.env_overrides = {{kDirVar, repo.dir.path().string()}, {kCaseVar, c.which}};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto inner = proc::Process::start(o);
    ASSERT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(repo.dir / "noted"); }));
    const fs::path lock = fs::canonical(repo.project) / ".git/index.lock";
    std::optional<proc::Process> user;
    if (c.users_commit)
      user.emplace(start_users_commit(repo));
    else
      repo.dir.write("project/.git/index.lock", "");
    ASSERT_TRUE(fs::exists(lock));
    std::ofstream(repo.dir / "made") << "made\n";
    EXPECT_EQ(rt::run_until_complete(inner.wait()), -SIGKILL);
    wait_for_the_end(repo);

    const auto left = git::settle_left_locks(records_folder(repo.dir / "records"), repo.project);
    EXPECT_TRUE(left.removed.empty());
    EXPECT_TRUE(fs::exists(lock));
    if (user) {
      EXPECT_EQ(left.at_work, std::vector<fs::path>{lock});
      finish_users_commit(repo, *user);
    }
  }
}

// A record of an ended Zembra whose git may have made `lock` (in the metadata folder `git_dir`):
// noted a second ago, by a git that ended (PID 1 never runs a git of ours). Its end is noted with
// end_record once the lock stands.
void write_ended_record(const fs::path& records, const std::string& base, const fs::path& git_dir,
                        const std::string& lock, long long pid = 1, unsigned long long start = 1) {
  const auto metadata = file_identity::look_at(AT_FDCWD, git_dir.c_str());
  ASSERT_TRUE(metadata);
  fs::create_directories(records);
  std::ofstream(records / (base + ".json"))
      << "{\"zembra_git_locks\":3,\"gits\":[{\"metadata\":" << id_text(metadata->id) << ",\"pid\":" << pid
      << ",\"start\":" << start << ",\"at_ns\":" << now_ns() - 1'000'000'000LL << ",\"locks\":[],\"possible\":["
      << (lock.empty() ? "" : "{\"name\":\"" + lock + "\",\"before\":null}") << "]}]}";
}
void end_record(const fs::path& records, const std::string& base) { std::ofstream(records / (base + ".end")) << "1"; }

// The inner half: the next start, in a user namespace of its own (as this user), says what it found.
TEST(GitStartInner, SettlesInAUserNamespace) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.OnlyAGitThatCanHaveMadeTheLockHoldsBackItsRemoval";
  const fs::path base = dir;
  const auto left = git::settle_left_locks(records_folder(base / "records"), base / "project");
  std::ofstream out(base / "settled");
  out << left.removed.size() << "\n";
  for (const auto& lock : left.at_work) out << lock.string() << "\n";
  out << "by " << left.at_work_by << "\n";
}

// settle_left_locks, run by the inner half in a user namespace of its own that maps this user to
// itself: what it removed (by number), the locks left as at work and at_work_by.
git::LeftLocks settle_in_a_user_namespace(const Repository& repo) {
  std::vector<std::string> argv = {bwrap::program().string(), "--unshare-user", "--uid", std::to_string(::geteuid()),
                                   "--gid", std::to_string(::getegid()), "--dev-bind", "/", "/", "--die-with-parent", "--"};
  for (auto& arg : zembra::testkit::test_rerun_argv("GitStartInner.SettlesInAUserNamespace")) argv.push_back(arg);
  proc::RunOptions o;
  o.env_overrides[kDirVar] = repo.dir.path().string();
  o.merge_stderr = true;
  const auto ran = rt::run_until_complete(proc::run(argv, o));
  EXPECT_EQ(ran.exit_code, 0) << ran.out;
  git::LeftLocks left;
  std::ifstream in(repo.dir / "settled");
  std::size_t removed = 0;
  in >> removed;
  left.removed.resize(removed);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("by ")) left.at_work_by = line.substr(3);
    else if (!line.empty()) left.at_work.emplace_back(line);
  }
  return left;
}

// Only a git that can have made a lock holds back its removal: one running as the user who runs
// Zembra, at work in the repository, that is not a git of an ended Zembra (known by its PID and
// its start time, so a process given a recorded git's PID since is not taken for it); one of this
// user that cannot be looked at may be at work. Another user's git at work there makes no lock of
// this user's: the ended Zembra's lock goes all the same.
TEST(GitStart, OnlyAGitThatCanHaveMadeTheLockHoldsBackItsRemoval) {
  enum class Git { NamedByAnEndedRecord, GivenARecordedGitsPid, AnotherUsers, CannotBeLookedAt };
  struct Case {
    const char* name;
    Git git;
    bool removed;
  };
  const Case cases[] = {
      {"the git of an ended Zembra, still running", Git::NamedByAnEndedRecord, true},
      {"the user's git, given the PID a git of an ended Zembra had", Git::GivenARecordedGitsPid, false},
      {"another user's git, at work in the repository", Git::AnotherUsers, true},
      {"a git of the user's that cannot be looked at, elsewhere", Git::CannotBeLookedAt, false},
  };
  const auto real_git = zembra::test::run_command({"sh", "-c", "command -v git"});
  ASSERT_EQ(real_git.status, 0);
  const fs::path git_path = real_git.output.substr(0, real_git.output.find('\n'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.git == Git::AnotherUsers && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": only root can start a git as another user\n";
      continue;
    }
    if (c.git == Git::AnotherUsers && zembra::test::run_command({"sh", "-c", "command -v setpriv"}).status != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no setpriv here to start a git as another user\n";
      continue;
    }
    Repository repo;
    const fs::path git_dir = fs::canonical(repo.project) / ".git";
    const fs::path lock = git_dir / "index.lock";
    const fs::path records = repo.dir / "records";
    // The git: waits for its input to end, holding no lock.
    proc::Options o;
    o.argv = {git_path.string(), "hash-object", "--stdin"};
    o.cwd = repo.project;
    pid_t git_pid = 0;
    if (c.git == Git::CannotBeLookedAt) {
      // A program run but not readable (as no user of its own namespace could read it) cannot be
      // dumped: the next start, in a namespace of its own, may not look where it works. Nor may
      // this user's processes outside read its environment, so every other start of this user
      // waits for it while it runs: the suite runs this test alone.
      if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot make a user namespace here";
      fs::create_directories(repo.dir / "bin");
      fs::create_directories(repo.dir / "elsewhere");
      fs::copy_file(git_path, repo.dir / "bin/git");
      fs::permissions(repo.dir / "bin/git", fs::perms::owner_exec);
      o.argv = {bwrap::program().string(), "--unshare-user", "--uid", "1000", "--gid", "1000", "--dev-bind", "/", "/",
                "--die-with-parent", "--", (repo.dir / "bin/git").string(), "hash-object", "--stdin"};
      o.cwd = repo.dir / "elsewhere";
    }
    if (c.git == Git::AnotherUsers) {
      // The user "nobody", as root becomes it in the child before git starts; the folders above
      // the repository need not let nobody in (git then looks no further up for its repository).
      o.argv.insert(o.argv.begin(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"});
      o.env_overrides["GIT_DISCOVERY_ACROSS_FILESYSTEM"] = "1";
    }
    o.stdin_mode = proc::Stdio::Pipe;
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto running = proc::Process::start(o);
    ASSERT_TRUE(zembra::testkit::wait_until([&] {
      // In a namespace, bubblewrap starts it: it is the process of that command line that runs git.
      const auto candidates = c.git == Git::CannotBeLookedAt ? marked_processes((repo.dir / "bin/git").string())
                                                             : std::vector<pid_t>{running.pid()};
      for (const pid_t pid : candidates)
        if (text_of("/proc/" + std::to_string(pid) + "/comm") == "git\n") git_pid = pid;
      return git_pid != 0;
    })) << "the git never started";
    const git::ProcessStamp stamp{git_pid, proc::start_ticks(git_pid)};
    if (c.git == Git::CannotBeLookedAt) {
      const int cwd = ::open(("/proc/" + std::to_string(git_pid) + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      EXPECT_GE(cwd, 0) << "this user's other starts cannot look at it either";
      if (cwd >= 0) ::close(cwd);
    }
    ASSERT_NE(stamp.start, 0U);
    if (c.git == Git::AnotherUsers)
      ASSERT_NE(text_of("/proc/" + std::to_string(git_pid) + "/status").find("\nUid:\t65534\t65534\t65534\t65534\n"),
                std::string::npos)
          << "the git does not run as nobody";
    write_ended_record(records, "1-1", git_dir, "index.lock");
    if (c.git == Git::NamedByAnEndedRecord || c.git == Git::GivenARecordedGitsPid)
      write_ended_record(records, "2-2", git_dir, "", stamp.pid,
                         c.git == Git::NamedByAnEndedRecord ? stamp.start : stamp.start + 1);
    repo.dir.write("project/.git/index.lock", "");
    next_tick();
    end_record(records, "1-1");
    end_record(records, "2-2");

    const auto left = c.git == Git::CannotBeLookedAt ? settle_in_a_user_namespace(repo)
                                                     : git::settle_left_locks(records_folder(records), repo.project);
    EXPECT_EQ(fs::exists(lock), !c.removed);
    EXPECT_EQ(left.removed.size(), c.removed ? 1U : 0U);
    if (!c.removed) EXPECT_EQ(left.at_work, std::vector<fs::path>{lock});
    if (c.git == Git::GivenARecordedGitsPid) {
      EXPECT_EQ(left.at_work_by, "git (process " + std::to_string(stamp.pid) + ") runs in it");
      EXPECT_FALSE(fs::exists(records / "2-2.json")) << "a record whose git ended stays";
    }
    if (c.git == Git::NamedByAnEndedRecord) EXPECT_TRUE(fs::exists(records / "2-2.json")) << "its git still runs";
    if (c.git == Git::CannotBeLookedAt)
      // (or another process of this user's that cannot be looked at, if one came first)
      EXPECT_NE(left.at_work_by.find("cannot be looked at"), std::string::npos) << left.at_work_by;
    EXPECT_EQ(fs::exists(records / "1-1.json"), !c.removed) << "the record goes only with its lock";
    running.close_stdin();
    EXPECT_EQ(rt::run_until_complete(running.wait()), 0);
  }
}

// A Zembra that runs beside the next start: the inner half `inner`, given the repository's folder.
proc::Process start_running_zembra(const Repository& repo, const char* inner) {
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv(inner);
  o.env_overrides = {{kDirVar, repo.dir.path().string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  return proc::Process::start(o);
}

// The inner half: a Zembra that runs beside the next start, staging through a clean filter that
// waits until the outer half lets it go.
TEST(GitStartInner, StagesThroughAFilterThatWaits) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.AGitOfAZembraThatStillRunsHoldsBackTheRemoval";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  rt::run_until_complete(git::add(base / "project", {"b.txt"}));
}

// Two Zembras in one repository: the git of the one that still runs holds the index's lock when
// the other starts, and an ended Zembra's record says a git of its own may have made that lock
// (made after its note, before its end). The lock is the running Zembra's git's, so it stays, and
// that Zembra's staging ends well.
TEST(GitStart, AGitOfAZembraThatStillRunsHoldsBackTheRemoval) {
  Repository repo;
  ASSERT_EQ(::mkfifo((repo.dir / "release").c_str(), 0600), 0);
  repo.dir.write("slow.sh", "#!/bin/sh\n: > '" + (repo.dir / "filtering").string() + "'\nread line < '" +
                                (repo.dir / "release").string() + "'\nexec cat\n");
  fs::permissions(repo.dir / "slow.sh", fs::perms::owner_all);
  ASSERT_EQ(repo.git({"config", "filter.slow.clean", (repo.dir / "slow.sh").string()}).status, 0);
  repo.dir.write("project/.git/info/attributes", "*.txt filter=slow\n");
  repo.dir.write("project/b.txt", "new\n");
  const fs::path git_dir = fs::canonical(repo.project) / ".git";
  const fs::path lock = git_dir / "index.lock";
  const fs::path records = repo.dir / "records";
  write_ended_record(records, "1-1", git_dir, "index.lock");

  auto inner = start_running_zembra(repo, "GitStartInner.StagesThroughAFilterThatWaits");
  ASSERT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(repo.dir / "filtering"); }))
      << "the running Zembra's git never reached its filter";
  ASSERT_TRUE(fs::exists(lock));
  next_tick();
  end_record(records, "1-1");

  const auto left = git::settle_left_locks(records_folder(records), repo.project);
  EXPECT_TRUE(left.removed.empty());
  EXPECT_TRUE(fs::exists(lock)) << "the lock of a running Zembra's git was removed";
  EXPECT_EQ(left.at_work, std::vector<fs::path>{lock});
  EXPECT_NE(left.at_work_by.find("git (process "), std::string::npos) << left.at_work_by;
  std::ofstream(repo.dir / "release") << "go\n";
  EXPECT_EQ(rt::run_until_complete(inner.wait()), 0) << "the running Zembra's staging failed";
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, "b.txt\n");
}

// The inner half: a Zembra that runs beside the next start, holding its own index lock (as it does
// while it puts the user's index back) until the outer half lets it go.
TEST(GitStartInner, HoldsItsOwnIndexLock) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by GitStart.AZembraThatStillRunsKeepsItsOwnLock";
  const fs::path base = dir;
  git::keep_lock_records_in(records_folder(base / "records"));
  const fs::path lock = fs::canonical(base / "project/.git") / "index.lock";
  git::locks::OwnLockNote note(lock);
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  std::ofstream(base / "holding") << "holding\n";
  std::string line;
  std::ifstream(base / "release") >> line;  // a FIFO: until the outer half has settled
  ::close(fd);
  ASSERT_EQ(::unlink(lock.c_str()), 0) << "its lock was taken from it";
}

// Two Zembras in one repository, neither running a git: the one that still runs holds its own index
// lock when a third starts, and an ended Zembra's record says a git of its own may have made that
// lock (made after its note, before its end). No git is at work, yet the lock is the running
// Zembra's: it stays, for that Zembra to take away.
TEST(GitStart, AZembraThatStillRunsKeepsItsOwnLock) {
  Repository repo;
  ASSERT_EQ(::mkfifo((repo.dir / "release").c_str(), 0600), 0);
  const fs::path git_dir = fs::canonical(repo.project) / ".git";
  const fs::path lock = git_dir / "index.lock";
  const fs::path records = repo.dir / "records";
  write_ended_record(records, "1-1", git_dir, "index.lock");

  auto inner = start_running_zembra(repo, "GitStartInner.HoldsItsOwnIndexLock");
  ASSERT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(repo.dir / "holding"); }))
      << "the running Zembra never made its lock";
  next_tick();
  end_record(records, "1-1");

  const auto left = git::settle_left_locks(records_folder(records), repo.project);
  EXPECT_TRUE(left.removed.empty());
  EXPECT_TRUE(fs::exists(lock)) << "the own lock of a running Zembra was removed";
  EXPECT_EQ(left.at_work, std::vector<fs::path>{lock});
  EXPECT_NE(left.at_work_by.find("Zembra (process " + std::to_string(inner.pid()) + ")"), std::string::npos)
      << left.at_work_by;
  EXPECT_TRUE(fs::exists(records / "1-1.json")) << "the record goes before its lock is settled";
  std::ofstream(repo.dir / "release") << "go\n";
  EXPECT_EQ(rt::run_until_complete(inner.wait()), 0) << "the running Zembra lost its lock";
}

}  // namespace
