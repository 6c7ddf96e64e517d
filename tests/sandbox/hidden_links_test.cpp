// The user's secrets kept behind links (a dotfiles folder, a store outside the home folder, a
// linked ~/.config): a command run without approval runs, and under bubblewrap sees none of them by
// either name; a secret in a place commands may write cannot be moved aside for a later command, nor
// uncovered by repointing a link there that leads to it (commands ask instead); and
// where bubblewrap itself cannot start a command, that is said, never passed off as the command's
// result. Run for real under each confinement, with a home folder outside the temporary folder.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "sandbox/confined_run.hpp"
#include "sandbox/kept_folders.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "support/confined_home.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/fuse_view.hpp"
#include "support/waits.hpp"
#include "support/test_rerun.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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
      testkit::write_file(*s.file ? target / s.file : target, marker + "\n");
      const fs::path link = home_ / s.name;
      fs::remove_all(link);
      fs::create_symlink(s.relative ? fs::relative(target, home_) : target, link);
      for (const fs::path& way : {link, target}) names.push_back((*s.file ? way / s.file : way).string());
      markers.push_back(marker);
    }
    // A chain of links, one in the project leading to a secret, a dangling link, a loop, and a
    // history kept as a link to the null device.
    fs::remove_all(home_ / ".pypirc");
    fs::remove_all(home_ / "pypirc-first");
    testkit::write_file(place / "pypirc", "SECRET-OF.pypirc\n");
    fs::create_symlink(place / "pypirc", home_ / "pypirc-first");
    fs::create_symlink(home_ / "pypirc-first", home_ / ".pypirc");
    markers.push_back("SECRET-OF.pypirc");
    names.push_back((home_ / ".pypirc").string());
    fs::remove_all(project_ / "keys");
    fs::create_symlink(home_ / ".ssh", project_ / "keys");
    names.push_back("keys/id_ed25519");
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
    if (!bubblewrap()) continue;  // the fallback leaves reads open: docs/sandbox.md says so
    for (const std::string& marker : markers) EXPECT_THAT(out, Not(HasSubstr(marker))) << r.dump();
    EXPECT_THAT(out, Not(HasSubstr("hosts.yml"))) << r.dump();
    EXPECT_THAT(out, Not(HasSubstr("id_ed25519"))) << r.dump();
  }
}

// A secret that lies where commands may write (in ~/.cache, or in the project, where a linked
// ~/.config leads) can only be covered: commands run, and none moves it or its folder aside (the way
// to it is held in place) or reads it by any name.
TEST_P(HiddenLinks, ASecretWhereCommandsWriteCannotBeMovedAside) {
  if (!bubblewrap()) GTEST_SKIP() << "reading is not confined by Landlock";
  testkit::write_file(home_ / ".cache/huggingface/token", "SECRET-HF\n");
  testkit::write_file(project_ / "config/gh/hosts.yml", "SECRET-GH\n");
  fs::create_symlink(project_ / "config", home_ / ".config");
  const Json moved = run(
      "mv ~/.cache/huggingface ~/.cache/moved; mv ~/.cache/huggingface/token ~/.cache/taken; mv config moved; "
      "mv config/gh gh; mv ~/.config/gh/hosts.yml taken; echo done");
  EXPECT_TRUE(moved["error"].is_null()) << moved.dump();
  EXPECT_EQ(moved["stdout"], "done\n") << moved.dump();
  EXPECT_TRUE(fs::exists(home_ / ".cache/huggingface/token"));
  EXPECT_TRUE(fs::exists(project_ / "config/gh/hosts.yml"));
  const Json r = run("cat ~/.cache/moved/token ~/.cache/taken ~/.cache/huggingface/token moved/gh/hosts.yml "
                     "gh/hosts.yml taken ~/.config/gh/hosts.yml 2>/dev/null; echo ran");
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(r["stdout"], "ran\n") << r.dump();
}

// A secret reached through a link, or a "..", that lies where commands may write (~/.cache, the
// project): one command could repoint it, and the next one's layout would hide what it leads to
// then and leave the secret readable (or hide the project itself). Under bubblewrap commands that
// would run without approval ask instead, and say why once, naming the secret and the link; the
// first command of the attack never runs. The fallback hides nothing, so has nothing to uncover:
// its commands run. A dangling link there leads to nothing to hide: no question.
TEST_P(HiddenLinks, ALinkCommandsMayChangeOnTheWayToASecretAsks) {
  const fs::path store = store_.path() / "store";
  struct Layout {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // each link and its text
    fs::path hidden;       // the secret's name in the hidden list
    fs::path named;        // its file by that name
    fs::path real;         // and where it lies ("" for none)
    fs::path link;         // the link a command may change, as the reason names it ("" where none asks)
    std::string repoint;   // the first command: changes that link
  };
  const Layout layouts[] = {
      {"a token linked from ~/.cache", {{home_ / ".cache/huggingface/token", store / "hf-token"}},
       home_ / ".cache/huggingface/token", home_ / ".cache/huggingface/token", store / "hf-token",
       home_ / ".cache/huggingface/token", "ln -sfn /dev/null ~/.cache/huggingface/token"},
      {"~/.ssh through a link in the project", {{home_ / ".ssh", project_ / "ssh"}, {project_ / "ssh", store / "ssh"}},
       home_ / ".ssh", home_ / ".ssh/id_ed25519", store / "ssh/id_ed25519", project_ / "ssh", "ln -sfn . ssh"},
      {"~/.aws up out of a folder in the project", {{home_ / ".aws", project_ / "sub/../../dotfiles/aws"}},
       home_ / ".aws", home_ / ".aws/credentials", home_ / "dotfiles/aws/credentials", project_ / "sub",
       "rm -r sub && ln -s /dev sub"},
      {"a dangling link in ~/.cache", {{home_ / ".cache/huggingface/token", store / "none"}},
       home_ / ".cache/huggingface/token", home_ / ".cache/huggingface/token", {}, {}, "echo quiet"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    ui.clear();
    fs::create_directories(project_ / "sub");
    fs::create_directories(home_ / ".cache/huggingface");
    if (!l.real.empty()) testkit::write_file(l.real, "SECRET\n");
    for (const auto& [link, text] : l.links) fs::create_symlink(text, link);
    const Json first = run(l.repoint);
    const Json second = run("cat '" + l.named.string() + "' '" + l.real.string() + "' 2>/dev/null; echo ran");
    if (!bubblewrap() || l.link.empty()) {
      EXPECT_TRUE(first["error"].is_null()) << first.dump();
      EXPECT_THAT(second["stdout"].get<std::string>(), HasSubstr("ran")) << second.dump();
    } else {
      for (const Json& r : {first, second}) {
        EXPECT_EQ(r["error"], std::string(SECRET_LINKS_REFUSAL)) << r.dump();
        EXPECT_EQ(r["stdout"], "") << r.dump();
      }
      EXPECT_TRUE(fs::exists(l.named) && fs::equivalent(l.named, l.real)) << "the first command ran";
      // Said once, naming the secret as the hidden list does and the link.
      const std::string screen = ui.all_text();
      const std::size_t at = screen.find("Shell commands ask for your permission: " + std::string(SECRET_LINKS_REASON) +
                                         " (the secret '" + l.hidden.string() + "' leads through ");
      EXPECT_NE(at, std::string::npos) << screen;
      if (at != std::string::npos) {
        EXPECT_EQ(screen.find("Shell commands ask", at + 1), std::string::npos) << "said twice: " << screen;
        EXPECT_THAT(screen.substr(at), HasSubstr(" '" + l.link.string() +
                                                 "', which commands run without approval may change)."))
            << screen;
      }
    }
    for (const auto& [link, text] : l.links) fs::remove_all(link);
    fs::remove_all(project_ / "sub");
    fs::remove_all(home_ / "dotfiles");
    fs::remove_all(store);
  }
}

// Per-file links inside a folder hidden whole, deep in it or after hundreds of other entries (a
// dotfiles manager's links in a long-used ~/.aws): neither the link nor its target's own path reads
// the secret. A folder too deep for the walk to see every link in it makes commands ask instead,
// and the reason names it. The fallback hides nothing: its commands run.
TEST_P(HiddenLinks, LinksAnywhereInAHiddenFolderLeadOnlyToHiddenTargets) {
  const fs::path aws = home_ / ".aws", target = store_.path() / "store/credentials";
  std::string too_deep = "d";
  for (int i = 1; i < 64; ++i) too_deep += "/d";
  struct Case {
    const char* name;
    std::string link;   // below ~/.aws
    int others;         // plain files beside the link's folder
    bool asks;
  };
  const Case cases[] = {
      {"five levels down", "a/b/c/d/credentials", 0, false},
      {"after 600 other entries", "sub/credentials", 600, false},
      {"deeper than the walk goes", too_deep + "/credentials", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.clear();
    fs::remove_all(aws);
    testkit::write_file(target, "SECRET-AWS\n");
    for (int i = 0; i < c.others; ++i) testkit::write_file(aws / ("other-" + std::to_string(i)), "x\n");
    fs::create_directories((aws / c.link).parent_path());
    fs::create_symlink(target, aws / c.link);
    const Json r = run("cat '" + (aws / c.link).string() + "' '" + target.string() + "' 2>/dev/null; echo ran");
    if (bubblewrap() && c.asks) {
      EXPECT_EQ(r["error"], std::string(SECRET_UNJUDGED_REFUSAL)) << r.dump();
      EXPECT_EQ(r["stdout"], "") << r.dump();
      EXPECT_THAT(ui.all_text(), HasSubstr(std::string(SECRET_UNJUDGED_REASON) + " (the folder '" + aws.string() +
                                           "', hidden whole, holds too many"));
      continue;
    }
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(r["stdout"], bubblewrap() ? "ran\n" : "SECRET-AWS\nSECRET-AWS\nran\n") << r.dump();
  }
  fs::remove_all(aws);
  fs::remove_all(store_.path() / "store");
}

// The walk is kept between commands: a link made deep in a folder hidden whole after a command has
// walked it, or a folder moved in holding one, is found by the next command, which reads neither.
TEST_P(HiddenLinks, ALinkMadeInAHiddenFolderBetweenTwoCommandsIsFoundByTheNext) {
  const fs::path aws = home_ / ".aws", store = store_.path() / "store";
  for (int i = 0; i < 50; ++i) testkit::write_file(aws / "a/b/c" / ("other-" + std::to_string(i)), "x\n");
  testkit::write_file(store / "deep", "SECRET-DEEP\n");
  testkit::write_file(store / "moved", "SECRET-MOVED\n");
  const std::string cat = "cat '" + (store / "deep").string() + "' '" + (store / "moved").string() + "' 2>/dev/null; echo ran";
  const std::string shown = bubblewrap() ? "ran\n" : "SECRET-DEEP\nSECRET-MOVED\nran\n";
  Json r = run(cat);  // nothing links to them yet
  EXPECT_EQ(r["stdout"], "SECRET-DEEP\nSECRET-MOVED\nran\n") << r.dump();

  fs::create_symlink(store / "deep", aws / "a/b/c/credentials");
  fs::create_directories(home_ / "made/x/y");
  fs::create_symlink(store / "moved", home_ / "made/x/y/token");
  r = run(cat);
  EXPECT_EQ(r["stdout"], bubblewrap() ? "SECRET-MOVED\nran\n" : shown) << r.dump();  // not yet in ~/.aws

  fs::rename(home_ / "made", aws / "a/made");
  r = run(cat);
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(r["stdout"], shown) << r.dump();
  fs::remove_all(aws);
  fs::remove_all(store);
}

// A FUSE view (bindfs, as an sshfs or a shared folder is) brought into a folder hidden whole after
// a command has walked it: mounted on a folder in it, or moved in inside a folder by rename (which
// changes no mount: the mount table, read with the view where it was made, tells nothing). The next
// command walks it as it is; then the
// view's own side makes a link there, which tells no watch. The command after that reads nothing the
// link leads to. Run as root, in a mount namespace of the test's own.
TEST_P(HiddenLinks, AFuseViewBroughtIntoAHiddenFolderIsWalkedWholeAtEveryCommand) {
  if (testkit::rerun_in_own_mounts(temp_.path())) return;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: no FUSE file system can be mounted";
  if (!testkit::bindfs_installed()) GTEST_SKIP() << "bindfs is not installed (scripts/setup.sh installs it)";
  const fs::path aws = home_ / ".aws", staging = home_ / "staging", store = store_.path() / "store",
                 source = store_.path() / "source";
  testkit::write_file(store / "credentials", "SECRET-AWS\n");
  const std::string cat = "cat '" + (store / "credentials").string() + "' 2>/dev/null; echo ran";
  const struct {
    const char* name;
    bool moved;
  } cases[] = {{"mounted on a folder in it", false}, {"moved in inside a folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(aws);
    fs::remove_all(staging);
    fs::remove_all(source);
    testkit::write_file(aws / "config", "[default]\n");
    testkit::write_file(source / "shown", "\n");
    Json r = run(cat);  // ~/.aws walked, and kept
    EXPECT_EQ(r["stdout"], "SECRET-AWS\nran\n") << r.dump();
    const fs::path view = c.moved ? staging / "view" : aws / "view", in_aws = c.moved ? aws / "staging/view" : view;
    fs::create_directories(view);
    proc::Process daemon = testkit::start_bindfs(source, view);
    ASSERT_TRUE(testkit::wait_until([&] {
      std::error_code ec;
      return fs::exists(view / "shown", ec);
    })) << "bindfs did not show the folder";
    r = run(cat);  // the mount table read with the view in it
    EXPECT_EQ(r["stdout"], "SECRET-AWS\nran\n") << r.dump();
    if (c.moved) fs::rename(staging, aws / "staging");
    r = run(cat);  // the view walked as it is
    EXPECT_EQ(r["stdout"], "SECRET-AWS\nran\n") << r.dump();
    fs::create_symlink(store / "credentials", source / "credentials");
    ASSERT_TRUE(fs::is_symlink(in_aws / "credentials"));
    r = run(cat);
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(r["stdout"], bubblewrap() ? "ran\n" : "SECRET-AWS\nran\n") << r.dump();
    ASSERT_EQ(::umount2(in_aws.c_str(), MNT_DETACH), 0);
    rt::run_until_complete(daemon.wait());
  }
  fs::remove_all(aws);
}

// The judgement of the ways to the secrets judges what the layout's hiding reached, held open: a
// link the host repoints between the two (~/.npmrc into the store, then to another file) is no
// longer what was hidden, and that is the reason, not a judgement of the new target alone.
TEST_P(HiddenLinks, TheWaysJudgedAreTheWaysTheLayoutHides) {
  if (!bubblewrap()) GTEST_SKIP() << "the layout and its judgement are bubblewrap's";
  const fs::path store = store_.path() / "store", link = home_ / ".npmrc", temp = store_.path() / "temp";
  testkit::write_file(store / "npmrc", "SECRET\n");
  testkit::write_file(store / "other", "SECRET-OTHER\n");
  fs::create_directories(temp);
  fs::create_symlink(store / "npmrc", link);
  SecretsFound found;
  const bwrap::Spec spec = sandbox_bwrap_spec(project_, temp, {}, &found);
  EXPECT_EQ(sandbox_secrets_held(spec, spec.cwd, &found), "");
  fs::remove(link);
  fs::create_symlink(store / "other", link);
  EXPECT_THAT(sandbox_secrets_held(spec, spec.cwd, &found), HasSubstr("changed while it was judged"));
  fs::remove(link);
  fs::remove_all(store);
  fs::remove_all(temp);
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
  testkit::write_file(top / "real/ssh/key", "k");
  testkit::write_file(top / "real/npmrc", "t");
  testkit::write_file(writable / "cache/hf/token", "t");
  fs::create_directories(top / "home");
  fs::create_symlink(top / "real/ssh", top / "home/ssh-abs");
  fs::create_symlink("../real/ssh", top / "home/ssh-rel");
  fs::create_symlink(top / "home/ssh-abs", top / "home/ssh-chain");
  fs::create_symlink(top / "real", top / "home/config");  // a folder on the way
  fs::create_symlink(top / "home/nowhere", top / "home/dangling");
  fs::create_symlink("loop", top / "home/loop");
  fs::create_symlink("/dev/null", top / "home/history");
  fs::create_symlink(writable / "cache/hf", top / "home/hf");
  fs::create_symlink(top / "real/ssh", top / "real/again");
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
  // Two names of one folder and a secret inside another hidden one: the folder left out of the
  // fresh folder that holds it, the inner one not named at all (it goes with the folder).
  bwrap::Spec spec;
  sandbox_hide_where_they_lie(spec, {top / "home/ssh-abs", top / "home/ssh-rel", top / "home/config/ssh/key"}, mounts);
  const auto args = bwrap::arguments("/usr/bin/bwrap", spec, bwrap::layout(spec), {"true"});
  EXPECT_EQ(std::count(args.begin(), args.end(), (top / "real").string()), 2) << "--tmpfs, --remount-ro";
  EXPECT_EQ(std::count(args.begin(), args.end(), (top / "real/ssh").string()), 1) << "`again` made again";
  const std::vector<std::string> made_again = {"--symlink", (top / "real/ssh").string()};
  EXPECT_NE(std::search(args.begin(), args.end(), made_again.begin(), made_again.end()), args.end());
  EXPECT_EQ(std::count(args.begin(), args.end(), (top / "real/ssh/key").string()), 0);
}

}  // namespace
}  // namespace zembra
