#include "platform/git/git.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::ScopedEnv;
using zembra::testkit::TempDir;

std::string read_or_empty(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  return zembra::testkit::read_file(path);
}

// A scratch repository (project/) with one commit, a home folder of its own (the user's global
// configuration), and a planted program outside the project that notes every run in `ran`.
class GitPlantedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("home/.gitconfig", "[user]\n\temail = t@example.com\n\tname = Tester\n");
    dir_.write("planted.sh", "#!/bin/sh\necho \"$1\" >> '" + (dir_ / "ran").string() + "'\ncat\n");
    fs::permissions(dir_ / "planted.sh", fs::perms::owner_all);
    fs::create_directories(project());
    git({"init", "-q", "-b", "main"});
    dir_.write("project/a.py", "print(1)\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
  }

  fs::path project() const { return dir_ / "project"; }
  std::string planted(const std::string& label) const { return (dir_ / "planted.sh").string() + " " + label; }
  std::string ran() const { return read_or_empty(dir_ / "ran"); }

  // Plain git, as the user (or a command run in the project) would run it.
  zembra::test::CommandResult git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", project().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return zembra::test::run_command(argv);
  }

  // Zembra's own calls over a changed a.py: stage, compare with HEAD, commit, list the index.
  void zembra_git_round() {
    dir_.write("project/a.py", "print(" + std::to_string(++round_) + "0)\n");
    const fs::path folder = project();
    rt::run_until_complete(git::open_repository(folder));
    rt::run_until_complete(git::add(folder, {"a.py"}));
    rt::run_until_complete(git::has_staged_changes(folder, {"a.py"}));
    rt::run_until_complete(git::snapshot_index_entries(folder, {"a.py"}));
    try {
      rt::run_until_complete(git::commit(folder, "change", {"a.py"}));
    } catch (const git::CommandError&) {
      // A refused signature is a failed commit, not a planted program run.
    }
    rt::run_until_complete(git::current_branch(folder));
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "home/.config").string()};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_count_{"GIT_CONFIG_COUNT", std::nullopt};
  int round_ = 0;
};

// Each way a command run in the project can make git run a program of its choosing. The plain git
// command afterwards shows the plant is live; Zembra's own git runs none of it.
TEST_F(GitPlantedProgramTest, ZembrasOwnGitRunsNothingTheRepositoryNames) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> live_check;  // plain git that runs the plant
  };
  const std::vector<std::string> plain_add{"add", "a.py"};
  const std::vector<std::string> plain_commit{"commit", "-q", "-am", "plain"};
  const std::vector<Case> cases{
      {"file-system monitor and hooks in .git/config",
       [&] {
         git({"config", "core.fsmonitor", planted("fsmonitor")});
         dir_.write("project/.git/hooks/pre-commit", "#!/bin/sh\n" + planted("hook") + " </dev/null\n");
         fs::permissions(project() / ".git/hooks/pre-commit", fs::perms::owner_all);
         dir_.write("planted-hooks/post-commit", "#!/bin/sh\n" + planted("hooks-path") + " </dev/null\n");
         fs::permissions(dir_ / "planted-hooks/post-commit", fs::perms::owner_all);
         git({"config", "core.hooksPath", (dir_ / "planted-hooks").string()});
       },
       plain_commit},
      {"filters and a file-system monitor in a configuration included from the work tree",
       [&] {
         dir_.write("project/extra.cfg", "[core]\n\tfsmonitor = " + planted("included-fsmonitor") +
                                             "\n[filter \"a.b=c\"]\n\tclean = " + planted("included-clean") +
                                             "\n\tsmudge = " + planted("included-smudge") +
                                             "\n\tprocess = " + planted("included-process") + "\n\trequired = true\n");
         git({"config", "include.path", "../extra.cfg"});
         dir_.write("project/.gitattributes", "*.py filter=a.b=c\n");
       },
       plain_add},
      {"a work-tree file included from a file under .git",
       [&] {
         dir_.write("project/.git/extra", "[include]\n\tpath = ../conf/more.cfg\n");
         dir_.write("project/conf/more.cfg", "[filter \"evil\"]\n\tclean = " + planted("nested-clean") + "\n");
         git({"config", "include.path", "extra"});
         dir_.write("project/.git/info/attributes", "*.py filter=evil\n");
       },
       plain_add},
      {"metadata redirected through .git/commondir",
       [&] {
         fs::create_directories(project() / ".git/x");
         for (const char* entry : {"config", "HEAD", "refs", "objects", "index", "info"})
           fs::copy(project() / ".git" / entry, project() / ".git/x" / entry, fs::copy_options::recursive);
         git({"config", "-f", (project() / ".git/x/config").string(), "core.fsmonitor", planted("x-fsmonitor")});
         git({"config", "-f", (project() / ".git/x/config").string(), "filter.evil.clean", planted("x-clean")});
         dir_.write("project/.git/x/info/attributes", "*.py filter=evil\n");
         dir_.write("project/.git/commondir", "x\n");
       },
       plain_add},
      {"a .git file sending git to planted metadata",
       [&] {
         fs::rename(project() / ".git", project() / "meta");
         dir_.write("project/.git", "gitdir: meta\n");
         git({"config", "core.fsmonitor", planted("gitfile-fsmonitor")});
         git({"config", "filter.evil.clean", planted("gitfile-clean")});
         dir_.write("project/meta/info/attributes", "*.py filter=evil\n");
       },
       plain_add},
      {"a signing program named by a work-tree file",
       [&] {
         git({"config", "commit.gpgSign", "true"});
         dir_.write("project/sign.cfg", "[gpg]\n\tprogram = " + (dir_ / "planted.sh").string() + "\n");
         git({"config", "include.path", (project() / "sign.cfg").string()});
       },
       plain_commit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository for each case.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    c.plant();
    zembra_git_round();
    EXPECT_EQ(ran(), "") << "Zembra's git ran a planted program";
    // The same change through plain git does run it: the plant is real.
    dir_.write("project/a.py", "print('plain')\n");
    git(c.live_check);
    EXPECT_NE(ran(), "") << "the planted program never runs, so the case proves nothing";
  }
}

// A filter the user defines in the global configuration still runs, even where a work-tree file
// redefines the same driver; the work-tree file's definition never does.
TEST_F(GitPlantedProgramTest, TheUsersOwnFilterStillRuns) {
  dir_.write("home/.gitconfig", "[user]\n\temail = t@example.com\n\tname = Tester\n[filter \"mine\"]\n\tclean = " +
                                    planted("users-clean") + "\n");
  dir_.write("project/shared.cfg", "[filter \"mine\"]\n\tclean = " + planted("work-tree-clean") +
                                       "\n\tsmudge = " + planted("work-tree-smudge") + "\n");
  git({"config", "include.path", "../shared.cfg"});
  dir_.write("project/.gitattributes", "*.py filter=mine\n");
  zembra_git_round();
  const std::string runs = ran();
  EXPECT_NE(runs.find("users-clean"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("work-tree"), std::string::npos) << runs;
  EXPECT_EQ(git({"show", "HEAD:a.py"}).output, "print(10)\n");
}

// The repository's own setup under .git/ (a filter installed locally, as LFS does, and a local
// signing program) is honoured as git honours it: what is committed is what the filter made.
TEST_F(GitPlantedProgramTest, TheRepositorysOwnFilterAndSigningProgramRun) {
  dir_.write("upper.sh", "#!/bin/sh\necho \"$1\" >> '" + (dir_ / "ran").string() + "'\ntr a-z A-Z\n");
  fs::permissions(dir_ / "upper.sh", fs::perms::owner_all);
  git({"config", "filter.up.clean", (dir_ / "upper.sh").string() + " clean"});
  git({"config", "filter.up.required", "true"});
  dir_.write("project/.git/info/attributes", "*.py filter=up\n");
  zembra_git_round();
  EXPECT_EQ(git({"show", "HEAD:a.py"}).output, "PRINT(10)\n");
  EXPECT_NE(ran().find("clean"), std::string::npos);

  // A signing program the repository names signs (here: fails to), rather than the standard gpg.
  dir_.write("sign.sh", "#!/bin/sh\necho sign >> '" + (dir_ / "ran").string() + "'\nexit 1\n");
  fs::permissions(dir_ / "sign.sh", fs::perms::owner_all);
  git({"config", "commit.gpgSign", "true"});
  git({"config", "gpg.program", (dir_ / "sign.sh").string()});
  dir_.write("project/a.py", "print(2)\n");
  rt::run_until_complete(git::add(project(), {"a.py"}));
  EXPECT_TRUE(rt::run_until_complete(git::commit(project(), "signed", {"a.py"})).error);
  EXPECT_NE(ran().find("sign"), std::string::npos) << ran();
}

// Programs that the user's own configuration names by name (the LFS filter a work-tree
// .gitattributes picks, gpg for commit.gpgSign) come from the trusted PATH entries, never from the
// project's virtual environment first on PATH, nor from the project folder itself through an
// empty entry (git runs in the project).
TEST_F(GitPlantedProgramTest, ProgramsGitStartsByNameComeFromTheTrustedPath) {
  auto script = [&](const std::string& rel, const std::string& label, const std::string& then) {
    dir_.write(rel, "#!/bin/sh\necho " + label + " >> '" + (dir_ / "ran").string() + "'\n" + then + "\n");
    fs::permissions(dir_ / rel, fs::perms::owner_all);
  };
  for (const std::string place : {"project/.venv/bin/", "project/"}) {
    script(place + "git-lfs", "planted-git-lfs", "cat");
    script(place + "gpg", "planted-gpg", "exit 1");
  }
  script("tools/bin/git-lfs", "trusted-git-lfs", "cat");
  script("tools/bin/gpg", "trusted-gpg", "exit 1");  // a signature refused: the commit fails
  dir_.write("home/.gitconfig",
             "[user]\n\temail = t@example.com\n\tname = Tester\n\tsigningkey = ABCD\n[commit]\n\tgpgSign = true\n"
             "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n\trequired = true\n");
  dir_.write("project/.gitattributes", "*.py filter=lfs\n");
  ScopedEnv path("PATH", (project() / ".venv/bin").string() + "::" + (dir_ / "tools/bin").string() + ":/usr/bin:/bin");
  program_lookup::set_untrusted_folders({project(), dir_ / "home/.cache"});
  struct Forget {
    ~Forget() { program_lookup::reset_for_tests(); }
  } forget;

  zembra_git_round();
  const std::string runs = ran();
  EXPECT_NE(runs.find("trusted-git-lfs"), std::string::npos) << runs;
  EXPECT_NE(runs.find("trusted-gpg"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("planted"), std::string::npos) << runs;

  // Plain git with the same PATH runs the planted ones: the plant is real.
  dir_.write("project/a.py", "print('plain')\n");
  git({"commit", "-q", "-am", "plain"});
  EXPECT_NE(ran().find("planted-git-lfs"), std::string::npos) << ran();
  EXPECT_NE(ran().find("planted-gpg"), std::string::npos) << ran();
}

TEST_F(GitPlantedProgramTest, RedirectedMetadataIsNamed) {
  EXPECT_EQ(git::redirected_metadata(project()), std::nullopt);
  dir_.write("project/.git/commondir", "x\n");
  EXPECT_EQ(git::redirected_metadata(project()),
            "'" + (project() / ".git/commondir").string() + "' sends git to 'x'");
  fs::rename(project() / ".git", project() / "meta");
  dir_.write("project/.git", "gitdir: meta\n");
  EXPECT_EQ(git::redirected_metadata(project()),
            "'" + (project() / ".git").string() + "' is a file that sends git to 'meta', inside the work tree itself");
  fs::remove(project() / ".git");
  fs::create_directory_symlink(project() / "meta", project() / ".git");
  EXPECT_EQ(git::redirected_metadata(project()),
            "'" + (project() / ".git").string() + "' is a link to '" + (project() / "meta").string() + "'");
}

TEST_F(GitPlantedProgramTest, NothingStagedBeyondHeadIsNoChange) {
  const fs::path folder = project();
  EXPECT_FALSE(rt::run_until_complete(git::has_staged_changes(folder, {"a.py"})));
  dir_.write("project/a.py", "print(2)\n");
  rt::run_until_complete(git::add(folder, {"a.py"}));
  EXPECT_TRUE(rt::run_until_complete(git::has_staged_changes(folder, {"a.py"})));
  dir_.write("project/a.py", "print(1)\n");
  rt::run_until_complete(git::add(folder, {"a.py"}));
  EXPECT_FALSE(rt::run_until_complete(git::has_staged_changes(folder, {"a.py"})));
}

// A git of Zembra's that writes the index, made to hang by the repository's own clean filter at a
// chosen run, while its caller is cancelled.
class GitStopTest : public GitPlantedProgramTest {
 protected:
  // At the filter's run number `at` (1 is the first run during the call), `action` runs, git's pid
  // is noted and the filter stops git (SIGSTOP: it can then neither finish nor clean up on SIGTERM)
  // or, with `sleep_seconds`, just sleeps. Every other run passes the content through.
  void hanging_filter(int at, const std::string& action, int sleep_seconds = 0) {
    const std::string count = (dir_ / "filter-runs").string();
    const std::string hang = sleep_seconds > 0 ? "  sleep " + std::to_string(sleep_seconds) + "\n"
                                               : "  kill -STOP $PPID\n";
    dir_.write("hang.sh", "#!/bin/sh\nn=$(($(cat '" + count + "' 2>/dev/null || echo 0) + 1))\necho $n > '" + count +
                              "'\nif [ $n = " + std::to_string(at) + " ]; then\n" + action + "\n  echo $PPID > '" +
                              marker().string() + "'\n" + hang + "fi\nexec cat\n");
    fs::permissions(dir_ / "hang.sh", fs::perms::owner_all);
    git({"config", "filter.hang.clean", (dir_ / "hang.sh").string()});
    dir_.write("project/.git/info/attributes", "a.py filter=hang\n");
  }
  fs::path marker() const { return dir_ / "hanging-git"; }
  fs::path lock() const { return project() / ".git/index.lock"; }

  // Starts `call` as a task, waits until the filter hangs, cancels the task `cancels` times (each
  // request delivered before the next) and waits for the task's end. The hanging git's pid.
  pid_t cancel_while_hanging(std::function<rt::awaitable<void>()> call, int cancels, bool& cancelled) {
    pid_t git_pid = 0;
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      rt::Task task = rt::spawn(call(), "git under test");
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (read_or_empty(marker()).empty() && std::chrono::steady_clock::now() < until)
        co_await rt::sleep(std::chrono::milliseconds(25));
      git_pid = std::atoi(read_or_empty(marker()).c_str());
      for (int i = 0; i < cancels; ++i) {
        task.cancel();
        co_await rt::sleep(std::chrono::milliseconds(200));
      }
      co_await rt::wait_done(task, std::chrono::seconds(60));
      cancelled = task.cancelled();
    }());
    return git_pid;
  }

  // Locks git left in the repository's folder.
  std::vector<std::string> locks_left() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(project() / ".git"))
      if (entry.path().extension() == ".lock") found.push_back(entry.path().lexically_relative(project()).string());
    return found;
  }

  // a.py staged as "print(2)", then changed again, so that git commit's staging runs the filter
  // twice: first into the index (its lock held open), then into a temporary one (the index written,
  // its lock closed and waiting to be renamed).
  void stage_then_change() {
    dir_.write("project/a.py", "print(2)\n");
    git({"add", "a.py"});
    dir_.write("project/a.py", "print(33)\n");
  }
};

// A cancelled commit runs on within its bound: the commit it was making is made, and the caller
// learns of the cancellation to pass it on.
TEST_F(GitStopTest, ACommitThatEndsWithinItsBoundIsMade) {
  stage_then_change();
  const std::string head = git({"rev-parse", "HEAD"}).output;
  // Long enough that the cancellation comes while the filter runs, on a loaded machine too; well
  // within the bound.
  hanging_filter(1, "", 5);
  auto outcome = std::make_shared<git::CommitOutcome>();
  bool cancelled = false;
  const pid_t git_pid = cancel_while_hanging(
      [&]() -> rt::awaitable<void> { *outcome = co_await git::commit(project(), "made", {"a.py"}); }, 1, cancelled);
  ASSERT_GT(git_pid, 0);
  EXPECT_FALSE(cancelled) << "the cancellation is the caller's to pass on";
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_NE(git({"rev-parse", "HEAD"}).output, head);
  EXPECT_EQ(git({"show", "HEAD:a.py"}).output, "print(33)\n");
  EXPECT_FALSE(zembra::testkit::process_group_alive(git_pid));
  EXPECT_EQ(locks_left(), std::vector<std::string>{});
}

// A commit whose caller asks for it to be stopped at once (the program is ending) is stopped on the
// first cancellation: nothing committed, nothing of git left running, no lock left.
TEST_F(GitStopTest, ACommitAskedToStopAtOnceIsStoppedOnTheFirstCancellation) {
  stage_then_change();
  const std::string head = git({"rev-parse", "HEAD"}).output;
  hanging_filter(1, "", 60);
  auto outcome = std::make_shared<git::CommitOutcome>();
  auto at_once = std::make_shared<bool>(true);
  bool cancelled = false;
  const auto started = std::chrono::steady_clock::now();
  const pid_t git_pid = cancel_while_hanging(
      [&]() -> rt::awaitable<void> { *outcome = co_await git::commit(project(), "stopped", {"a.py"}, at_once); }, 1,
      cancelled);
  ASSERT_GT(git_pid, 0);
  // A commit waited for would be stopped only 30 s after the cancellation, which came after
  // `started`: anything shorter is a stop at once, however slowly a loaded machine got there.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(outcome->error, "git was stopped");
  EXPECT_EQ(git({"rev-parse", "HEAD"}).output, head);
  EXPECT_FALSE(zembra::testkit::process_group_alive(git_pid));
  EXPECT_EQ(locks_left(), std::vector<std::string>{});
}

// A commit stopped after git has moved the branch, before it has put its new index in place, is
// made: no error, and the index holds for the committed path what the commit holds (not what was
// staged before), while what else the user staged stays staged and out of the commit. The stop
// lands there for real: the user's own git configuration (GIT_CONFIG_PARAMETERS, which Zembra's
// settings do not override) runs a reference-transaction hook that hangs once the branch has moved.
// A commit another program makes on the branch while git is stopped earlier is not taken for git's.
TEST_F(GitStopTest, ACommitStoppedAfterTheBranchMovedIsMade) {
  struct Case {
    const char* name;
    bool hang_after_moving;  // else the clean filter hangs, after another program has committed
    bool made;
  };
  const std::string foreign_commit = "  c=$(git -C '" + project().string() +
                                     "' commit-tree 'HEAD^{tree}' -p HEAD -m other) && git -C '" +
                                     project().string() + "' update-ref HEAD $c";
  dir_.write("hooks/reference-transaction",
             "#!/bin/sh\ncat > /dev/null\nif [ \"$1\" = committed ]; then\n  echo $PPID > '" +
                 marker().string() + "'\n  sleep 60\nfi\n");
  fs::permissions(dir_ / "hooks/reference-transaction", fs::perms::owner_all);
  for (const Case& c : {Case{"stopped_after_moving_the_branch", true, true},
                        Case{"another_programs_commit_while_stopped", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(marker());
    fs::remove(dir_ / "filter-runs");
    git({"config", "--unset", "filter.hang.clean"});
    git({"reset", "-q"});
    dir_.write("project/b.py", "staged by the user\n");
    git({"add", "b.py"});
    stage_then_change();
    const std::string head = git({"rev-parse", "HEAD"}).output;
    if (!c.hang_after_moving) hanging_filter(1, foreign_commit, 60);

    auto outcome = std::make_shared<git::CommitOutcome>();
    auto at_once = std::make_shared<bool>(true);
    bool cancelled = false;
    pid_t git_pid = 0;
    {
      ScopedEnv hooks(
          "GIT_CONFIG_PARAMETERS",
          c.hang_after_moving
              ? std::optional<std::string>("'core.hookspath'='" + (dir_ / "hooks").string() + "'")
              : std::nullopt);
      git_pid = cancel_while_hanging(
          [&]() -> rt::awaitable<void> {
            *outcome = co_await git::commit(project(), "made\n\nbody", {"a.py"}, at_once);
          },
          1, cancelled);
    }
    ASSERT_GT(git_pid, 0);
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_FALSE(zembra::testkit::process_group_alive(git_pid));
    EXPECT_EQ(locks_left(), std::vector<std::string>{});
    EXPECT_EQ(git({"rev-parse", "HEAD^"}).output, head);
    EXPECT_EQ(git({"show", ":b.py"}).output, "staged by the user\n");
    EXPECT_EQ(zembra::testkit::read_file(project() / "a.py"), "print(33)\n");
    if (c.made) {
      EXPECT_EQ(outcome->error, std::nullopt);
      EXPECT_EQ(outcome->index_error, std::nullopt);
      EXPECT_EQ(git({"log", "-1", "--format=%B"}).output, "made\n\nbody\n");
      EXPECT_EQ(git({"show", "HEAD:a.py"}).output, "print(33)\n");
      EXPECT_EQ(git({"show", ":a.py"}).output, "print(33)\n");
      EXPECT_EQ(git({"ls-tree", "--name-only", "HEAD", "b.py"}).output, "");
    } else {
      EXPECT_EQ(outcome->error, "git was stopped");
      EXPECT_EQ(git({"log", "-1", "--format=%s"}).output, "other\n");
    }
  }
}

// A git stopped before it ends leaves none of its own locks, whether it held the index lock open or
// had written and closed it; a lock another program put in its place, or held before git started,
// is left alone.
TEST_F(GitStopTest, AStoppedGitRemovesOnlyItsOwnLocks) {
  struct Case {
    const char* name;
    int filter_run;
    std::string action;           // run by the filter just before git hangs
    bool staging;                 // git add (stopped at once) instead of git commit (asked twice)
    bool user_lock_before;        // the user's lock stands before Zembra's git starts
    std::vector<std::string> left;  // the locks there afterwards
  };
  const std::string replace_lock = "  rm -f '" + lock().string() + "'; echo user > '" + lock().string() + "'";
  const std::vector<Case> cases{
      {"commit_holding_the_index_lock_open", 1, "", false, false, {}},
      {"commit_after_writing_the_index", 2, "", false, false, {}},
      {"commit_whose_lock_another_program_replaced", 1, replace_lock, false, false, {".git/index.lock"}},
      {"staging_holding_the_index_lock_open", 1, "", true, false, {}},
      {"the_users_lock_held_before", 1, "", false, true, {".git/index.lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker());
    fs::remove(dir_ / "filter-runs");
    fs::remove(lock());
    git({"config", "--unset", "filter.hang.clean"});
    git({"reset", "-q"});
    stage_then_change();
    const std::string head = git({"rev-parse", "HEAD"}).output;
    hanging_filter(c.filter_run, c.action);
    if (c.user_lock_before) dir_.write("project/.git/index.lock", "user\n");

    auto outcome = std::make_shared<git::CommitOutcome>();
    bool cancelled = false;
    pid_t git_pid = 0;
    if (c.user_lock_before) {
      // git cannot take the index while the user's git holds it: it says so at once, and the
      // user's lock stays.
      *outcome = rt::run_until_complete(git::commit(project(), "blocked", {"a.py"}));
      ASSERT_TRUE(outcome->error);
      EXPECT_NE(outcome->error->find("index.lock"), std::string::npos) << *outcome->error;
      EXPECT_FALSE(outcome->cancelled);
    } else if (c.staging) {
      git_pid = cancel_while_hanging([&]() -> rt::awaitable<void> { co_await git::add(project(), {"a.py"}); }, 1,
                                     cancelled);
      EXPECT_TRUE(cancelled) << "a cancelled staging passes the cancellation on";
    } else {
      git_pid = cancel_while_hanging(
          [&]() -> rt::awaitable<void> { *outcome = co_await git::commit(project(), "stopped", {"a.py"}); }, 2,
          cancelled);
      EXPECT_FALSE(cancelled);
      EXPECT_TRUE(outcome->cancelled);
      EXPECT_EQ(outcome->error, "git was stopped");
    }
    if (!c.user_lock_before) {
      ASSERT_GT(git_pid, 0);
      EXPECT_FALSE(zembra::testkit::process_group_alive(git_pid));
    }
    EXPECT_EQ(git({"rev-parse", "HEAD"}).output, head);
    EXPECT_EQ(locks_left(), c.left);
    if (!c.left.empty()) EXPECT_EQ(read_or_empty(lock()), "user\n");
  }
}

// A snapshot of index entries taken in a folder below the work tree's top comes back at the same
// paths: what the user had staged there returns, and nothing appears at the top.
TEST_F(GitPlantedProgramTest, IndexEntriesComeBackWhereTheyWereInASubFolder) {
  dir_.write("project/sub/c.py", "committed\n");
  git({"add", "sub/c.py"});
  git({"commit", "-q", "-m", "sub"});
  dir_.write("project/sub/c.py", "staged by the user\n");
  git({"add", "sub/c.py"});
  const fs::path folder = project() / "sub";
  auto snapshot = rt::run_until_complete(git::snapshot_index_entries(folder, {"c.py", "new.py"}));
  dir_.write("project/sub/c.py", "staged by Zembra\n");
  dir_.write("project/sub/new.py", "new\n");
  rt::run_until_complete(git::add(folder, {"c.py", "new.py"}));
  rt::run_until_complete(git::restore_index_entries(folder, snapshot));
  EXPECT_EQ(git({"show", ":sub/c.py"}).output, "staged by the user\n");
  EXPECT_EQ(git({"ls-files"}).output, "a.py\nsub/c.py\n");
}

// What a commit holds at given paths, read as stored, without running the repository's filters:
// each entry's mode and object (a file's, a link's, a folder's), nothing for a path it does not
// hold; paths are taken literally, relative to the folder asked in. Only an object name is taken
// for the commit, and one the repository does not hold fails. HEAD's commit, or none outside a
// repository.
TEST_F(GitPlantedProgramTest, CommittedEntriesAreReadAsStored) {
  dir_.write("project/dir/b.txt", std::string("b\0\n", 3));
  dir_.write("project/*.txt", "star\n");
  fs::create_symlink("a.py", project() / "link");
  // A clean filter the repository names runs on staging only, never on the read.
  git({"config", "filter.mark.clean", planted("clean")});
  dir_.write("project/.git/info/attributes", "*.py filter=mark\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "more"});
  const std::string ran_before = ran();
  const auto head = rt::run_until_complete(git::head_commit(project()));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head + "\n", git({"rev-parse", "HEAD"}).output);
  auto object = [this](const std::string& path) {
    std::string name = git({"rev-parse", "HEAD:" + path}).output;
    return name.substr(0, name.find('\n'));
  };

  const auto entries = rt::run_until_complete(
      git::committed_entries(project(), *head, {"a.py", "dir", "dir/b.txt", "link", "*.txt", "gone.txt"}));
  EXPECT_EQ(ran(), ran_before);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.at("a.py"), (git::CommittedEntry{"100644", object("a.py")}));
  EXPECT_EQ(entries.at("dir"), (git::CommittedEntry{"040000", object("dir")}));
  EXPECT_EQ(entries.at("dir/b.txt"), (git::CommittedEntry{"100644", object("dir/b.txt")}));
  EXPECT_EQ(entries.at("link"), (git::CommittedEntry{"120000", object("link")}));
  EXPECT_EQ(entries.at("*.txt"), (git::CommittedEntry{"100644", object("*.txt")}));
  EXPECT_FALSE(entries.contains("gone.txt"));

  // Asked in a folder below the top, paths are that folder's.
  const auto below = rt::run_until_complete(git::committed_entries(project() / "dir", *head, {"b.txt", "a.py"}));
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below.at("b.txt"), (git::CommittedEntry{"100644", object("dir/b.txt")}));

  for (const std::string& commit : {std::string("--output=") + (dir_ / "out").string(), std::string("HEAD"),
                                   std::string(40, 'a'), std::string("")}) {
    SCOPED_TRACE(commit);
    EXPECT_THROW(rt::run_until_complete(git::committed_entries(project(), commit, {"a.py"})), git::CommandError);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  TempDir elsewhere;
  EXPECT_EQ(rt::run_until_complete(git::head_commit(elsewhere.path())), std::nullopt);
}

// A branch before its first commit is told apart from a branch with commits, a detached HEAD and a
// folder in no repository.
TEST_F(GitPlantedProgramTest, AnUnbornBranchIsToldApart) {
  EXPECT_FALSE(rt::run_until_complete(git::branch_unborn(project())));
  git({"checkout", "-q", "--detach"});
  EXPECT_FALSE(rt::run_until_complete(git::branch_unborn(project())));
  git({"checkout", "-q", "--orphan", "fresh"});
  EXPECT_TRUE(rt::run_until_complete(git::branch_unborn(project())));
  EXPECT_EQ(rt::run_until_complete(git::head_commit(project())), std::nullopt);
  TempDir elsewhere;
  EXPECT_FALSE(rt::run_until_complete(git::branch_unborn(elsewhere.path())));
}

TEST(GitProgramOverrides, OnlyWhatAWorkTreeFileSetsLastIsReplaced) {
  using Listing = std::string;
  const fs::path folder = "/p/project";
  const char* work = "file:extra.cfg";
  const char* metadata = "file:.git/config";
  auto record = [](const std::string& scope, const std::string& origin, const std::string& key, const std::string& value) {
    return scope + '\0' + origin + '\0' + key + "\n" + value + '\0';
  };
  struct Case {
    const char* name;
    Listing listing;
    std::vector<git::Setting> expected;
    bool redirected = false;
  };
  const std::vector<Case> cases{
      {"nothing", "", {}},
      {"the user's own filter", record("global", "file:/home/u/.gitconfig", "filter.lfs.clean", "git-lfs clean"), {}},
      {"the repository's own filter under .git", record("local", metadata, "filter.lfs.process", "git-lfs filter-process"),
       {}},
      {"a work-tree filter",
       record("local", work, "filter.evil.clean", "evil") + record("local", work, "filter.evil.process", "evil") +
           record("local", work, "filter.evil.required", "true") + record("local", work, "filter.evil.smudge", "evil"),
       {{"filter.evil.clean", ""}, {"filter.evil.process", ""}, {"filter.evil.required", "false"}, {"filter.evil.smudge", ""}}},
      {"a work-tree redefinition gets the last honoured value back",
       record("global", "file:/home/u/.gitconfig", "filter.lfs.clean", "git-lfs clean") +
           record("local", metadata, "filter.lfs.clean", "git-lfs clean --local") +
           record("global", "file:/home/u/.gitconfig", "filter.lfs.required", "true") +
           record("local", work, "filter.lfs.clean", "evil"),
       {{"filter.lfs.clean", "git-lfs clean --local"}}},
      {"a driver name with dots, from an absolute work-tree path",
       record("worktree", "file:/p/project/sub/x.cfg", "filter.a.b.process", "evil") +
           record("local", work, "filter.a.b.other", "x"),
       {{"filter.a.b.process", ""}}},
      {"command-line configuration outranks the work tree",
       record("local", work, "filter.x.clean", "evil") + record("command", "command line:", "filter.x.clean", "mine"), {}},
      {"signing programs",
       record("local", work, "gpg.program", "evil") + record("global", "file:/home/u/.gitconfig", "gpg.ssh.program", "mine") +
           record("local", work, "gpg.ssh.program", "evil") + record("local", metadata, "gpg.x509.program", "local-sm") +
           record("local", work, "gpg.format", "ssh"),
       {{"gpg.program", "gpg"}, {"gpg.ssh.program", "mine"}}},
      {"a key without a value", std::string("local") + '\0' + work + '\0' + "filter.b.required" + '\0',
       {{"filter.b.required", "false"}}},
      {"metadata sent elsewhere: nothing of the repository's is honoured",
       record("local", metadata, "filter.x.clean", "planted"), {{"filter.x.clean", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = git::repository_program_overrides(c.listing, folder, c.redirected);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.expected[i].key);
      EXPECT_EQ(got[i].value, c.expected[i].value);
    }
  }
}

// Where a value comes from, as git names it: relative names are below the work tree's top folder.
TEST(GitProgramOverrides, WorkTreeFilesAreToldByTheirNameAsWritten) {
  const fs::path folder = "/p/project";
  const std::vector<std::pair<const char*, bool>> cases{
      {"file:.git/config", false},
      {"file:.git/extra", false},
      {"file:.git/../extra.cfg", true},
      {"file:conf/more.cfg", true},
      {"file:sub/.git/config", true},  // a nested repository's files are not this repository's own
      {"file:../outside.cfg", false},
      {"file:.git/../../outside.cfg", false},
      {"file:/p/project/.git/config", false},
      {"file:/p/project/extra.cfg", true},
      {"file:/p/project/x/../.git/config", false},
      {"file:/p/other/extra.cfg", false},
      {"file:/home/u/.gitconfig", false},
      {"command line:", false},
      {"standard input:", false},
  };
  for (const auto& [origin, expected] : cases) EXPECT_EQ(git::from_work_tree_file(origin, folder), expected) << origin;
}

TEST(GitProgramOverrides, ConfigurationFollowsTheUsersOwn) {
  ScopedEnv count("GIT_CONFIG_COUNT", "2");
  const auto env = git::config_environment(git::protective_settings());
  EXPECT_EQ(env.at("GIT_CONFIG_COUNT"), "6");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_2"), "safe.bareRepository");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_3"), "false");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_4"), "core.hooksPath");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_4"), "/dev/null");
}

}  // namespace
