// Which redirections of a work tree's ".git" count as git's own (a linked worktree, a submodule's
// checkout) and which are refused, built with real git; how a configuration file's value is read;
// and Zembra's git in the accepted layouts: it commits, and honours the filters of the
// repository's own configuration as in any repository.
#include "platform/git/git_metadata.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/git/git.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::ScopedEnv;
using zembra::testkit::TempDir;

// main/ (a repository with one commit), a linked worktree of it at wt/, and super/ (another
// repository) with main as its submodule at super/sub; the user's home of its own.
class GitMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("home/.gitconfig", "[user]\n\temail = t@example.com\n\tname = Tester\n[protocol \"file\"]\n\tallow = always\n");
    fs::create_directories(dir_ / "main");
    git("main", {"init", "-q", "-b", "main"});
    dir_.write("main/a.py", "print(1)\n");
    git("main", {"add", "."});
    git("main", {"commit", "-q", "-m", "init"});
    git("main", {"worktree", "add", "-q", (dir_ / "wt").string()});
    fs::create_directories(dir_ / "super");
    git("super", {"init", "-q", "-b", "main"});
    git("super", {"submodule", "add", "-q", (dir_ / "main").string(), "sub"});
    git("super", {"commit", "-q", "-m", "sub"});
  }
  void TearDown() override { program_lookup::reset_for_tests(); }

  std::string git(const std::string& where, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", (dir_ / where).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = zembra::test::run_command(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  // A command run without approval may write in the project and the user's cache.
  void project_is(const std::string& where) {
    program_lookup::set_untrusted_folders({dir_ / where, dir_ / "home/.cache"});
  }
  fs::path real(const std::string& rel) const { return fs::canonical(dir_ / rel); }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "home/.config").string()};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_count_{"GIT_CONFIG_COUNT", std::nullopt};
};

TEST_F(GitMetadataTest, OnlyTheRedirectionsGitMakesAreAccepted) {
  using Kind = git::MetadataLayout::Kind;
  struct Case {
    const char* name;
    std::string project;
    std::function<void()> change;
    std::optional<Kind> kind;  // none: refused
    std::string refusal_holds;
  };
  const std::string wt_gitfile = "'" + (dir_ / "wt/.git").string() + "' is a file that sends git to '";
  const std::vector<Case> cases{
      {"own folder", "main", [] {}, Kind::Own, ""},
      {"linked worktree", "wt", [] {}, Kind::LinkedWorktree, ""},
      {"submodule", "super/sub", [] {}, Kind::Submodule, ""},
      {"worktree's gitdir names another work tree", "wt",
       [&] { dir_.write("main/.git/worktrees/wt/gitdir", (dir_ / "super/.git").string() + "\n"); }, std::nullopt,
       "gitdir' names '" + (dir_ / "super/.git").string() + "', not this work tree's .git"},
      {"worktree's commondir sends git elsewhere", "wt",
       [&] { dir_.write("main/.git/worktrees/wt/commondir", (dir_ / "super/.git").string() + "\n"); }, std::nullopt,
       "commondir' sends git to '" + (dir_ / "super/.git").string() + "', not the repository that holds it"},
      {".git a link", "wt",
       [&] {
         fs::remove(dir_ / "wt/.git");
         fs::create_directory_symlink(dir_ / "main/.git/worktrees/wt", dir_ / "wt/.git");
       },
       std::nullopt, "' is a link to '" + (dir_ / "main/.git/worktrees/wt").string() + "'"},
      {"gitfile naming another repository's folder", "wt",
       [&] { dir_.write("wt/.git", "gitdir: " + (dir_ / "super/.git").string() + "\n"); }, std::nullopt,
       wt_gitfile + (dir_ / "super/.git").string() +
           "', neither a linked worktree's metadata nor a submodule's under a repository's modules/"},
      {"gitfile naming a copy inside the work tree", "wt",
       [&] {
         fs::copy(dir_ / "main/.git/worktrees/wt", dir_ / "wt/meta", fs::copy_options::recursive);
         dir_.write("wt/.git", "gitdir: meta\n");
       },
       std::nullopt, wt_gitfile + "meta', inside the work tree itself"},
      {"gitfile naming a copy in the user's cache", "wt",
       [&] {
         fs::create_directories(dir_ / "home/.cache/x/.git/worktrees");
         fs::copy(dir_ / "main/.git", dir_ / "home/.cache/x/.git", fs::copy_options::recursive);
         dir_.write("home/.cache/x/.git/worktrees/wt/gitdir", (dir_ / "wt/.git").string() + "\n");
         dir_.write("wt/.git", "gitdir: " + (dir_ / "home/.cache/x/.git/worktrees/wt").string() + "\n");
       },
       std::nullopt, "where commands run without approval may write"},
      {"gitfile naming no folder", "wt", [&] { dir_.write("wt/.git", "gitdir: /nowhere/at/all\n"); }, std::nullopt,
       wt_gitfile + "/nowhere/at/all', which is not a folder"},
      {"gitfile larger than any path", "wt",
       [&] { dir_.write("wt/.git", "gitdir: " + std::string(8192, 'x') + "\n"); }, std::nullopt,
       "which git cannot read"},
      {"submodule's core.worktree names another folder", "super/sub",
       [&] { git("super", {"config", "-f", ".git/modules/sub/config", "core.worktree", "../../.."}); }, std::nullopt,
       "whose core.worktree in '" + (dir_ / "super/.git/modules/sub/config").string() +
           "' names '../../..', not this work tree"},
      {"submodule's core.worktree unset", "super/sub",
       [&] { git("super", {"config", "-f", ".git/modules/sub/config", "--unset", "core.worktree"}); }, std::nullopt,
       "names '', not this work tree"},
  };
  // Each case from the same start: the layout git made, kept once and laid again at the same place
  // (its files name each other by absolute paths).
  TempDir start;
  fs::copy(dir_.path(), start / "layout", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::copy(start / "layout", dir_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    project_is(c.project);
    c.change();
    const auto check = git::check_metadata(dir_ / c.project);
    if (c.kind) {
      ASSERT_TRUE(check.layout) << check.refusal;
      EXPECT_EQ(check.layout->kind, *c.kind);
      EXPECT_EQ(git::redirected_metadata(dir_ / c.project), std::nullopt);
    } else {
      EXPECT_FALSE(check.layout);
      EXPECT_NE(check.refusal.find(c.refusal_holds), std::string::npos) << check.refusal;
      EXPECT_EQ(git::redirected_metadata(dir_ / c.project), check.refusal);
    }
    TearDown();
  }
}

TEST_F(GitMetadataTest, TheFoldersOfAnAcceptedLayoutAreNamed) {
  project_is("wt");
  auto wt = git::check_metadata(dir_ / "wt");
  ASSERT_TRUE(wt.layout) << wt.refusal;
  EXPECT_EQ(wt.layout->git_dir, real("main/.git/worktrees/wt"));
  EXPECT_EQ(wt.layout->common_dir, real("main/.git"));
  project_is("super/sub");
  auto sub = git::check_metadata(dir_ / "super/sub");
  ASSERT_TRUE(sub.layout) << sub.refusal;
  EXPECT_EQ(sub.layout->git_dir, real("super/.git/modules/sub"));
  EXPECT_EQ(sub.layout->common_dir, real("super/.git/modules/sub"));
  // Asked from a folder inside, the nearest ".git" decides.
  fs::create_directories(dir_ / "wt/deep/er");
  dir_.write("wt/.git", "gitdir: " + (dir_ / "super/.git").string() + "\n");
  EXPECT_NE(git::redirected_metadata(dir_ / "wt/deep/er"), std::nullopt);
}

TEST(GitConfigFileValue, ReadsAValueAsGitDoes) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {"[core]\n\tworktree = ../../../sub\n", "../../../sub"},
      {"[Core]\n\tWorkTree=a b  \n", "a b"},
      {"[core]\n\tworktree = \"  spaced # not a comment\"  ; comment\n", "  spaced # not a comment"},
      {"[core]\n\tworktree = a\\\\b\\\"c\\td\n", "a\\b\"c\td"},
      {"[core]\n\tworktree = first\n[remote \"o\"]\n\tworktree = no\n[core]\n\tworktree = last\n", "last"},
      {"[core \"x\"]\n\tworktree = no\n[core.y]\n\tworktree = no\n", std::nullopt},
      {"# [core]\n; worktree = no\n[core] worktree = same-line\n", "same-line"},
      {"[core]\n\tbare = false\n", std::nullopt},
      {"[core]\n\tworktree = con\\\ntinued\n", std::nullopt},
      {"[core]\n\tworktree = \"unfinished\n", std::nullopt},
      {"[core\n\tworktree = x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(git::config_file_value(c.text, "core", "worktree"), c.value);
  }
}

// The repository's own filter (set in the main repository's configuration, as a local LFS setup
// would be) runs for Zembra's commit in a linked worktree and a submodule's checkout, as git
// runs it; with the ".git" file sending git elsewhere, nothing of that configuration runs.
TEST_F(GitMetadataTest, ZembrasGitCommitsThereWithTheRepositorysOwnFilters) {
  const fs::path log = dir_ / "filter-ran";
  const std::string filter = "sh -c 'echo ran >> \"" + log.string() + "\"; tr a-z A-Z'";
  git("main", {"config", "filter.up.clean", filter});
  git("super", {"config", "-f", ".git/modules/sub/config", "filter.up.clean", filter});
  for (const std::string project : {"wt", "super/sub"}) {
    SCOPED_TRACE(project);
    project_is(project);
    dir_.write(project + "/.gitattributes", "*.py filter=up\n");
    dir_.write(project + "/a.py", "print(2)\n");
    const fs::path folder = dir_ / project;
    rt::run_until_complete(git::add(folder, {"a.py", ".gitattributes"}));
    const auto outcome = rt::run_until_complete(git::commit(folder, "change in " + project, {"a.py", ".gitattributes"}));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(git(project, {"log", "-1", "--format=%B"}), "change in " + project + "\n");
    EXPECT_EQ(git(project, {"show", "HEAD:a.py"}), "PRINT(2)\n");
    EXPECT_TRUE(fs::exists(log));
    fs::remove(log);
  }
  // Sent elsewhere, the same configuration defines the filter: it does not run.
  dir_.write("wt/.git", "gitdir: " + (dir_ / "super/.git/modules/sub").string() + "\n");
  project_is("wt");
  dir_.write("wt/a.py", "print(3)\n");
  try {
    rt::run_until_complete(git::add(dir_ / "wt", {"a.py"}));
  } catch (const git::CommandError&) {
  }
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
