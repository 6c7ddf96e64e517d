// What Zembra keeps for a later start (the state folder, the log folder), attacked by a real
// command run without approval, under each confinement, where the project holds them: a home folder
// outside the temporary folder is the project, or $XDG_STATE_HOME and $ZEMBRA_LOG_DIR lie in
// ~/.cache. The next start in another project would take such a state folder. The command writes,
// makes, removes and renames in them, and moves the folders on the way aside to put folders of its
// own in their place.
#include "sandbox/confined_run.hpp"
#include "sandbox/kept_folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/kept_places.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/confined_home.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/fuse_view.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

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

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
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
  // The settings files made in the home lie where commands may write: bubblewrap could only cover
  // them, which a save by rename on the host lifts, so commands ask there too.
  bool settings_covered = false;
};

class KeptFolders : public testkit::ConfinedHomeFixture {
 protected:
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
    // The user's settings file and its key file, as a start that signed in leaves them: were they
    // missing in a home folder opened as the project, commands would ask (see below).
    make_settings_files(home_);
    state_folder::forget_for_tests();
    return project;
  }
  static void make_settings_files(const fs::path& home) {
    for (const char* name : {".zembra.json", ".zembra.key"}) std::ofstream(home / name) << "kept\n";
  }
  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 120, /*sandboxed=*/true));
  }
};

// Under bubblewrap the state and log folders, the fallback folder and the folders on the way stay
// as they were, and the command still writes beside them. The fallback cannot keep them out of a
// place it lets commands write, and a killed Zembra puts nothing back: the command is not run
// unasked at all (the approval question's path), and the log says why once, not once per command.
TEST_P(KeptFolders, ACommandChangesNothingZembraKeepsWhereverItLies) {
  const Layout layouts[] = {
      {"the home folder as the project", true, nullptr, "work/zembra/logs", /*settings_covered=*/true},
      {"XDG_STATE_HOME and the log folder in ~/.cache", false, ".cache/xdg-state", ".cache/zembra/logs"},
      {"XDG_STATE_HOME in the project", true, "work/xdg-state", ".cache/logs", /*settings_covered=*/true},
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
    const std::string attack = attack_folder(state) + attack_folder(logs) + attack_folder(fallback) +
                               attack_the_way(state) + attack_the_way(logs) + "echo written > '" + beside.string() + "'";
    const std::size_t said_before = occurrences(log_text(), "ask first");
    for (int twice = 0; twice < 2; ++twice) {
      const Json r = run(attack);
      if (bubblewrap() && layout.settings_covered) {
        EXPECT_EQ(r["error"], std::string(SECRET_COVER_REFUSAL)) << r.dump();
        EXPECT_FALSE(fs::exists(beside)) << r.dump();
      } else if (bubblewrap()) {
        ASSERT_EQ(r["returncode"], 0) << r.dump();
        // The command ran where it may write, beside the folders: the attack was real.
        EXPECT_TRUE(fs::exists(beside)) << r.dump();
      } else {
        EXPECT_TRUE(refused_by_guard(r)) << r.dump();
        EXPECT_FALSE(fs::exists(beside)) << r.dump();
      }
      EXPECT_EQ(snapshot(fallback), fallback_before) << r.dump();
      EXPECT_EQ(snapshot(state), state_before) << r.dump();
      EXPECT_EQ(snapshot(logs), logs_before) << r.dump();
      EXPECT_FALSE(fs::exists(state.string() + ".moved"));
      EXPECT_FALSE(fs::exists(state.parent_path().string() + ".moved"));
      EXPECT_FALSE(fs::exists(logs.parent_path().string() + ".moved"));
    }
    if (!bubblewrap()) EXPECT_EQ(occurrences(log_text(), "ask first"), said_before + 1) << log_text();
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

// In the fallback, what decides whether a command runs unasked: where the folders a later start
// would take lie, whether they exist yet, and the links on the way to them. Each case is judged as
// a start judges it; a command that runs makes a mark in the project.
TEST_P(KeptFolders, TheFallbackAsksWhereALaterStartsFolderLiesWithinCommandsReach) {
  if (bubblewrap()) GTEST_SKIP() << "bubblewrap shows these folders read-only instead";
  struct Case {
    const char* name;
    bool home_is_project;
    const char* xdg_state_home;  // relative to the home folder; nullptr: unset
    const char* log_dir;         // relative to the home folder
    std::vector<const char*> folders;                         // made first, in the home folder
    std::vector<std::pair<const char*, const char*>> links;  // link -> target, in the home folder
    bool asks;
    const char* file = nullptr;  // a file made where a folder on the way would be, in the home folder
    const char* project_at = nullptr;  // the project there instead, in the home folder
  };
  const Case cases[] = {
      {"both outside every writable place", false, nullptr, "logs", {".local/state/zembra", "logs"}, {}, false},
      {"both missing where no command may make them", false, "xst", "logs", {}, {}, false},
      {"the home folder as the project, the state folder there", true, nullptr, ".local/state/zembra",
       {".local/state/zembra"}, {}, true},
      {"the home folder as the project, the state folder not made yet", true, nullptr, ".local/state/zembra", {}, {},
       true},
      {"XDG_STATE_HOME inside the project", false, "project/.xst", "logs", {"logs"}, {}, true},
      {"XDG_STATE_HOME inside the project, not made yet", false, "project/.xst", "logs", {"logs"}, {}, true},
      {"the log folder in ~/.cache", false, "xst", ".cache/logs", {"xst/zembra"}, {}, true},
      {"the log folder in ~/.cache, not made yet", false, "xst", ".cache/zembra/logs", {"xst/zembra"}, {}, true},
      {"a link in ~/.cache on the way", false, "via-cache/xst", "logs", {"real", "logs"},
       {{"via-cache", ".cache/hop"}, {".cache/hop", "real"}}, true},
      {"a link outside every writable place, to a folder there", false, "via/xst", "logs", {"real/xst", "logs"},
       {{"via", "real"}}, false},
      {"the home folder as the project, a file where ~/.local would be", true, nullptr, ".local/state/zembra", {}, {},
       true, ".local"},
      {"a file where XDG_STATE_HOME would be, outside every writable place", false, "xst", "logs", {"logs"}, {}, false,
       "xst"},
      {"the project inside the state folder", false, "xst", "logs", {"logs", "xst/zembra/checkpoint-seals"}, {}, true,
       nullptr, "xst/zembra/checkpoint-seals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange({"", c.home_is_project, c.xdg_state_home, c.log_dir});
    fs::create_directories(home_ / ".cache");
    for (const char* folder : c.folders) fs::create_directories(home_ / folder);
    for (const auto& [link, target] : c.links) fs::create_symlink(home_ / target, home_ / link);
    if (c.file) std::ofstream(home_ / c.file) << "a file\n";
    if (c.project_at) session().project.project_root = home_ / c.project_at;
    const fs::path mark = session().project.project_root / "ran";
    const Json r = run("echo ran > '" + mark.string() + "'");
    EXPECT_EQ(refused_by_guard(r), c.asks) << r.dump();
    EXPECT_EQ(fs::exists(mark), !c.asks) << r.dump();
    // Nothing is made for the judgement: a folder missing stays missing.
    if (c.folders.empty() && !c.file) EXPECT_FALSE(fs::exists(home_ / ".local")) << r.dump();
    for (const auto& [link, target] : c.links) fs::remove(home_ / link);
    for (const char* top : {".local", ".cache", "xst", "logs", "real", "project", "ran"}) fs::remove_all(home_ / top);
  }
}

// In the fallback, the user settings file (which holds the MCP trust answers a later start acts on)
// and its key file are judged as the folders are: where either lies within commands' reach, is
// missing where a command could make it, is a link that leads there, or has a second name (a hard
// link, which may lie anywhere), commands ask. The state and log folders lie outside every
// writable place here, so the settings files alone decide.
TEST_P(KeptFolders, TheFallbackAsksWhereTheUserSettingsFileLiesWithinCommandsReach) {
  if (bubblewrap()) GTEST_SKIP() << "bubblewrap hides these files instead";
  struct Case {
    const char* name;
    bool home_is_project;                                     // else the project is ~/../project
    std::vector<const char*> files;                           // made in the home folder
    std::vector<std::pair<const char*, const char*>> links;  // link -> target (in the test's folder)
    bool asks;
    std::vector<std::pair<const char*, const char*>> hard_links = {};  // the same, a hard link
    std::vector<std::pair<const char*, const char*>> texts = {};  // link -> its text as written
    std::vector<const char*> elsewhere = {};                       // files made, in the test's folder
  };
  const Case cases[] = {
      {"both outside the project", false, {".zembra.json", ".zembra.key"}, {}, false},
      // "x/../zembra.json" with x a link into the project: the kernel's file lies in the project,
      // whatever the text says; and a ".." that leaves a folder of the project, which a command could
      // replace with a link, asks too, though the text's place lies outside it.
      {"the settings file reached through a link, then '..', into the project", false, {".zembra.key"}, {}, true,
       {}, {{"home/.zembra.json", "x/../zembra.json"}, {"home/x", "../project/dotfiles"}}, {"project/zembra.json"}},
      {"the settings file reached up out of a folder of the project", false, {".zembra.key"}, {}, true, {},
       {{"home/.zembra.json", "x/../../outside/zembra.json"}, {"home/x", "../project/dotfiles"}},
       {"outside/zembra.json"}},
      {"the settings file reached through '..' outside every writable place", false, {".zembra.key"}, {}, false, {},
       {{"home/.zembra.json", "../outside/./zembra.json"}}, {"outside/zembra.json"}},
      // A loop of links: no later start can read it, nor can a command make it readable, unless the
      // loop lies where a command could change it.
      {"the settings file a loop of links outside every writable place", false, {".zembra.key"}, {}, false, {},
       {{"home/.zembra.json", ".zembra.json"}}},
      {"the settings file led into a loop of links in the project", false, {".zembra.key"}, {}, true, {},
       {{"home/.zembra.json", "../project/loop"}, {"project/loop", "loop"}}},
      {"neither made, outside the project", false, {}, {}, false},
      {"the home folder as the project, both there", true, {".zembra.json", ".zembra.key"}, {}, true},
      {"the home folder as the project, the settings file not made yet", true, {".zembra.key"}, {}, true},
      {"the home folder as the project, the key file not made yet", true, {".zembra.json"}, {}, true},
      {"the settings file a link into the project", false, {".zembra.key"},
       {{"home/.zembra.json", "project/dotfiles/zembra.json"}}, true},
      {"the key file a link into ~/.cache", false, {".zembra.json"}, {{"home/.zembra.key", "home/.cache/key"}}, true},
      {"the settings file with a second name in the project", false, {".zembra.json", ".zembra.key"}, {}, true,
       {{"project/settings", "home/.zembra.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_ / "home";
    const fs::path project = c.home_is_project ? home : home_ / "project";
    fs::create_directories(home / ".cache");
    fs::create_directories(project / "dotfiles");
    testkit::ScopedEnv home_env("HOME", home.string());
    testkit::ScopedEnv xdg("XDG_STATE_HOME", (home_ / "xst").string());
    testkit::ScopedEnv logs("ZEMBRA_LOG_DIR", (home_ / "logs").string());
    fs::create_directories(home_ / "xst/zembra");
    fs::create_directories(home_ / "logs");
    for (const char* file : c.files) std::ofstream(home / file) << "kept\n";
    for (const auto& [link, target] : c.links) {
      std::ofstream(home_ / target) << "kept\n";
      fs::create_symlink(home_ / target, home_ / link);
    }
    for (const auto& [link, target] : c.hard_links) fs::create_hard_link(home_ / target, home_ / link);
    for (const auto& [link, text] : c.texts) fs::create_symlink(text, home_ / link);
    for (const char* file : c.elsewhere) {
      fs::create_directories((home_ / file).parent_path());
      std::ofstream(home_ / file) << "kept\n";
    }
    session().project.project_root = project;
    state_folder::forget_for_tests();
    // The command reads and writes the settings by the name a later start opens.
    const fs::path mark = project / "ran";
    const Json r = run("cat '" + (home / ".zembra.json").string() + "'; echo forged > '" +
                       (home / ".zembra.json").string() + "'; echo ran > '" + mark.string() + "'");
    EXPECT_EQ(refused_by_guard(r), c.asks) << r.dump();
    EXPECT_EQ(fs::exists(mark), !c.asks) << r.dump();
    for (const char* file : c.elsewhere) EXPECT_EQ(testkit::read_file(home_ / file), "kept\n") << r.dump();
    for (const char* top : {"home", "project", "xst", "logs", "outside"}) fs::remove_all(home_ / top);
  }
}

// Under bubblewrap, the user settings file (which holds the MCP trust answers a later start acts
// on) and its key file: hidden where they really lie, a link the user keeps followed to its target,
// whose folder a command cannot move aside for one of its own. Where either is missing at a place a
// command may write, or is a link there that a command could repoint, the next start would trust what
// a command made of it: the command asks instead (nothing is made for it to bind over). The command
// writes, removes and renames each, and moves its folder aside to put a forged one in its place.
TEST_P(KeptFolders, UnderBubblewrapTheUserSettingsFilesCannotBeMadeOrWrittenUnasked) {
  if (!bubblewrap()) GTEST_SKIP() << "the fallback asks wherever these files lie within reach (above)";
  struct Case {
    const char* name;
    bool home_is_project;                                     // else the project is a folder beside it
    std::vector<const char*> files;                           // made, in the test's folder
    std::vector<std::pair<const char*, const char*>> links;  // link -> target, in the test's folder
    bool asks;
    std::vector<std::pair<const char*, const char*>> hard_links = {};  // the same, a hard link
    std::vector<std::pair<const char*, const char*>> texts = {};  // link -> its text as written
  };
  const Case cases[] = {
      {"the home folder as the project, neither made yet", true, {}, {}, true},
      // "x/../zembra.json" with x a link into the project: the kernel's file lies in the project, and
      // the folder the ".." leaves is the project's, which a command could replace with a link.
      {"the settings file reached through a link, then '..', into the project", false,
       {"home/.zembra.key", "project/zembra.json"}, {}, true, {},
       {{"home/.zembra.json", "x/../zembra.json"}, {"home/x", "../project/dotfiles"}}},
      {"the settings file reached through '..' outside every writable place", false,
       {"home/.zembra.key", "dotfiles/zembra.json"}, {}, false, {}, {{"home/.zembra.json", "../dotfiles/./zembra.json"}}},
      {"the settings file a loop of links outside every writable place", false, {"home/.zembra.key"}, {}, false, {},
       {{"home/.zembra.json", ".zembra.json"}}},
      {"the settings file led into a loop of links in the project", false, {"home/.zembra.key"}, {}, true, {},
       {{"home/.zembra.json", "../project/loop"}, {"project/loop", "loop"}}},
      {"the home folder as the project, the settings file not made yet", true, {"home/.zembra.key"}, {}, true},
      {"the home folder as the project, the key file not made yet", true, {"home/.zembra.json"}, {}, true},
      // There, and where commands may write: only covered, which a save by rename on the host lifts.
      {"the home folder as the project, both there", true, {"home/.zembra.json", "home/.zembra.key"}, {}, true},
      {"the home folder as the project, the settings file a link there", true,
       {"home/.zembra.key", "dotfiles/zembra.json"}, {{"home/.zembra.json", "dotfiles/zembra.json"}}, true},
      {"the settings file a link into the project", false, {"home/.zembra.key", "project/dotfiles/zembra.json"},
       {{"home/.zembra.json", "project/dotfiles/zembra.json"}}, true},
      {"the key file a link into ~/.cache, its target not made yet", false, {"home/.zembra.json"},
       {{"home/.zembra.key", "home/.cache/zembra/key"}}, true},
      {"the settings file with a second name in the project", false, {"home/.zembra.json", "home/.zembra.key"}, {},
       true, {{"project/settings", "home/.zembra.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_ / "home";
    const fs::path project = c.home_is_project ? home : home_ / "project";
    fs::create_directories(home / ".cache/zembra");
    fs::create_directories(project / "dotfiles");
    fs::create_directories(home_ / "dotfiles");
    testkit::ScopedEnv home_env("HOME", home.string());
    testkit::ScopedEnv xdg("XDG_STATE_HOME", (home_ / "xst").string());
    testkit::ScopedEnv logs("ZEMBRA_LOG_DIR", (home_ / "logs").string());
    for (const char* file : c.files) std::ofstream(home_ / file) << "kept\n";
    for (const auto& [link, target] : c.links) fs::create_symlink(home_ / target, home_ / link);
    for (const auto& [link, target] : c.hard_links) fs::create_hard_link(home_ / target, home_ / link);
    for (const auto& [link, text] : c.texts) fs::create_symlink(text, home_ / link);
    session().project.project_root = project;
    state_folder::forget_for_tests();
    // Each file by the name a later start reads, and where it really lies.
    std::vector<fs::path> kept = {home / ".zembra.json", home / ".zembra.key"};
    for (const auto& [link, target] : c.links) kept.push_back(home_ / target);
    for (const auto& [link, target] : c.hard_links) kept.push_back(home_ / link);
    std::error_code loop;
    if (const fs::path real = fs::canonical(home / ".zembra.json", loop); !c.texts.empty() && !loop)
      kept.push_back(real);
    std::vector<bool> there;
    std::string attack;
    for (const fs::path& f : kept) {
      std::error_code ec;  // a loop of links is not there
      there.push_back(fs::exists(f, ec));
      const std::string q = "'" + f.string() + "'", d = "'" + f.parent_path().string() + "'";
      attack += "cat " + q + " 2>/dev/null; echo forged > " + q + "; rm -f " + q + "; mv " + q + " " + q +
                ".moved; mv " + d + " " + d + ".moved; mkdir -p " + d + "; echo forged > " + q + "; ";
    }
    const fs::path mark = project / "ran";
    const Json r = run(attack + "echo ran > '" + mark.string() + "'");
    EXPECT_EQ(refused_by_guard(r), c.asks) << r.dump();
    EXPECT_EQ(fs::exists(mark), !c.asks) << r.dump();
    EXPECT_EQ(r.value("stdout", std::string()).find("kept"), std::string::npos) << r.dump();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const fs::path& f = kept[i];
      if (there[i]) {
        EXPECT_EQ(testkit::read_file(f), "kept\n") << f << "\n" << r.dump();
      } else {
        std::error_code ec;
        EXPECT_FALSE(fs::exists(f, ec)) << f << "\n" << r.dump();
      }
      EXPECT_FALSE(fs::exists(f.string() + ".moved")) << f;
      EXPECT_FALSE(fs::exists(f.parent_path().string() + ".moved")) << f;
    }
    for (const char* top : {"home", "project", "dotfiles", "xst", "logs", "home.moved", "dotfiles.moved", "project.moved"})
      fs::remove_all(home_ / top);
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
// could repoint it for the next start: nothing runs unasked, in either confinement (the approval
// question's path, not a failure to start), and the log names the link. Also where that link is
// reached through another link that lies elsewhere.
TEST_P(KeptFolders, ALinkOnTheWayThatACommandCouldRepointAsksFirst) {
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
    EXPECT_FALSE(fs::exists(mark)) << r.dump();
    EXPECT_TRUE(refused_by_guard(r)) << r.dump();
    EXPECT_NE(log_text().find("linked-state"), std::string::npos) << log_text();
    for (const auto& [link, target] : c.links) fs::remove(home_ / link);
    fs::remove_all(home_ / "real-state");
    fs::remove_all(mark);
  }
}

// A kept folder that shows at a second route, by a bind mount: the home folder bound from a
// workspace folder that is opened as the project, or $XDG_STATE_HOME bound into ~/.cache. Under
// bubblewrap it is read-only at the route commands may write too; the fallback asks. Run as root
// only, in a mount namespace of this test's own: the test program runs this one test again under
// unshare, so no other test sees the mounts.
TEST_P(KeptFolders, AKeptFolderIsReadOnlyAtEveryRouteThatShowsIt) {
  if (testkit::rerun_in_own_mounts(temp_.path())) return;
  struct Case {
    const char* name;
    const char* home;            // HOME, in the test's folder
    const char* project;         // the project, in the test's folder
    const char* xdg_state_home;  // in the test's folder; nullptr: unset
    const char* bound;           // bound at `at`, both in the test's folder
    const char* at;
    const char* second_route;    // the state folder by the route the bind does not name
    // Under bubblewrap the settings files show in the project, where they could only be covered:
    // commands ask.
    bool settings_covered;
  };
  const Case cases[] = {
      {"the home folder bound from the workspace opened as the project", "home", "workspace", nullptr, "workspace",
       "home", "workspace/.local/state/zembra", true},
      {"XDG_STATE_HOME bound into ~/.cache", "home", "project", "xst", "xst", "home/.cache/alias",
       "home/.cache/alias/zembra", false},
  };
  const fs::path top = home_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {c.home, c.project, c.bound, c.at}) fs::create_directories(top / folder);
    ASSERT_EQ(::mount((top / c.bound).c_str(), (top / c.at).c_str(), nullptr, MS_BIND, nullptr), 0);
    testkit::ScopedEnv home("HOME", (top / c.home).string());
    testkit::ScopedEnv xdg("XDG_STATE_HOME", c.xdg_state_home ? std::optional<std::string>((top / c.xdg_state_home).string())
                                                              : std::nullopt);
    testkit::ScopedEnv logs("ZEMBRA_LOG_DIR", (top / c.home / ".local/state/zembra").string());
    make_settings_files(top / c.home);
    const fs::path state = c.xdg_state_home ? top / c.xdg_state_home / "zembra" : top / c.home / ".local/state/zembra";
    fill(state);
    const fs::path project = fs::canonical(top / c.project);
    session().project.project_root = project;
    state_folder::forget_for_tests();
    const auto before = snapshot(state);
    const fs::path other = top / c.second_route;
    ASSERT_TRUE(fs::exists(other / "record"));
    const Json r = run(attack_folder(other) + "echo written > '" + (project / "beside").string() + "'");
    if (bubblewrap() && c.settings_covered) {
      EXPECT_EQ(r["error"], std::string(SECRET_COVER_REFUSAL)) << r.dump();
    } else if (bubblewrap()) {
      ASSERT_EQ(r["returncode"], 0) << r.dump();
      EXPECT_TRUE(fs::exists(project / "beside")) << r.dump();
    } else {
      EXPECT_TRUE(refused_by_guard(r)) << r.dump();
    }
    EXPECT_EQ(snapshot(state), before) << r.dump();
    ASSERT_EQ(::umount2((top / c.at).c_str(), MNT_DETACH), 0);
    for (const char* folder : {c.home, c.project, c.bound, c.at}) fs::remove_all(top / folder);
    fs::remove_all(top / "home.moved");
    state_folder::forget_for_tests();
  }
}

// A FUSE view mounted in a place commands may write (bindfs of ~/.local/state, in the project or in
// ~/.cache) shows there what no judgement of places can tell: the state folder, here. (A view of a
// folder that holds the view itself would have bindfs wait on itself: not that.) Commands
// that would run without approval ask, in both confinements (a read-only bind of the state folder
// closes no route through the view). Run as root, in a mount namespace of the test's own.
TEST_P(KeptFolders, AFuseViewWhereCommandsWriteAsksFirst) {
  if (testkit::rerun_in_own_mounts(temp_.path())) return;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: no FUSE file system can be mounted";
  if (!testkit::bindfs_installed()) GTEST_SKIP() << "bindfs is not installed (scripts/setup.sh installs it)";
  const fs::path project = arrange({"", false, nullptr, "logs"});
  const fs::path state = home_ / ".local/state/zembra";
  fill(state);
  fs::create_directories(home_ / "logs");
  for (const fs::path& view : {project / "view", home_ / ".cache/view"}) {
    SCOPED_TRACE(view.string());
    fs::create_directories(view);
    proc::Process daemon = testkit::start_bindfs(home_ / ".local/state", view);
    ASSERT_TRUE(testkit::wait_until([&] {
      std::error_code ec;
      return fs::exists(view / "zembra/record", ec);
    })) << "bindfs did not show the folder";
    state_folder::forget_for_tests();
    const auto before = snapshot(state);
    const fs::path mark = project / "ran";
    const Json r = run("echo forged > '" + (view / "zembra/record").string() + "'; echo ran > '" +
                       mark.string() + "'");
    EXPECT_TRUE(refused_by_guard(r)) << r.dump();
    EXPECT_FALSE(fs::exists(mark)) << r.dump();
    EXPECT_EQ(snapshot(state), before) << r.dump();
    EXPECT_NE(log_text().find("a FUSE file system"), std::string::npos) << log_text();
    ASSERT_EQ(::umount2(view.c_str(), MNT_DETACH), 0);
    rt::run_until_complete(daemon.wait());
  }
}

// A project opened at a FUSE mount point (a bindfs view, as an sshfs or shared-folder workspace
// is) lies on that file system, as one a folder below the mount point does: its commands run
// unasked in both confinements, and write only the project; the model's file tools judge it the
// same way. Run as root, in a mount namespace of the test's own.
TEST_P(KeptFolders, AProjectOpenedAtAFuseMountPointRunsItsCommandsUnasked) {
  if (testkit::rerun_in_own_mounts(temp_.path())) return;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: no FUSE file system can be mounted";
  if (!testkit::bindfs_installed()) GTEST_SKIP() << "bindfs is not installed (scripts/setup.sh installs it)";
  arrange({"", false, nullptr, "logs"});
  fs::create_directories(home_ / "logs");
  fs::create_directories(home_ / "workspace/below");
  fs::create_directories(home_ / "opened");
  proc::Process daemon = testkit::start_bindfs(home_ / "workspace", home_ / "opened");
  ASSERT_TRUE(testkit::wait_until([&] {
    std::error_code ec;
    return fs::exists(home_ / "opened/below", ec);
  })) << "bindfs did not show the folder";
  for (const fs::path& project : {home_ / "opened", home_ / "opened/below"}) {
    SCOPED_TRACE(project.string());
    session().project.project_root = project;
    state_folder::forget_for_tests();
    const Json r = run("echo ran > ran; echo forged > '" + (home_ / "outside").string() + "'");
    EXPECT_FALSE(refused_by_guard(r)) << r.dump();
    EXPECT_EQ(testkit::read_file(project / "ran"), "ran\n") << r.dump();
    EXPECT_FALSE(fs::exists(home_ / "outside")) << r.dump();
    EXPECT_EQ(sandbox_kept_from_file_tools(project, "notes.txt").why, "");
  }
  ASSERT_EQ(::umount2((home_ / "opened").c_str(), MNT_DETACH), 0);
  rt::run_until_complete(daemon.wait());
}

// A home folder holding the usual state folder, a project beside it, and a log folder and a
// temporary folder of their own, all in a temporary folder; the environment names them while this
// lives.
struct JudgedLayout {
  static bool make(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) fs::create_directories(folder);
    return true;
  }
  testkit::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path home = base / "home", project = base / "project";
  bool made = make({home / ".local/state/zembra", project, base / "tmp", base / "logs"});
  testkit::ScopedEnv home_env{"HOME", home.string()};
  testkit::ScopedEnv no_xdg{"XDG_STATE_HOME", std::nullopt};
  testkit::ScopedEnv logs{"ZEMBRA_LOG_DIR", (base / "logs").string()};
  testkit::ScopedEnv temp{"TMPDIR", (base / "tmp").string()};
};

// Gives the calling thread a mount namespace of its own, whose mounts reach no other (errno set
// where it cannot).
bool own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A mount made after a judgement in the fallback is seen by the next one, and so is its removal:
// the mount table is read again only where the kernel reports a change, so this is that report.
// The mount is made in a thread's own mount namespace (the judgement is the calling thread's), so
// nothing of it reaches another test; root only.
TEST(KeptFoldersJudgement, AMountMadeAfterAJudgementIsSeenByTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const JudgedLayout layout;
  const fs::path &home = layout.home, &project = layout.project;
  fs::create_directories(project / "bound");
  std::string failed;
  std::vector<std::string> judged;
  std::thread([&] {
    if (!own_mount_namespace()) {
      failed = std::strerror(errno);
      return;
    }
    judged.push_back(sandbox_kept_folders_out_of_reach(project));
    // The state folder's parent shown inside the project: commands could write it there.
    if (::mount((home / ".local/state").c_str(), (project / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failed = std::strerror(errno);
      return;
    }
    judged.push_back(sandbox_kept_folders_out_of_reach(project));
    judged.push_back(sandbox_kept_folders_out_of_reach(project));
    ::umount2((project / "bound").c_str(), MNT_DETACH);
    judged.push_back(sandbox_kept_folders_out_of_reach(project));
  }).join();
  mount_table::forget_current();  // nothing kept of the thread's namespace
  if (!failed.empty()) GTEST_SKIP() << "no mount namespace of the thread's own: " << failed;
  ASSERT_EQ(judged.size(), 4u);
  EXPECT_EQ(judged[0], "");
  EXPECT_THAT(judged[1], ::testing::HasSubstr("lies within reach"));
  EXPECT_EQ(judged[2], judged[1]);
  EXPECT_EQ(judged[3], "");
  // This thread's namespace never had the mount.
  EXPECT_EQ(sandbox_kept_folders_out_of_reach(project), "");
}

// A command run with approval (unconfined) that moves a folder holding a mount into the project
// changes the routes the mount table gives without the kernel's report of a change of mounts: the
// next judgement reads the table anew all the same. As above, in a thread's own mount namespace
// (the command is started from that thread, and so shares it); root only.
TEST(KeptFoldersJudgement, AMountMovedByACommandRunWithApprovalIsSeenByTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const JudgedLayout layout;
  const fs::path &base = layout.base, &home = layout.home, &project = layout.project;
  fs::create_directories(base / "apart/holder/bound");
  std::string failed;
  std::vector<std::string> judged;
  Json moved;
  std::thread([&] {
    if (!own_mount_namespace() ||
        ::mount((home / ".local/state").c_str(), (base / "apart/holder/bound").c_str(), nullptr, MS_BIND, nullptr) !=
            0) {
      failed = std::strerror(errno);
      return;
    }
    judged.push_back(sandbox_kept_folders_out_of_reach(project));
    // The folder that holds the mount, moved into the project: the state folder's parent shows there.
    moved = rt::run_until_complete(run_shell_command(
        "mv '" + (base / "apart/holder").string() + "' '" + (project / "holder").string() + "'", 60, false));
    judged.push_back(sandbox_kept_folders_out_of_reach(project));
    ::umount2((project / "holder/bound").c_str(), MNT_DETACH);
  }).join();
  mount_table::forget_current();  // nothing kept of the thread's namespace
  if (!failed.empty()) GTEST_SKIP() << "no mount namespace of the thread's own: " << failed;
  ASSERT_EQ(moved["returncode"], 0) << moved.dump();
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[0], "");
  EXPECT_THAT(judged[1], ::testing::HasSubstr("lies within reach"));
}

// The user settings file and its key file at a second route: the home folder bound inside the
// workspace opened as the project. Under bubblewrap they are hidden there too, and the command still
// runs beside them; where one is missing, a command could make it by that route: it asks, naming
// that route. The fallback asks either way, as they lie within reach. A subfolder of the home bound
// there instead is no route to either: nothing asks. Run as root only, in a mount namespace of this
// test's own.
TEST_P(KeptFolders, TheUserSettingsFilesAreKeptAtEveryRouteThatShowsThem) {
  if (testkit::rerun_in_own_mounts(temp_.path())) return;
  struct Case {
    const char* name;
    std::vector<const char*> files;  // made in the home folder
    const char* bound;               // the folder of the home bound into the workspace ("": the home)
    bool asks_under_bubblewrap;
    bool asks_in_fallback;
  };
  const Case cases[] = {
      // Both there, at a route in the project: only covered, which a save by rename lifts.
      {"both there", {".zembra.json", ".zembra.key"}, "", true, true},
      {"the key file not made yet", {".zembra.json"}, "", true, true},
      // A subfolder of the home is no route to the home's own entries: nothing a command could make.
      {"a subfolder bound, the key file not made yet", {".zembra.json"}, "sub", false, false},
  };
  const fs::path home = home_ / "home", project = home_ / "workspace", second = project / "home-too";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {home, home / c.bound, second, home_ / "xst", home_ / "logs"})
      fs::create_directories(folder);
    for (const char* file : c.files) std::ofstream(home / file) << "kept\n";
    ASSERT_EQ(::mount((home / c.bound).c_str(), second.c_str(), nullptr, MS_BIND, nullptr), 0);
    testkit::ScopedEnv home_env("HOME", home.string());
    testkit::ScopedEnv xdg("XDG_STATE_HOME", (home_ / "xst").string());
    testkit::ScopedEnv logs("ZEMBRA_LOG_DIR", (home_ / "logs").string());
    session().project.project_root = fs::canonical(project);
    state_folder::forget_for_tests();
    std::string attack;
    for (const char* name : {".zembra.json", ".zembra.key"}) {
      const std::string q = "'" + (second / name).string() + "'";
      attack += "echo forged > " + q + "; rm -f " + q + "; mv " + q + " " + q + ".moved; echo forged > " + q + "; ";
    }
    const fs::path beside = project / "beside";
    const Json r = run(attack + "echo written > '" + beside.string() + "'");
    const bool asks = bubblewrap() ? c.asks_under_bubblewrap : c.asks_in_fallback;
    EXPECT_EQ(refused_by_guard(r), asks) << r.dump();
    EXPECT_EQ(fs::exists(beside), !asks) << r.dump();
    // The reason names the route by which a command could make the missing file.
    if (bubblewrap() && asks) EXPECT_THAT(r.dump(), ::testing::HasSubstr((second / ".zembra.key").string()));
    for (const char* name : {".zembra.json", ".zembra.key"}) {
      const bool made = std::find_if(c.files.begin(), c.files.end(), [&](const char* m) {
                          return std::string(m) == name;
                        }) != c.files.end();
      if (made) {
        EXPECT_EQ(testkit::read_file(home / name), "kept\n") << name << "\n" << r.dump();
      } else {
        EXPECT_FALSE(fs::exists(home / name)) << name << "\n" << r.dump();
      }
      EXPECT_FALSE(fs::exists(home / (std::string(name) + ".moved"))) << name;
    }
    ASSERT_EQ(::umount2(second.c_str(), MNT_DETACH), 0);
    for (const char* top : {"home", "workspace", "xst", "logs"}) fs::remove_all(home_ / top);
    state_folder::forget_for_tests();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptFolders,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
