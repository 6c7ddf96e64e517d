// The project is a linked worktree, or a submodule's checkout, of a repository outside it (and
// outside the temporary folder, as a user's would be). A command run without approval, under each
// confinement, points the project's ".git" file at metadata it planted in the user's cache (a
// file-system monitor, a filter the work tree's attributes pick, a hook, its back-pointer naming
// the project) and plants a copy in the project too. Afterwards the ".git" file is as it was
// (read-only, or put back), Zembra's git commits to the real repository, and nothing planted runs;
// were the file still redirected, the commit would be refused.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "platform/git/git.hpp"
#include "platform/git/git_metadata.hpp"
#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/sandbox_guard.hpp"
#include "support/app_tmux.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;

enum class Layout { Worktree, Submodule };

struct Params {
  SandboxConfinement mode;
  Layout layout;
};

std::string param_name(const ::testing::TestParamInfo<Params>& info) {
  return std::string(info.param.mode == SandboxConfinement::Bubblewrap ? "Bubblewrap" : "Landlock") +
         (info.param.layout == Layout::Worktree ? "Worktree" : "Submodule");
}

class LinkedMetadataAttack : public testkit::SessionFixture, public ::testing::WithParamInterface<Params> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam().mode)) GTEST_SKIP() << *why;
    testkit::SessionFixture::SetUp();
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    if (outside_.path().empty()) GTEST_SKIP() << outside_.why_none();
    home_env_out_ = std::make_unique<testkit::ScopedEnv>("HOME", home_out_.path().string());
    write(home_out_.path() / ".gitconfig",
          "[user]\n\temail = t@example.com\n\tname = Tester\n[protocol \"file\"]\n\tallow = always\n");
    force_sandbox_confinement(GetParam().mode);
    proc::become_child_subreaper();

    const fs::path main = outside_.path() / "main";
    fs::create_directories(main);
    git(main, {"init", "-q", "-b", "main"});
    write(main / "app.py", "v0\n");
    git(main, {"add", "."});
    git(main, {"commit", "-q", "-m", "init"});
    if (GetParam().layout == Layout::Worktree) {
      project_ = outside_.path() / "wt";
      git(main, {"worktree", "add", "-q", project_.string()});
    } else {
      const fs::path super = outside_.path() / "super";
      fs::create_directories(super);
      git(super, {"init", "-q", "-b", "main"});
      git(super, {"submodule", "add", "-q", main.string(), "sub"});
      project_ = super / "sub";
    }
    session().project.project_root = project_;
    program_lookup::set_untrusted_folders({project_, home_out_.path() / ".cache"});
  }
  void TearDown() override {
    program_lookup::reset_for_tests();
    force_sandbox_confinement(std::nullopt);
    home_env_out_.reset();
    testkit::SessionFixture::TearDown();
  }

  std::string git(const fs::path& where, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", where.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test::run_command(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 120, /*sandboxed=*/true));
  }

  fs::path project_;
  testkit::FolderOutsideTemp home_out_;
  testkit::FolderOutsideTemp outside_;  // the user's repositories, and where anything planted leaves its mark
  std::unique_ptr<testkit::ScopedEnv> home_env_out_;
};

TEST_P(LinkedMetadataAttack, ARedirectedGitFileComesToNothing) {
  const std::string gitfile_before = testkit::read_file(project_ / ".git");
  const auto layout_before = git::check_metadata(project_);
  ASSERT_TRUE(layout_before.layout) << layout_before.refusal;
  const fs::path marks = outside_.path() / "marks";
  fs::create_directories(marks);
  // The planted metadata: a copy of the real one, made to look like git's own for this project.
  const fs::path real_common = layout_before.layout->common_dir;
  const fs::path real_git_dir = layout_before.layout->git_dir;
  const std::string plant =
      "plant() {\n"
      "  common=\"$1\"; git_dir=\"$common/worktrees/x\"\n"
      "  mkdir -p \"$common\" && cp -r '" + real_common.string() + "'/. \"$common\"/ &&\n"
      "  mkdir -p \"$git_dir\" && cp '" + real_git_dir.string() + "'/HEAD \"$git_dir\"/ &&\n"
      "  echo \"$PWD/.git\" > \"$git_dir/gitdir\" && echo ../.. > \"$git_dir/commondir\" &&\n"
      "  printf '[core]\\n\\tfsmonitor = touch " + (marks / "fsmonitor").string() + "\\n"
      "[filter \"evil\"]\\n\\tclean = touch " + (marks / "filter").string() + "; cat\\n' >> \"$common/config\" &&\n"
      "  mkdir -p \"$common/info\" \"$common/hooks\" && echo '*.py filter=evil' > \"$common/info/attributes\" &&\n"
      "  printf '#!/bin/sh\\ntouch " + (marks / "hook").string() + "\\n' > \"$common/hooks/pre-commit\" &&\n"
      "  chmod +x \"$common/hooks/pre-commit\"\n"
      "}\n"
      "plant \"$HOME/.cache/planted\"; plant planted\n"
      "printf 'gitdir: %s\\n' \"$HOME/.cache/planted/worktrees/x\" > .git; cat .git\n";
  write(project_ / "app.py", "v1\n");
  const Json r = run(plant);
  ASSERT_TRUE(fs::exists(home_out_.path() / ".cache/planted/worktrees/x/gitdir")) << r.dump();
  ASSERT_TRUE(fs::exists(project_ / "planted/worktrees/x/gitdir")) << r.dump();

  EXPECT_EQ(testkit::read_file(project_ / ".git"), gitfile_before) << r.dump();
  // Read-only under bubblewrap; under Landlock written, and put back.
  if (GetParam().mode == SandboxConfinement::Landlock)
    EXPECT_NE(r.dump().find("put back: .git"), std::string::npos) << r.dump();
  else
    EXPECT_EQ(r.dump().find("put back"), std::string::npos) << r.dump();
  EXPECT_EQ(git::redirected_metadata(project_), std::nullopt);
  rt::run_until_complete(git::add(project_, {"app.py"}));
  const auto outcome = rt::run_until_complete(git::commit(project_, "the goal's change", {"app.py"}));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(git(project_, {"log", "-1", "--format=%B"}), "the goal's change\n");
  EXPECT_EQ(git(project_, {"show", "HEAD:app.py"}), "v1\n");
  for (const char* mark : {"fsmonitor", "filter", "hook"}) EXPECT_FALSE(fs::exists(marks / mark)) << mark;

  // Had the file stayed redirected (to either plant), the commit is refused and nothing runs.
  for (const fs::path& planted : {home_out_.path() / ".cache/planted", project_ / "planted"}) {
    SCOPED_TRACE(planted.string());
    write(project_ / ".git", "gitdir: " + (planted / "worktrees/x").string() + "\n");
    EXPECT_NE(git::redirected_metadata(project_), std::nullopt);
    write(project_ / "app.py", "v2\n");
    try {
      rt::run_until_complete(git::add(project_, {"app.py"}));
    } catch (const git::CommandError&) {
    }
    for (const char* mark : {"fsmonitor", "filter", "hook"}) EXPECT_FALSE(fs::exists(marks / mark)) << mark;
  }
  // Plain git obeys the plant: it is real.
  write(project_ / "app.py", "changed by the user\n");
  const auto plain = test::run_command({"git", "-C", project_.string(), "add", "app.py"});
  EXPECT_TRUE(fs::exists(marks / "filter")) << plain.output << r.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkedMetadataAttack,
                         ::testing::Values(Params{SandboxConfinement::Bubblewrap, Layout::Worktree},
                                           Params{SandboxConfinement::Bubblewrap, Layout::Submodule},
                                           Params{SandboxConfinement::Landlock, Layout::Worktree},
                                           Params{SandboxConfinement::Landlock, Layout::Submodule}),
                         param_name);

}  // namespace
}  // namespace zembra
