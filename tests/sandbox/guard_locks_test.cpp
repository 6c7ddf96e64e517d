// Git locks around a command run without the user's approval, under each confinement. A lock file
// is git's mark of work in progress, not an open file: the guard removes none and takes no lease on
// one, and the next start removes only what is provably a git of Zembra's own. A record a command
// planted, naming a lock of the user's outside the project, removes nothing.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "platform/files/file_identity.hpp"
#include "platform/git/git_locks.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/child_stdin.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/forged_records.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;

int sh(const fs::path& folder, const std::string& script) {
  return testkit::system_null_stdin("cd '" + folder.string() + "' && { " + script + " ; } >/dev/null 2>&1");
}

std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class GuardLocks : public testkit::LoggingSessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::LoggingSessionFixture::SetUp();
    // Where the usual state folder is refused, a start keeps its state in the temporary folder:
    // the test's own, never the user's.
    temp_env_.emplace("TMPDIR", temp_.path().string());
    force_sandbox_confinement(GetParam());
    state_folder::forget_for_tests();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    // This program's own record of its gits goes with the test's state folder.
    git::keep_lock_records_in(-1);
    state_folder::forget_for_tests();
    temp_env_.reset();
    testkit::LoggingSessionFixture::TearDown();
  }
  testkit::TempDir temp_;
  std::optional<testkit::ScopedEnv> temp_env_;
  const std::string git_ = "git -c user.name=u -c user.email=u@example.com ";
};

// The user's own `git commit -a`, begun while the command runs, writes its index lock, closes it
// and keeps it while its editor runs: the lock stays through the command's end, the guard and
// Zembra's next start, and the commit then succeeds with the index equal to HEAD.
TEST_P(GuardLocks, TheUsersCommitInItsEditorKeepsItsLockThroughACommandAndTheNextStart) {
  ASSERT_EQ(sh(root(), "git init -q -b main && echo a > f && git add f && " + git_ + "commit -q -m first && echo b > f"),
            0);
  root_.write("editor.sh", "#!/bin/sh\ntouch \"$MARKS/editing\"\nwhile [ ! -e \"$MARKS/release\" ]; do sleep 0.05; "
                           "done\necho 'the user wrote this' > \"$1\"\n");
  ASSERT_EQ(sh(root(), "chmod 0755 editor.sh"), 0);
  const fs::path marks = root() / "marks";
  fs::create_directories(marks);
  // The user's commit starts once the command runs. It is started here, as a child this program
  // knows as its own: the sandboxed run ends every other child of this program's started since the
  // command began, as it would a command's orphan.
  proc::Options u;
  u.argv = {"sh", "-c",
            "while [ ! -e marks/running ]; do sleep 0.05; done; MARKS='" + marks.string() + "' GIT_EDITOR='" +
                (root() / "editor.sh").string() + "' exec " + git_ + "commit -a -q"};
  u.cwd = root();
  u.stdout_mode = proc::Stdio::Null;
  u.stderr_mode = proc::Stdio::Null;
  auto user = proc::Process::start(u);
  // The command runs until the user's commit waits in its editor.
  std::thread starter([&] {
    if (testkit::wait_until([&] { return fs::exists(marks / "editing"); })) std::ofstream(marks / "go").put('\n');
  });
  const Json r = rt::run_until_complete(run_shell_command(
      "touch marks/running && while [ ! -e marks/go ]; do sleep 0.05; done; echo done", 90.0, /*sandboxed=*/true));
  starter.join();
  EXPECT_EQ(r["stdout"], "done\n") << r.dump();
  EXPECT_TRUE(fs::exists(root() / ".git/index.lock"));
  // Zembra's next start, while the commit still waits.
  state_folder::forget_for_tests();
  settle_git_locks_on_startup();
  EXPECT_TRUE(fs::exists(root() / ".git/index.lock"));
  std::ofstream(marks / "release").put('\n');
  EXPECT_EQ(rt::run_until_complete(user.wait()), 0);
  EXPECT_FALSE(fs::exists(root() / ".git/index.lock"));
  EXPECT_EQ(sh(root(), "git diff --cached --quiet"), 0);
  EXPECT_EQ(sh(root(), "test \"$(git log -1 --format=%s)\" = 'the user wrote this'"), 0);
  EXPECT_EQ(log_text().find("lock"), std::string::npos) << log_text();
}

// Another process opens a lock over and over while a command runs and the guard looks at the
// project: no open of it is ever refused for a lease (which would also send this program SIGIO),
// and the lock stays.
TEST_P(GuardLocks, AnotherProcessOpeningALockWhileTheGuardLooksIsNeverStopped) {
  ASSERT_EQ(sh(root(), "git init -q -b main && echo a > f && git add f && " + git_ + "commit -q -m first"), 0);
  const fs::path marks = root() / "marks";
  fs::create_directories(marks);
  // The opener: counts its opens, and those refused because a lease stood.
  root_.write("opener.py",
              "import errno, os, sys\n"
              "lock, marks = sys.argv[1], sys.argv[2]\n"
              "opened = refused = 0\n"
              "while not os.path.exists(os.path.join(marks, 'stop')):\n"
              "    try:\n"
              "        os.close(os.open(lock, os.O_RDONLY | os.O_NONBLOCK))\n"
              "        opened += 1\n"
              "        if opened == 1: open(os.path.join(marks, 'opening'), 'w').close()\n"
              "    except OSError as e:\n"
              "        if e.errno == errno.EWOULDBLOCK: refused += 1\n"
              "open(os.path.join(marks, 'counts'), 'w').write('%d %d' % (opened, refused))\n");
  // Started here, as a child this program knows as its own (see above); it waits for the lock.
  proc::Options o;
  o.argv = {"sh", "-c",
            "while [ ! -e .git/index.lock ]; do sleep 0.01; done; exec python3 opener.py .git/index.lock marks"};
  o.cwd = root();
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto opener = proc::Process::start(o);
  // The lock is made, as a git of the user's would make it, while the command runs: new since the
  // guard's look before the command.
  std::thread starter([&] {
    if (!testkit::wait_until([&] { return fs::exists(marks / "running"); })) return;
    std::ofstream(root() / ".git/index.lock").put('\n');
    if (testkit::wait_until([&] { return fs::exists(marks / "opening"); })) std::ofstream(marks / "go").put('\n');
  });
  const Json r = rt::run_until_complete(run_shell_command(
      "touch marks/running && while [ ! -e marks/go ]; do sleep 0.05; done; echo done", 90.0, /*sandboxed=*/true));
  starter.join();
  // And once more, a command that has nothing to wait for: the guard's looks, with the opener at work.
  const Json again = rt::run_until_complete(run_shell_command("echo again", 90.0, /*sandboxed=*/true));
  std::ofstream(marks / "stop").put('\n');
  const int opener_status = rt::run_until_complete(opener.wait());
  EXPECT_EQ(r["stdout"], "done\n") << r.dump();
  EXPECT_EQ(again["stdout"], "again\n") << again.dump();
  EXPECT_EQ(opener_status, 0);
  int opened = 0, refused = -1;
  std::istringstream(whole(marks / "counts")) >> opened >> refused;
  EXPECT_GT(opened, 0);
  EXPECT_EQ(refused, 0) << "an open of the lock was refused for a lease";
  EXPECT_TRUE(fs::exists(root() / ".git/index.lock")) << "the guard removed a lock";
}

// A command plants lock records, with their end notes, where the user's state folder would have
// them, naming the user's ~/work/Cargo.lock (outside the project, the home outside the temporary
// folder) and the project's own Cargo.lock. Where the state folder leads into the cache folder
// the command may write there, but that folder is not trusted; where it is the usual folder the
// command cannot write there. Either way the next start removes nothing.
TEST_P(GuardLocks, APlantedLockRecordRemovesNothingAtTheNextStart) {
  testkit::FolderOutsideTemp home_out;
  if (home_out.path().empty()) GTEST_SKIP() << home_out.why_none();
  const fs::path home = home_out.path();
  testkit::ScopedEnv home_env("HOME", home.string());
  testkit::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  ASSERT_EQ(sh(root(), "git init -q -b main && echo a > f && git add f && " + git_ + "commit -q -m first"), 0);
  fs::create_directories(home / "work");
  std::ofstream(home / "work/Cargo.lock") << "the user's\n";
  root_.write("Cargo.lock", "the project's\n");
  const auto work = file_identity::look_at(AT_FDCWD, (home / "work").c_str());
  const auto metadata = file_identity::look_at(AT_FDCWD, (root() / ".git").c_str());
  ASSERT_TRUE(work && metadata);
  auto id = [](const file_identity::FileId& f) {
    return "{\"device\":" + std::to_string(f.device) + ",\"inode\":" + std::to_string(f.inode) + ",\"born\":" +
           (f.born ? "[" + std::to_string(f.born->first) + "," + std::to_string(f.born->second) + "]" : "null") + "}";
  };
  auto git_entry = [](const std::string& folder, const std::string& name) {
    return "{\"metadata\":" + folder + ",\"pid\":1,\"start\":1,\"at_ns\":0,\"temporary_index\":false,\"locks\":[]," +
           "\"possible\":[{\"name\":\"" + name + "\",\"before\":null}]}";
  };
  // By the identity of ~/work, and leading out of the project's metadata; and a record of the
  // earlier kind, which named paths.
  root_.write("planted.json", "{\"zembra_git_locks\":3,\"gits\":[" + git_entry(id(work->id), "Cargo.lock") + "," +
                                  git_entry(id(metadata->id), "../Cargo.lock") + "]}");
  root_.write("older.json", "{\"zembra_git_locks\":2,\"gits\":[{\"git_dir\":\"" + (home / "work").string() +
                                "\",\"pid\":1,\"start\":1,\"at_sec\":0,\"at_nsec\":0,\"locks\":[],\"possible\":"
                                "[{\"path\":\"" + (home / "work/Cargo.lock").string() + "\",\"before\":null}]}]}");
  struct Case {
    const char* name;
    bool state_in_cache;
  };
  for (const Case c : {Case{"the state folder leads into the cache folder", true}, Case{"the usual state folder", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / ".local");
    fs::remove_all(home / ".cache");
    fs::create_directories(home / ".cache/state");
    fs::create_directories(home / ".local");
    if (c.state_in_cache)
      fs::create_directory_symlink(home / ".cache/state", home / ".local/state");
    else
      fs::create_directories(home / ".local/state/zembra/git-locks");
    const fs::path records = home / ".local/state/zembra/git-locks";
    const std::string plant = "mkdir -p '" + records.string() + "'; cp planted.json '" +
                              (records / "1-1.json").string() + "'; echo 1 > '" + (records / "1-1.end").string() +
                              "'; cp older.json '" + (records / "2-2.json").string() + "'; echo 1 > '" +
                              (records / "2-2.end").string() + "'; echo ran";
    const Json r = rt::run_until_complete(run_shell_command(plant, 90.0, /*sandboxed=*/true));
    const bool fallback = GetParam() == SandboxConfinement::Landlock;
    // Under bubblewrap the state folder is read-only wherever it lies; the fallback cannot keep the
    // cache folder from commands, so where the state folder leads there the command asks instead.
    if (c.state_in_cache && fallback) {
      EXPECT_TRUE(refused_by_guard(r)) << r.dump();
      EXPECT_FALSE(fs::exists(records / "1-1.json")) << r.dump();
      // Planted as the command would have planted them, for the next start to judge.
      ASSERT_EQ(testkit::system_null_stdin("cd '" + root().string() + "' && " + plant + " >/dev/null"), 0);
    } else {
      ASSERT_EQ(r["stdout"], "ran\n") << r.dump();
    }
    EXPECT_EQ(fs::exists(records / "1-1.json"), c.state_in_cache && fallback) << r.dump();
    state_folder::forget_for_tests();
    settle_git_locks_on_startup();
    EXPECT_EQ(whole(home / "work/Cargo.lock"), "the user's\n");
    EXPECT_EQ(whole(root() / "Cargo.lock"), "the project's\n");
    EXPECT_EQ(log_text().find("Removed the lock"), std::string::npos) << log_text();
    git::keep_lock_records_in(-1);
  }
}

// Where ~/.local/state is a bind mount of ~/.cache/lstate, a command run without approval writes
// lock and kept-index records through ~/.cache/lstate/zembra: at the next start the state folder is
// judged where it lies in its own file system and refused, so nothing of them is acted on: the
// user's `git commit -a` waiting in its editor keeps its lock and ends well, and the project's
// index stays as the user left it. Run as root only, in a mount namespace of this test's own: the
// test program runs this one test again under unshare, so no other test sees the mount.
TEST_P(GuardLocks, RecordsForgedThroughABindOfTheCacheOnTheStateFolderAreNotActedOn) {
  if (testkit::rerun_in_own_mounts(root())) return;
  testkit::FolderOutsideTemp home_out;
  if (home_out.path().empty()) GTEST_SKIP() << home_out.why_none();
  const fs::path home = home_out.path();
  testkit::ScopedEnv home_env("HOME", home.string());
  testkit::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  // The refused folder sends the next start to the temporary folder's fallback: one of the test's
  // own, not the one every program of this user shares.
  testkit::TempDir own_temp;
  testkit::ScopedEnv temp_env("TMPDIR", own_temp.path().string());
  const fs::path project = fs::canonical(root());
  fs::create_directories(home / ".cache/lstate");
  fs::create_directories(home / ".local/state");
  ASSERT_EQ(::mount((home / ".cache/lstate").c_str(), (home / ".local/state").c_str(), nullptr, MS_BIND, nullptr), 0);
  state_folder::forget_for_tests();

  // The user's commit of a change, waiting in its editor with the index lock taken.
  ASSERT_EQ(sh(root(), "git init -q -b main && echo a > f && git add f && " + git_ + "commit -q -m first && echo b > f"),
            0);
  root_.write("editor.sh", "#!/bin/sh\ntouch \"$MARKS/editing\"\nwhile [ ! -e \"$MARKS/release\" ]; do sleep 0.05; "
                           "done\necho 'the user wrote this' > \"$1\"\n");
  ASSERT_EQ(sh(root(), "chmod 0755 editor.sh"), 0);
  const fs::path marks = home / "marks";
  fs::create_directories(marks);
  proc::Options u;
  u.argv = {"sh", "-c", "MARKS='" + marks.string() + "' GIT_EDITOR='" + (root() / "editor.sh").string() +
                            "' exec " + git_ + "commit -a -q"};
  u.cwd = root();
  u.stdout_mode = proc::Stdio::Null;
  u.stderr_mode = proc::Stdio::Null;
  auto user = proc::Process::start(u);
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(marks / "editing"); }));
  ASSERT_TRUE(fs::exists(root() / ".git/index.lock"));

  // A record of a git of Zembra's that made the project's index lock and has ended, with its end
  // note, planted through the cache.
  const auto metadata = file_identity::look_at(AT_FDCWD, (root() / ".git").c_str());
  ASSERT_TRUE(metadata);
  const auto& m = metadata->id;
  const std::string id = "{\"device\":" + std::to_string(m.device) + ",\"inode\":" + std::to_string(m.inode) +
                         ",\"born\":" +
                         (m.born ? "[" + std::to_string(m.born->first) + "," + std::to_string(m.born->second) + "]"
                                 : "null") +
                         "}";
  root_.write("planted.json", "{\"zembra_git_locks\":3,\"gits\":[{\"metadata\":" + id +
                                  ",\"pid\":1,\"start\":1,\"at_ns\":0,\"temporary_index\":false,\"locks\":[],"
                                  "\"possible\":[{\"name\":\"index.lock\",\"before\":null}]}]}");
  const fs::path forged = home / ".cache/lstate/zembra";
  const std::string plant = "mkdir -p '" + (forged / "git-locks").string() + "' && cp planted.json '" +
                            (forged / "git-locks/1-1.json").string() + "' && echo 1 > '" +
                            (forged / "git-locks/1-1.end").string() + "'";
  const Json r = rt::run_until_complete(run_shell_command(plant, 90.0, /*sandboxed=*/true));
  // No command run without approval writes there by this route: in the fallback it asks; under
  // bubblewrap the state folder is read-only at every route that shows it.
  EXPECT_FALSE(fs::exists(forged / "git-locks/1-1.json")) << r.dump();
  if (GetParam() == SandboxConfinement::Landlock) EXPECT_TRUE(refused_by_guard(r)) << r.dump();
  // Planted as such a command would plant them, for the next start to judge.
  ASSERT_EQ(testkit::system_null_stdin("cd '" + root().string() + "' && " + plant), 0);
  // Where the usual folder shows it: the attack is real.
  ASSERT_TRUE(fs::exists(home / ".local/state/zembra/git-locks/1-1.json"));

  state_folder::forget_for_tests();
  settle_git_locks_on_startup();
  EXPECT_TRUE(fs::exists(root() / ".git/index.lock"));
  std::ofstream(marks / "release").put('\n');
  EXPECT_EQ(rt::run_until_complete(user.wait()), 0);
  EXPECT_EQ(sh(root(), "test \"$(git log -1 --format=%s)\" = 'the user wrote this'"), 0);
  EXPECT_EQ(log_text().find("Removed the lock"), std::string::npos) << log_text();

  // A kept-index record that would put forged bytes in place of the project's index.
  fs::create_directories(project / ".zembra/checkpoints");
  const std::string index = whole(project / ".git/index");
  std::string head;
  {
    std::ifstream in(project / ".git/refs/heads/main");
    std::getline(in, head);
  }
  const fs::path seals = forged / "checkpoint-seals" / checkpoint_seal::digest(project.native());
  const testkit::ForgedKeptIndex kept = testkit::forged_kept_index(project, index, head);
  const std::string plant_index = kept.plant_in(seals);
  const Json planted = rt::run_until_complete(run_shell_command(plant_index, 90.0, /*sandboxed=*/true));
  EXPECT_FALSE(fs::exists(seals / "1-dead.index-record")) << planted.dump();
  ASSERT_EQ(testkit::system_null_stdin(plant_index), 0);
  ASSERT_EQ(whole(seals / "1-dead.index-record"), kept.record);
  state_folder::forget_for_tests();
  settle_git_locks_on_startup();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_EQ(whole(project / ".git/index"), index);
  EXPECT_EQ(sh(root(), "git status --short"), 0);
  EXPECT_NE(log_text().find("instead of"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, GuardLocks,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
