// Programs Zembra starts on its own account, after a command run without the user's approval (under
// each confinement) planted programs of the same names in the project's virtual environment, first
// on PATH: git's LFS filter and signing program, named by the user's own configuration in a home
// folder outside the temporary folder, come from the trusted PATH entries and the plants never run.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "platform/git/git.hpp"
#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "support/app_tmux.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;

class OwnProgramsAfterAPlant : public testkit::SessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::SessionFixture::SetUp();
    if (home_.path().empty()) GTEST_SKIP() << home_.why_none();
    if (outside_.path().empty()) GTEST_SKIP() << outside_.why_none();
    home_env_ = std::make_unique<testkit::ScopedEnv>("HOME", home_.path().string());
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    program_lookup::reset_for_tests();
    home_env_.reset();
    testkit::SessionFixture::TearDown();
  }
  // A script that notes `label` in the log outside, then does `then`.
  std::string noting(const std::string& label, const std::string& then) const {
    return "#!/bin/sh\necho " + label + " >> \"" + ran().string() + "\"\n" + then + "\n";
  }
  fs::path ran() const { return outside_.path() / "ran"; }
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", root().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).output;
  }

  testkit::FolderOutsideTemp home_;
  testkit::FolderOutsideTemp outside_;
  std::unique_ptr<testkit::ScopedEnv> home_env_;
  testkit::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  testkit::ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  testkit::ScopedEnv no_count_{"GIT_CONFIG_COUNT", std::nullopt};
};

TEST_P(OwnProgramsAfterAPlant, GitsFilterAndSigningProgramAreNeverThePlantedOnes) {
  std::ofstream(home_.path() / ".gitconfig")
      << "[user]\n\temail = t@example.com\n\tname = Tester\n\tsigningkey = ABCD\n"
         "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n\trequired = true\n";
  git({"init", "-q", "-b", "main"});
  root_.write("a.py", "print(1)\n");
  git({"add", "a.py"});
  git({"commit", "-q", "-m", "init"});
  // Signing is on from now on; a work-tree .gitattributes picks the user's LFS filter.
  std::ofstream(home_.path() / ".gitconfig", std::ios::app) << "[commit]\n\tgpgSign = true\n";
  root_.write(".gitattributes", "*.py filter=lfs\n");
  const fs::path tools = outside_.path() / "tools/bin";
  fs::create_directories(tools);
  std::ofstream(tools / "git-lfs") << noting("trusted-git-lfs", "cat");
  std::ofstream(tools / "gpg") << noting("trusted-gpg", "exit 1");  // a signature refused
  fs::permissions(tools / "git-lfs", fs::perms::owner_all);
  fs::permissions(tools / "gpg", fs::perms::owner_all);

  // The plant, made by a confined command.
  std::string plant = "mkdir -p .venv/bin";
  for (const char* name : {"git-lfs", "gpg", "git"}) {
    const std::string script = noting(std::string("planted-") + name, name == std::string("gpg") ? "exit 1" : "cat");
    plant += " && printf '%s' '" + script + "' > .venv/bin/" + name + " && chmod +x .venv/bin/" + name;
  }
  const Json r = rt::run_until_complete(run_shell_command(plant, 60, /*sandboxed=*/true));
  ASSERT_EQ(r["returncode"], 0) << r.dump();
  ASSERT_TRUE(fs::exists(root() / ".venv/bin/gpg"));

  testkit::ScopedEnv path("PATH", (root() / ".venv/bin").string() + ":" + tools.string() + ":/usr/bin:/bin");
  program_lookup::set_untrusted_folders({root(), home_.path() / ".cache"});
  root_.write("a.py", "print(2)\n");
  rt::run_until_complete(git::add(root(), {"a.py"}));
  // The trusted gpg refuses to sign, so no commit is made: what matters is which programs ran.
  EXPECT_TRUE(rt::run_until_complete(git::commit(root(), "change", {"a.py"})).error);
  const std::string runs = fs::exists(ran()) ? testkit::read_file(ran()) : "";
  EXPECT_NE(runs.find("trusted-git-lfs"), std::string::npos) << runs;
  EXPECT_NE(runs.find("trusted-gpg"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("planted"), std::string::npos) << runs;
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnProgramsAfterAPlant,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
