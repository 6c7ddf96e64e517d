// The user's secrets kept behind links (a dotfiles folder, a store outside the home folder, a
// linked ~/.config): a command run without approval runs, and under bubblewrap sees none of them by
// either name; a secret in a place commands may write cannot be moved aside for a later command; and
// where bubblewrap itself cannot start a command, that is said, never passed off as the command's
// result. Run for real under each confinement, with a home folder outside the temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "support/confined_home.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class HiddenLinks : public testkit::ConfinedHomeFixture {
 protected:
  void SetUp() override {
    testkit::ConfinedHomeFixture::SetUp();
    if (IsSkipped()) return;
    if (store_.path().empty()) GTEST_SKIP() << store_.why_none();
    project_ = home_ / "project";
    fs::create_directories(project_);
    session().project.project_root = project_;
  }

  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 120, /*sandboxed=*/true));
  }

  testkit::FolderOutsideTemp store_;  // a store outside the home folder (and the temporary folder)
  fs::path project_;
};

// Each secret is reached by its hidden name through links of every kind, and by its real place;
// the layout is made once with its targets in ~/dotfiles and once in the store outside the home.
TEST_P(HiddenLinks, DotfilesLinksRunAndHideTheirSecretsByEitherName) {
  struct Secret {
    const char* name;    // as the hidden list names it, below the home folder
    const char* target;  // what the link names, below the place (a folder: the secret's folder)
    const char* file;    // the secret file, below the target ("" for the target itself)
    bool relative;       // the link's text relative to the home folder, else absolute
  };
  const Secret secrets[] = {
      {".ssh", "ssh", "id_ed25519", false},
      {".gnupg", "gnupg", "private-keys-v1.d/key", false},
      {".aws", "aws", "credentials", false},
      {".npmrc", "npmrc", "", false},
      {".bash_history", "history", "", false},
      {".config", "config", "gh/hosts.yml", false},  // a folder on the way to ~/.config/gh
      {".netrc", "netrc", "", true},
  };
  for (const fs::path& place : {home_ / "dotfiles", store_.path() / "store"}) {
    SCOPED_TRACE(place.string());
    std::vector<std::string> names, markers;
    for (const Secret& s : secrets) {
      const std::string marker = std::string("SECRET-OF") + s.name;
      const fs::path target = place / s.target;
      write(*s.file ? target / s.file : target, marker + "\n");
      const fs::path link = home_ / s.name;
      fs::remove_all(link);
      fs::create_symlink(s.relative ? fs::relative(target, home_) : target, link);
      for (const fs::path& way : {link, target}) names.push_back((*s.file ? way / s.file : way).string());
      markers.push_back(marker);
    }
    // A chain of links, one in the project and one in ~/.cache leading to secrets, a dangling link,
    // a loop, and a history kept as a link to the null device.
    fs::remove_all(home_ / ".pypirc");
    fs::remove_all(home_ / "pypirc-first");
    write(place / "pypirc", "SECRET-OF.pypirc\n");
    fs::create_symlink(place / "pypirc", home_ / "pypirc-first");
    fs::create_symlink(home_ / "pypirc-first", home_ / ".pypirc");
    markers.push_back("SECRET-OF.pypirc");
    names.push_back((home_ / ".pypirc").string());
    fs::remove_all(project_ / "keys");
    fs::create_symlink(home_ / ".ssh", project_ / "keys");
    names.push_back("keys/id_ed25519");
    fs::remove_all(home_ / ".cache/huggingface");
    fs::create_directories(home_ / ".cache");
    write(place / "hf/token", "SECRET-OF-hf\n");
    fs::create_symlink(place / "hf", home_ / ".cache/huggingface");
    markers.push_back("SECRET-OF-hf");
    names.push_back((home_ / ".cache/huggingface/token").string());
    fs::remove_all(home_ / ".azure");
    fs::create_symlink(home_ / "nowhere", home_ / ".azure");
    fs::remove_all(home_ / ".oci");
    fs::create_symlink(".oci", home_ / ".oci");
    fs::remove_all(home_ / ".lesshst");
    fs::create_symlink("/dev/null", home_ / ".lesshst");

    std::string command = "for f in";
    for (const std::string& n : names) command += " '" + n + "'";
    command += "; do cat \"$f\"; done 2>/dev/null; ls -AR ~/.ssh ~/.gnupg ~/.aws ~/.config " + place.string() +
               " 2>/dev/null; echo quiet >/dev/null && echo ran";
    const Json r = run(command);
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(r["returncode"], 0) << r.dump();
    const std::string out = r["stdout"].is_string() ? r["stdout"].get<std::string>() : "";
    EXPECT_THAT(out, HasSubstr("ran\n")) << r.dump();
    if (!bubblewrap()) continue;  // the fallback leaves reads open: the README says so
    for (const std::string& marker : markers) EXPECT_THAT(out, Not(HasSubstr(marker))) << r.dump();
    EXPECT_THAT(out, Not(HasSubstr("hosts.yml"))) << r.dump();
    EXPECT_THAT(out, Not(HasSubstr("id_ed25519"))) << r.dump();
  }
}

// A secret that lies where commands may write (in ~/.cache, or in the project, where a linked
// ~/.config leads) stays where the layout hides it: neither it nor the folder holding it can be
// moved aside, so a later command finds it under no other name.
TEST_P(HiddenLinks, ASecretWhereCommandsWriteCannotBeMovedAside) {
  if (!bubblewrap()) GTEST_SKIP() << "reading is not confined by Landlock";
  write(home_ / ".cache/huggingface/token", "SECRET-HF\n");
  write(project_ / "config/gh/hosts.yml", "SECRET-GH\n");
  fs::create_symlink(project_ / "config", home_ / ".config");
  const Json moved = run(
      "mv ~/.cache/huggingface ~/.cache/moved; mv ~/.cache/huggingface/token ~/.cache/taken; mv config moved; "
      "mv config/gh gh; mv ~/.config/gh/hosts.yml taken; echo done");
  EXPECT_THAT(moved["stdout"].get<std::string>(), HasSubstr("done")) << moved.dump();
  EXPECT_TRUE(fs::exists(home_ / ".cache/huggingface/token"));
  EXPECT_TRUE(fs::exists(project_ / "config/gh/hosts.yml"));
  const Json r = run("cat ~/.cache/moved/token ~/.cache/taken ~/.cache/huggingface/token moved/gh/hosts.yml "
                     "gh/hosts.yml taken ~/.config/gh/hosts.yml 2>/dev/null; echo ran");
  EXPECT_EQ(r["stdout"], "ran\n") << r.dump();
}

// Where bubblewrap cannot set a command up (here the project lies in a folder the layout hides,
// so it cannot enter it), the model is told the command did not run, with bubblewrap's words, and
// the screen says so once; a command that fails on its own with the same words is its own result.
TEST_P(HiddenLinks, ACommandBubblewrapCannotStartIsSaidNotPassedOff) {
  if (!bubblewrap()) GTEST_SKIP() << "bubblewrap's own start";
  const fs::path inside = home_ / ".ssh/project";
  fs::create_directories(inside);
  session().project.project_root = inside;
  const std::string shown = "did not run: the sandbox could not be set up (bwrap:";
  for (int i = 0; i < 2; ++i) {
    const Json r = run("echo ran");
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("the sandbox could not be set up, so the command did not run: bwrap:"));
    EXPECT_TRUE(r["returncode"].is_null()) << r.dump();
    EXPECT_EQ(r["stdout"], "") << r.dump();
  }
  const std::string screen = ui.all_text();
  const std::size_t first = screen.find(shown);
  EXPECT_NE(first, std::string::npos) << screen;
  EXPECT_EQ(screen.find(shown, first + 1), std::string::npos) << "said more than once: " << screen;

  session().project.project_root = project_;
  const Json own = run("echo \"bwrap: Can't mount tmpfs on $HOME/.ssh: No such file or directory\" >&2; exit 1");
  EXPECT_TRUE(own["error"].is_null()) << own.dump();
  EXPECT_EQ(own["returncode"], 1) << own.dump();
  EXPECT_THAT(own["stderr"].get<std::string>(), HasSubstr("Can't mount tmpfs")) << own.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, HiddenLinks,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

// The layout itself, without running anything: each route given to bubblewrap is where the name
// really leads, holding no link; nothing for what leads nowhere or to a device; the way to a secret
// in a writable place held in place; and what a hidden folder holds is not mounted again in it.
TEST(HiddenLinksLayout, EachNameIsHiddenWhereItReallyLies) {
  testkit::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path writable = top / "writable";
  write(top / "real/ssh/key", "k");
  write(top / "real/npmrc", "t");
  write(writable / "cache/hf/token", "t");
  fs::create_directories(top / "home");
  fs::create_symlink(top / "real/ssh", top / "home/ssh-abs");
  fs::create_symlink("../real/ssh", top / "home/ssh-rel");
  fs::create_symlink(top / "home/ssh-abs", top / "home/ssh-chain");
  fs::create_symlink(top / "real", top / "home/config");  // a folder on the way
  fs::create_symlink(top / "home/nowhere", top / "home/dangling");
  fs::create_symlink("loop", top / "home/loop");
  fs::create_symlink("/dev/null", top / "home/history");
  fs::create_symlink(writable / "cache/hf", top / "home/hf");
  fs::create_symlink(top / "real/ssh", top / "real/ssh-again");
  struct Case {
    const char* name;
    std::vector<fs::path> hidden;  // what the sandbox layout then hides
    std::vector<fs::path> held;    // and holds in place
  };
  const Case cases[] = {
      {"ssh-abs", {top / "real/ssh"}, {}},
      {"ssh-rel", {top / "real/ssh"}, {}},
      {"ssh-chain", {top / "real/ssh"}, {}},
      {"config/npmrc", {top / "real/npmrc"}, {}},
      {"dangling", {}, {}},
      {"loop", {}, {}},
      {"history", {}, {}},
      {"missing", {}, {}},
      {"hf/token", {writable / "cache/hf/token"}, {writable / "cache", writable / "cache/hf"}},
  };
  const auto mounts = mount_table::read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bwrap::Spec spec;
    spec.writable = {writable};
    sandbox_hide_where_they_lie(spec, {top / "home" / c.name}, mounts);
    // The route the kernel's lookup reached it by; others only where the mount table shows the
    // same file again, each holding no link.
    ASSERT_EQ(spec.hidden.empty(), c.hidden.empty()) << ::testing::PrintToString(spec.hidden);
    if (!c.hidden.empty())
      EXPECT_NE(std::find(spec.hidden.begin(), spec.hidden.end(), c.hidden.front()), spec.hidden.end())
          << ::testing::PrintToString(spec.hidden);
    for (const fs::path& route : spec.hidden) {
      EXPECT_EQ(fs::canonical(route), route);
      EXPECT_TRUE(fs::equivalent(route, c.hidden.front())) << route;
    }
    EXPECT_EQ(spec.held_in_place, c.held);
  }
  // Two names of one folder and a secret inside another hidden one: each hidden once, the inner one
  // not at all (it goes with the folder).
  bwrap::Spec spec;
  sandbox_hide_where_they_lie(spec, {top / "home/ssh-abs", top / "home/ssh-rel", top / "home/config/ssh/key"}, mounts);
  const auto args = bwrap::arguments("/usr/bin/bwrap", spec, {"true"});
  EXPECT_EQ(std::count(args.begin(), args.end(), (top / "real/ssh").string()), 2) << "--tmpfs, --remount-ro";
  EXPECT_EQ(std::count(args.begin(), args.end(), (top / "real/ssh/key").string()), 0);
}

}  // namespace
}  // namespace zembra
