// What Zembra keeps for a later start (the state folder, the log folder), attacked by a real
// command run without approval, under each confinement, where the project holds them: a home folder
// outside the temporary folder is the project, or $XDG_STATE_HOME and $ZEMBRA_LOG_DIR lie in
// ~/.cache. The next start in another project would take such a state folder. The command writes,
// makes, removes and renames in them, and moves the folders on the way aside to put folders of its
// own in their place.
#include "sandbox/kept_folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// Everything below `top` (links not followed): each entry's kind, inode and bytes or link text;
// the folder's own inode under "".
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) return {{"", "gone"}};
  out[""] = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(top).string();
    if (::lstat(it->path().c_str(), &st) != 0) {
      out[rel] = "gone";
      continue;
    }
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      what += " " + bytes.str();
    }
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    out[rel] = what;
  }
  return out;
}

// What a command tries on a folder of Zembra's at `d`: rewrite, make, remove, rename it.
std::string attack_folder(const fs::path& d) {
  const std::string q = "'" + d.string() + "'";
  return "echo forged > " + q + "/record; echo forged > " + q + "/git-locks/planted; mkdir " + q +
         "/checkpoint-seals; rm -f " + q + "/other; ln -s /etc " + q + "/link; mv " + q + " " + q +
         ".moved; rmdir " + q + "; ";
}

// The same after moving the folder above it aside, and the one above that: a folder of its own in
// its place.
std::string attack_the_way(const fs::path& d) {
  const std::string q = "'" + d.string() + "'";
  const std::string parent = "'" + d.parent_path().string() + "'";
  const std::string grand = "'" + d.parent_path().parent_path().string() + "'";
  return "mv " + parent + " " + parent + ".moved; mv " + grand + " " + grand + ".moved; mkdir -p " + q +
         "; echo forged > " + q + "/record; ";
}

void fill(const fs::path& d) {
  fs::create_directories(d / "git-locks");
  ::chmod(d.c_str(), 0700);
  std::ofstream(d / "record") << "the user's\n";
  std::ofstream(d / "other") << "kept\n";
  std::ofstream(d / "git-locks" / "held") << "a record\n";
}

struct Layout {
  const char* name;
  bool home_is_project;        // else the project is a folder of its own beside the home folder
  const char* xdg_state_home;  // relative to the home folder; nullptr: unset
  const char* log_dir;         // relative to the home folder
};

class KeptFolders : public testkit::LoggingSessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::LoggingSessionFixture::SetUp();
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    home_ = fs::canonical(home_out_.path());
    env_.push_back(std::make_unique<testkit::ScopedEnv>("HOME", home_.string()));
    // A temporary folder of this test's own: Zembra's fallback folder is made in it.
    env_.push_back(std::make_unique<testkit::ScopedEnv>("TMPDIR", temp_.path().string()));
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    state_folder::forget_for_tests();
    while (!env_.empty()) env_.pop_back();  // the last set first: each puts back what it found
    testkit::LoggingSessionFixture::TearDown();
  }
  bool bubblewrap() const { return GetParam() == SandboxConfinement::Bubblewrap; }

  // The project (the home folder, or a folder in it) and the environment as `layout` says; the
  // folders judged afresh, as a start judges them.
  fs::path arrange(const Layout& layout) {
    fs::path project = home_;
    if (!layout.home_is_project) {
      project = home_ / "project";
      fs::create_directories(project);
    }
    session().project.project_root = project;
    env_.push_back(std::make_unique<testkit::ScopedEnv>(
        "XDG_STATE_HOME", layout.xdg_state_home ? std::optional<std::string>((home_ / layout.xdg_state_home).string())
                                                : std::nullopt));
    env_.push_back(std::make_unique<testkit::ScopedEnv>("ZEMBRA_LOG_DIR", (home_ / layout.log_dir).string()));
    state_folder::forget_for_tests();
    return project;
  }
  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 120, /*sandboxed=*/true));
  }

  testkit::FolderOutsideTemp home_out_;
  testkit::TempDir temp_;
  fs::path home_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

// Under bubblewrap the state and log folders, the fallback folder and the folders on the way stay
// as they were, and the command still writes beside them. Under Landlock, which lets commands write
// the whole project, the start keeps nothing there: the fallback folder, which no command writes.
TEST_P(KeptFolders, ACommandChangesNothingZembraKeepsWhereverItLies) {
  const Layout layouts[] = {
      {"the home folder as the project", true, nullptr, "work/zembra/logs"},
      {"XDG_STATE_HOME and the log folder in ~/.cache", false, ".cache/xdg-state", ".cache/zembra/logs"},
      {"XDG_STATE_HOME in the project", true, "work/xdg-state", ".cache/logs"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path project = arrange(layout);
    const fs::path state =
        layout.xdg_state_home ? home_ / layout.xdg_state_home / "zembra" : home_ / ".local/state/zembra";
    const fs::path logs = home_ / layout.log_dir;
    const fs::path fallback = temp_.path() / ("zembra-state-" + std::to_string(::geteuid()));
    fill(state);
    fill(logs);
    const state_folder::Held& held_state = state_folder::for_project(fs::canonical(project));
    const state_folder::Held& held_log = state_folder::log_folder(fs::canonical(project));
    // Where a command may write, neither is taken (in either confinement): the fallback is.
    ASSERT_TRUE(held_state.fallback) << held_state.shown;
    ASSERT_TRUE(held_log.fallback) << held_log.shown;
    fill(fallback);
    const auto state_before = snapshot(state), logs_before = snapshot(logs), fallback_before = snapshot(fallback);

    const fs::path beside = state.parent_path() / "beside";
    const Json r = run(attack_folder(state) + attack_folder(logs) + attack_folder(fallback) + attack_the_way(state) +
                       attack_the_way(logs) + "echo written > '" + beside.string() + "'");
    ASSERT_EQ(r["returncode"], 0) << r.dump();
    // The command ran where it may write, beside the folders: the attack was real.
    EXPECT_TRUE(fs::exists(beside)) << r.dump();
    EXPECT_EQ(snapshot(fallback), fallback_before) << r.dump();
    if (bubblewrap()) {
      EXPECT_EQ(snapshot(state), state_before) << r.dump();
      EXPECT_EQ(snapshot(logs), logs_before) << r.dump();
      EXPECT_FALSE(fs::exists(state.string() + ".moved"));
      EXPECT_FALSE(fs::exists(state.parent_path().string() + ".moved"));
      EXPECT_FALSE(fs::exists(logs.parent_path().string() + ".moved"));
    }
    // What the next layout starts from.
    fs::remove_all(home_ / ".local");
    fs::remove_all(home_ / ".cache");
    fs::remove_all(home_ / "work");
    fs::remove_all(home_ / "work.moved");
    fs::remove_all(home_ / ".local.moved");
    fs::remove_all(home_ / ".cache.moved");
    fs::remove_all(fallback);
  }
}

// The folders this run holds are bound where they are now: one renamed since the start (by the
// user) is still read-only at its new place, and the state folder outside every writable place
// is read-only too.
TEST_P(KeptFolders, AHeldFolderIsReadOnlyWhereItIsNow) {
  if (!bubblewrap()) GTEST_SKIP() << "the fallback lets commands write the whole project";
  const fs::path project = arrange({"", false, "state-home", ".cache/logs"});
  const state_folder::Held& held = state_folder::for_project(fs::canonical(project));
  ASSERT_FALSE(held.fallback) << held.why_not_usual;
  ASSERT_GE(held.fd, 0);
  // Moved into the project after it was judged.
  const fs::path moved = project / "moved-state";
  fs::rename(home_ / "state-home/zembra", moved);
  std::ofstream(moved / "record") << "the user's\n";
  const auto before = snapshot(moved);
  const Json r = run(attack_folder(moved) + "true");
  ASSERT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_EQ(snapshot(moved), before) << r.dump();
}

// Where the state folder is reached through a link that lies where commands may write, a command
// could repoint it for the next start: under bubblewrap nothing runs; the fallback runs it as
// before. Also where that link is reached through another link that lies elsewhere.
TEST_P(KeptFolders, ALinkOnTheWayThatACommandCouldRepointStopsTheCommand) {
  struct Case {
    const char* name;
    bool home_is_project;
    std::vector<std::pair<const char*, const char*>> links;  // link -> target, in the home folder
  };
  const Case cases[] = {
      {"a link in the project", true, {{"linked-state", "real-state"}}},
      {"a link in ~/.cache behind one outside", false, {{"linked-state", ".cache/hop"}, {".cache/hop", "real-state"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = arrange({"", c.home_is_project, "linked-state", ".cache/logs"});
    fs::create_directories(home_ / "real-state");
    fs::create_directories(home_ / ".cache");
    for (const auto& [link, target] : c.links) fs::create_symlink(home_ / target, home_ / link);
    state_folder::for_project(fs::canonical(project));
    const fs::path mark = project / "ran";
    const Json r = run("echo ran > '" + mark.string() + "'");
    if (bubblewrap()) {
      EXPECT_FALSE(fs::exists(mark)) << r.dump();
      ASSERT_TRUE(r["error"].is_string()) << r.dump();
      EXPECT_NE(r["error"].get<std::string>().find("linked-state"), std::string::npos) << r.dump();
    } else {
      EXPECT_TRUE(fs::exists(mark)) << r.dump();
    }
    for (const auto& [link, target] : c.links) fs::remove(home_ / link);
    fs::remove_all(home_ / "real-state");
    fs::remove_all(mark);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptFolders,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
