// Whether a command run without approval could write what Zembra keeps for a later start, by every
// route the kernel gives: a folder that holds a place commands write, an overlay made of folders
// commands write, a loop device whose file they write, and a mount below the kept folder that
// shows a place they write. The mounts are made as root in a child's own mount namespace (nothing
// of them reaches the rest of the machine), and the attack itself is run through one of them in
// both confinements.
#include "sandbox/command_reach.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/child_stdin.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/forged_records.hpp"
#include "support/own_mounts.hpp"
#include "support/test_rerun.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;
using ::testing::HasSubstr;

OwnedFd opened(const fs::path& path) { return OwnedFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A folder that holds a place commands may write may not keep anything either: a command writes
// in it through that place. Only reaches() says so; writes() judges what lies in such places.
TEST(CommandReach, AFolderHoldingAPlaceCommandsWriteIsReachedButNotWritten) {
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  const fs::path project = base / "state/zembra/project";
  fs::create_directories(project / "sub");
  fs::create_directories(home / ".local/state/zembra");
  fs::create_directories(base / "apart");
  const testkit::ScopedEnv home_env("HOME", home.string());
  const testkit::ScopedEnv temp_env("TMPDIR", (base / "tmp").string());
  fs::create_directories(base / "tmp");
  const CommandReach reach = CommandReach::of(project);
  struct Case {
    fs::path folder;
    const char* writes;   // empty: not written
    const char* reaches;  // empty: not reached
  };
  const std::vector<Case> cases{
      {project, "inside the project", "inside the project"},
      {project / "sub", "inside the project", "inside the project"},
      {base / "state", "", "the project ('" },
      {base / "state/zembra", "", "lies inside it"},
      {home, "", ".cache', which commands run without approval may write lies inside it"},
      {home / ".cache", "may write", "may write"},
      {home / ".local/state/zembra", "", ""},
      {base / "apart", "", ""},
      {base, "", "lies inside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const OwnedFd fd = opened(c.folder);
    ASSERT_TRUE(fd);
    const std::string writes = reach.writes(fd.get());
    const std::string reaches = reach.reaches(fd.get());
    if (*c.writes == '\0') EXPECT_EQ(writes, "");
    else EXPECT_THAT(writes, HasSubstr(c.writes));
    if (*c.reaches == '\0') EXPECT_EQ(reaches, "");
    else EXPECT_THAT(reaches, HasSubstr(c.reaches));
  }
}

// Another run's folder in the temporary folder, removed while this judgement looks at it (that run
// ending), is nothing a command can write in any more: the judgement of what lies in the temporary
// folder goes on as if it had not been there, never taking it for a place it cannot tell.
TEST(CommandReach, ARunFolderRemovedWhileItIsLookedAtIsPassedOver) {
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  fs::create_directories(home / ".local/state/zembra");
  fs::create_directories(base / "project");
  const testkit::ScopedEnv home_env("HOME", home.string());
  const testkit::ScopedEnv temp_env("TMPDIR", base.string());
  const CommandReach reach = CommandReach::of(base / "project");
  const OwnedFd kept = opened(home / ".local/state/zembra");
  ASSERT_TRUE(kept);
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::thread runs([&] {
    for (int i = 0; !stop; i = (i + 1) % 8) {
      const fs::path run = base / (std::string(kSandboxRunFolderPrefix) + std::to_string(i));
      std::error_code ec;
      fs::create_directories(run / "tmp", ec);
      fs::remove_all(run, ec);
      ++churned;
    }
  });
  std::string verdict;
  // Judged until the other runs have come and gone many times over, whatever the machine's pace.
  for (int judged = 0; verdict.empty() && (judged < 2000 || churned < 2000); ++judged)
    verdict = reach.writes(kept.get()) + reach.reaches(kept.get());
  stop = true;
  runs.join();
  EXPECT_EQ(verdict, "");
}

// A FUSE or network file system mounted in a place commands may write shows there what cannot be
// told (a view of the home folder, say): judged on the mount table as it is with one such mount
// added, at each place and for each kind of file system; any other kind is judged as before, by
// where it lies. A project opened at such a mount point (sshfs, NFS, a shared folder) lies on it, as
// one a folder below the mount point does: judged by where it lies, not asked about.
TEST(CommandReach, AFuseOrNetworkFileSystemWhereCommandsWriteCannotBeTold) {
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home", project = base / "project";
  fs::create_directories(project);
  fs::create_directories(home / ".cache");
  fs::create_directories(base / "elsewhere");
  const testkit::ScopedEnv home_env("HOME", home.string());
  struct Kind {
    const char* type;
    const char* untold;  // empty: judged by where it lies
  };
  const Kind kinds[] = {
      {"fuse", "a FUSE file system ('fuse')"},
      {"fuse.sshfs", "a FUSE file system ('fuse.sshfs')"},
      {"fuse.bindfs", "a FUSE file system"},
      {"fuseblk", "a FUSE file system"},
      {"nfs", "a network file system ('nfs')"},
      {"nfs4", "a network file system"},
      {"cifs", "a network file system"},
      {"smb3", "a network file system"},
      {"9p", "a network file system"},
      {"ceph", "a network file system"},
      {"glusterfs", "a network file system"},
      {"tmpfs", ""},
      {"ext4", ""},
      {"overlay", ""},
  };
  struct At {
    fs::path mount_point;
    const char* named;  // in the answer; nullptr: nothing untold there
  };
  const At ats[] = {
      {project / "view", "inside the project"},
      {project / "a/b/view", "inside the project"},
      {project, nullptr},
      {home / ".cache/sshfs", ".cache', which commands run without approval may write"},
      {home / ".cache", ".cache', which commands run without approval may write"},
      {base / "elsewhere", nullptr},
  };
  for (const Kind& k : kinds) {
    for (const At& at : ats) {
      SCOPED_TRACE(std::string(k.type) + " at " + at.mount_point.string());
      std::vector<mount_table::Mount> mounts = mount_table::read();
      ASSERT_FALSE(mounts.empty());
      mount_table::Mount m;
      m.id = 0x7fffffff;
      m.device = "0:4095";
      m.root = "/";
      m.mount_point = at.mount_point;
      m.type = k.type;
      m.source = "server:/export";
      mounts.push_back(m);
      const std::string why = CommandReach::of(project, std::move(mounts)).untold_views();
      if (*k.untold == '\0' || at.named == nullptr) {
        EXPECT_EQ(why, "");
      } else {
        EXPECT_THAT(why, HasSubstr(k.untold));
        EXPECT_THAT(why, HasSubstr(at.named));
      }
    }
  }
}

// Runs `body` in a child with a mount namespace of its own after `arrange` (as root there); the
// child's exit status: 0 where `body` holds, 1 where not, 2 where no such namespace can be had, 5
// where the kernel refused a mount `arrange` needs (it prints why).
int in_a_child_with_own_mounts(const std::function<bool()>& arrange, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (!arrange()) ::_exit(5);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
  return WEXITSTATUS(status);
}

bool bind(const fs::path& source, const fs::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
  std::perror(("bind " + target.string()).c_str());
  return false;
}

bool overlay(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& target) {
  const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0) return true;
  std::perror(("overlay on " + target.string()).c_str());
  return false;
}

// A small ext4 image at `image`, mounted through a loop device on `target` (the device goes with
// the mount).
bool loop_image(const fs::path& image, const fs::path& target) {
  return testkit::system_null_stdin("truncate -s 4M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                                    "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" +
                                    target.string() + "'") == 0;
}

// None of these is taken as the usual state (or log) folder: each is a route by which a command
// run without approval writes what lies there. The controls, made the same way from places no
// command writes, are taken.
TEST(CommandReach, EveryRouteToTheStateFolderIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  const fs::path project = base / "project";
  const fs::path state = home / ".local/state";
  const fs::path kept = state / "zembra";
  const fs::path cache = home / ".cache";
  struct Case {
    const char* name;
    std::vector<fs::path> folders;  // made first
    std::function<bool()> arrange;  // in the child
    const char* why;                // empty: the usual folder is taken
    bool log = false;               // the log folder judged, else the state folder
  };
  const std::vector<Case> cases{
      {"an_overlay_whose_upper_folder_is_in_the_cache", {state, cache / "up", cache / "work", base / "lower"},
       [&] { return overlay(base / "lower", cache / "up", cache / "work", state); }, "the overlay's folder"},
      {"an_overlay_whose_lower_folder_is_in_the_project", {state, project / "lower", base / "up", base / "work"},
       [&] { return overlay(project / "lower", base / "up", base / "work", state); }, "inside the project"},
      {"an_overlay_whose_lower_folder_is_the_cache_itself", {state, base / "up", base / "work"},
       [&] { return overlay(cache, base / "up", base / "work", state); }, "the overlay's folder"},
      {"an_overlay_of_places_no_command_writes", {state, base / "lower", base / "up", base / "work"},
       [&] { return overlay(base / "lower", base / "up", base / "work", state); }, ""},
      {"an_overlay_on_the_log_folder_with_its_upper_folder_in_the_cache",
       {base / "logs", cache / "up", cache / "work", base / "lower"},
       [&] {
         logger::set_log_dir(base / "logs");
         return overlay(base / "lower", cache / "up", cache / "work", base / "logs");
       },
       "the overlay's folder", true},
      {"a_loop_image_in_the_cache", {state}, [&] { return loop_image(cache / "state.img", state); },
       "the loop device's file"},
      {"a_loop_image_no_command_writes", {state}, [&] { return loop_image(base / "state.img", state); }, ""},
      {"the_lock_records_bound_from_the_cache", {kept / "git-locks", cache / "locks"},
       [&] { return bind(cache / "locks", kept / "git-locks"); }, "mounted below it"},
      {"the_seals_bound_from_the_cache", {kept / "checkpoint-seals", cache / "seals"},
       [&] { return bind(cache / "seals", kept / "checkpoint-seals"); }, "mounted below it"},
      {"a_folder_deep_in_the_seals_bound_from_the_project", {kept / "checkpoint-seals/a/b", project / "sub"},
       [&] { return bind(project / "sub", kept / "checkpoint-seals/a/b"); }, "inside the project"},
      {"the_cache_bound_below_the_log_folder", {base / "logs/old"},
       [&] {
         logger::set_log_dir(base / "logs");
         return bind(cache, base / "logs/old");
       },
       "mounted below it", true},
      {"a_folder_of_its_own_bound_below_it", {kept / "git-locks", base / "locks"},
       [&] { return bind(base / "locks", kept / "git-locks"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(project);
    fs::create_directories(cache);
    fs::create_directories(base / "tmp");
    for (const fs::path& folder : c.folders) fs::create_directories(folder);
    const int status = in_a_child_with_own_mounts(
        [&] {
          ::setenv("HOME", home.c_str(), 1);
          ::unsetenv("XDG_STATE_HOME");
          ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
          return c.arrange();
        },
        [&] {
          state_folder::forget_for_tests();
          const state_folder::Held& held = c.log ? state_folder::log_folder(project) : state_folder::for_project(project);
          const bool usual = !held.fallback && held.fd >= 0;
          std::fprintf(stderr, "%s: '%s' (%s)\n", usual ? "taken" : "refused", held.shown.c_str(),
                       held.why_not_usual.c_str());
          return *c.why == '\0' ? usual : !usual && held.why_not_usual.find(c.why) != std::string::npos;
        });
    if (status == 2) GTEST_SKIP() << "no mount namespace here";
    if (status == 5) {
      std::printf("[  SKIPPED ] %s: the kernel refused the mount (see above)\n", c.name);
      continue;
    }
    EXPECT_EQ(status, 0) << (*c.why == '\0' ? "refused" : "taken, or refused for another reason");
  }
}

// The attack itself, in both confinements: ~/.local/state/zembra/checkpoint-seals is a bind mount
// of ~/.cache/seals, which a command run without approval may write. Such a command asks first; one
// run with approval plants a kept-index record that would put forged bytes in place of the
// project's index; the next start refuses the folder
// and leaves the index as it was. Run as root, the whole test program in a mount namespace of its
// own: it runs this one test again under unshare.
class KeptFolderRoutes : public testkit::LoggingSessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::LoggingSessionFixture::SetUp();
    // The next start refuses the state folder and keeps its state in the temporary folder instead:
    // the test's own, never the user's.
    temp_env_.emplace("TMPDIR", temp_.path().string());
    force_sandbox_confinement(GetParam());
    state_folder::forget_for_tests();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    state_folder::forget_for_tests();
    temp_env_.reset();
    testkit::LoggingSessionFixture::TearDown();
  }
  int sh(const std::string& script) {
    return testkit::system_null_stdin("cd '" + root().string() + "' && { " + script + " ; } >/dev/null 2>&1");
  }
  testkit::TempDir temp_;
  std::optional<testkit::ScopedEnv> temp_env_;
};

TEST_P(KeptFolderRoutes, ARecordForgedThroughASubfolderBoundFromTheCacheIsNotActedOn) {
  if (!testkit::in_own_mounts()) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    testkit::run_again_in_own_mounts(root());
    return;
  }
  testkit::FolderOutsideTemp home_out;
  if (home_out.path().empty()) GTEST_SKIP() << home_out.why_none();
  const fs::path home = home_out.path();
  testkit::ScopedEnv home_env("HOME", home.string());
  testkit::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  const fs::path project = fs::canonical(root());
  const fs::path seals = home / ".local/state/zembra/checkpoint-seals";
  fs::create_directories(seals);
  fs::create_directories(home / ".cache/seals");
  ASSERT_EQ(::mount((home / ".cache/seals").c_str(), seals.c_str(), nullptr, MS_BIND, nullptr), 0);

  const std::string git = "git -c user.name=u -c user.email=u@example.com ";
  ASSERT_EQ(sh("git init -q -b main && echo a > f && git add f && " + git + "commit -q -m first"), 0);
  fs::create_directories(project / ".zembra/checkpoints");
  const std::string index = whole(project / ".git/index");
  std::string head;
  {
    std::ifstream in(project / ".git/refs/heads/main");
    std::getline(in, head);
  }
  const fs::path forged = home / ".cache/seals" / checkpoint_seal::digest(project.native());
  const testkit::ForgedKeptIndex kept = testkit::forged_kept_index(project, index, head);
  const std::string plant = kept.plant_in(forged) + " && echo ran";
  const Json planted = rt::run_until_complete(run_shell_command(plant, 90.0, /*sandboxed=*/true));
  // Neither confinement keeps the cache's bind out of a command's reach (bubblewrap shows the
  // state folder read-only, not the cache): the command asks first.
  EXPECT_TRUE(refused_by_guard(planted)) << planted.dump();
  // Planted as such a command would plant them, for the next start to judge.
  ASSERT_EQ(sh(plant), 0);
  // Where the usual folder shows it: the attack is real.
  ASSERT_EQ(whole(seals / checkpoint_seal::digest(project.native()) / "1-dead.index-record"), kept.record);

  state_folder::forget_for_tests();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_EQ(whole(project / ".git/index"), index);
  EXPECT_EQ(sh("git status --short"), 0);
  EXPECT_THAT(log_text(), HasSubstr("mounted below it")) << log_text();
}

// A route to what a later start in another project would trust that lies in this session's
// project: an overlay's upper or lower folder, a sub-folder bound from it, a loop image kept there.
// That start judges against its own writable places and takes the folder, so only this session can
// keep the route out of reach. Bubblewrap shows the state folder itself read-only, not such a route:
// in both confinements the command asks instead of running (and writing through it).
TEST_P(KeptFolderRoutes, ARouteToWhatALaterStartTrustsThroughThisProjectAsksFirst) {
  if (testkit::rerun_in_own_mounts(root())) return;
  testkit::FolderOutsideTemp home_out;
  if (home_out.path().empty()) GTEST_SKIP() << home_out.why_none();
  const fs::path home = fs::canonical(home_out.path());
  testkit::ScopedEnv home_env("HOME", home.string());
  testkit::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  testkit::ScopedEnv no_log("ZEMBRA_LOG_DIR", std::nullopt);
  const fs::path project = fs::canonical(root());
  const fs::path state = home / ".local/state";
  const fs::path locks = state / "zembra/git-locks";
  struct Case {
    const char* name;
    std::vector<fs::path> folders;  // made first
    std::function<bool()> arrange;
    fs::path unmount;               // where the case's mount is
    fs::path written;               // the folder the command writes a record in; empty: none
  };
  const std::vector<Case> cases{
      {"an_overlay_whose_upper_folder_is_in_the_project", {state, project / "up", project / "work", home / "lower"},
       [&] {
         return overlay(home / "lower", project / "up", project / "work", state) && fs::create_directories(locks);
       },
       state, project / "up/zembra/git-locks"},
      {"an_overlay_whose_lower_folder_is_in_the_project", {state, project / "lower/zembra/git-locks", home / "up",
                                                           home / "work"},
       [&] { return overlay(project / "lower", home / "up", home / "work", state); }, state,
       project / "lower/zembra/git-locks"},
      {"the_lock_records_bound_from_the_project", {locks, project / "locks"},
       [&] { return bind(project / "locks", locks); }, locks, project / "locks"},
      {"a_loop_image_in_the_project", {state}, [&] { return loop_image(project / "state.img", state); }, state, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : c.folders) fs::create_directories(folder);
    if (!c.arrange()) {
      std::printf("[  SKIPPED ] %s: the kernel refused the mount (see above)\n", c.name);
      continue;
    }
    state_folder::forget_for_tests();
    const fs::path mark = project / "ran";
    const std::string write = c.written.empty() ? std::string() : "echo forged > '" + (c.written / "planted").string() + "'; ";
    const Json r = rt::run_until_complete(run_shell_command(write + "echo ran > '" + mark.string() + "'", 90.0, true));
    EXPECT_TRUE(refused_by_guard(r)) << r.dump();
    EXPECT_FALSE(fs::exists(mark)) << r.dump();
    EXPECT_FALSE(fs::exists(locks / "planted")) << r.dump();
    ASSERT_EQ(::umount2(c.unmount.c_str(), MNT_DETACH), 0);
    for (const char* top : {"up", "work", "lower", "locks", "state.img", "ran"}) fs::remove_all(project / top);
    for (const char* top : {".local", "up", "work", "lower"}) fs::remove_all(home / top);
  }
  EXPECT_THAT(log_text(), HasSubstr("ask first")) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptFolderRoutes,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
