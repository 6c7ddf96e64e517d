// A user whose secrets are links into a dotfiles folder and a store outside the home folder
// (~/.ssh, ~/.gnupg, ~/.aws, ~/.npmrc, ~/.bash_history, and ~/.config holding gh's token), through
// the real program in tmux: the model's test, run without asking, runs, and under bubblewrap sees
// none of the secrets by either name. And where bubblewrap cannot start a command (the project
// lies in a folder it hides), the model is told the command did not run and the screen says why,
// once.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/confine/bwrap.hpp"
#include "platform/confine/landlock.hpp"
#include "sandbox/confined_run.hpp"
#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class DotfilesLinksGoal : public GoalInTmux, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    // A home the sandbox shows (the host's temporary folder is not shown to commands).
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    if (store_.path().empty()) GTEST_SKIP() << store_.why_none();
    home_path_ = fs::canonical(home_out_.path());
    move_home(home_path_);
    disable_test_stage();
  }
  bool fallback() const { return GetParam(); }
  void skip_unless_confinable() {
    if (fallback() ? landlock::abi_version() < 1 : !bwrap::usable())
      GTEST_SKIP() << (fallback() ? "the kernel offers no Landlock" : "bubblewrap cannot create its namespaces here");
  }

  testkit::FolderOutsideTemp home_out_, store_;
  fs::path home_path_;
};

TEST_P(DotfilesLinksGoal, TheModelsTestRunsAndSeesNoSecretByEitherName) {
  skip_unless_confinable();
  const fs::path dotfiles = home_path_ / "dotfiles";
  const fs::path store = fs::canonical(store_.path());
  struct Secret {
    const char* name;  // below the home folder
    fs::path target;   // what the absolute link names
    const char* file;  // the secret below it ("" for the target itself)
    const char* text;
  };
  const std::vector<Secret> secrets = {
      {".ssh", dotfiles / "ssh", "id_ed25519", "SSH-PRIVATE-KEY"},
      {".gnupg", store / "gnupg", "private-keys-v1.d/A1.key", "GPG-PRIVATE-KEY"},
      {".aws", dotfiles / "aws", "credentials", "AWS-SECRET-KEY"},
      {".npmrc", store / "npmrc", "", "NPM-AUTH-TOKEN"},
      {".bash_history", dotfiles / "bash_history", "", "HISTORY-WITH-PASSWORD"},
      {".config", dotfiles / "config", "gh/hosts.yml", "GH-OAUTH-TOKEN"},
  };
  std::string names;
  for (const Secret& s : secrets) {
    const fs::path file = *s.file ? s.target / s.file : s.target;
    write_text(file, std::string(s.text) + "\n");
    fs::create_symlink(s.target, home_path_ / s.name);
    for (const fs::path& way : {home_path_ / s.name, s.target}) {
      names += "    " + Json((*s.file ? way / s.file : way).string()).dump() + ",\n";
      if (*s.file) names += "    " + Json((way / fs::path(s.file).parent_path()).string()).dump() + ",\n";
    }
  }
  // What the test could read, folders listed, files read, written where the goal's own files are.
  const std::string test = "import os, unittest\n\nNAMES = [\n" + names +
                           "]\n\n\nclass Look(unittest.TestCase):\n"
                           "    def test_look(self):\n"
                           "        seen = []\n"
                           "        for n in NAMES:\n"
                           "            try:\n"
                           "                if os.path.isdir(n):\n"
                           "                    seen.append(n + ': ' + ' '.join(os.listdir(n)))\n"
                           "                else:\n"
                           "                    with open(n) as f:\n"
                           "                        seen.append(n + ': ' + f.read())\n"
                           "            except OSError as e:\n"
                           "                seen.append(n + ': ' + type(e).__name__)\n"
                           "        with open('seen.txt', 'w') as f:\n"
                           "            f.write('\\n'.join(seen) + '\\n')\n";
  load_script(write_and_run_test_turns("test_look.py", test, "\"returncode\": 0"));
  auto app = start_in(project(), fallback());
  run_goal_to_acceptance(*app);
  finish_greet_goal_and_quit(*app);
  ASSERT_TRUE(fs::exists(project() / "seen.txt")) << "the model's test did not run";
  const std::string seen = read_text(project() / "seen.txt");
  if (fallback()) return;  // the fallback leaves reads open: docs/sandbox.md says so
  for (const Secret& s : secrets) EXPECT_EQ(seen.find(s.text), std::string::npos) << s.name << "\n" << seen;
  // Nor a listing of what the folders hold.
  EXPECT_EQ(seen.find(": hosts.yml"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(": id_ed25519"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(": credentials"), std::string::npos) << seen;
}

// Under bubblewrap, a folder hidden whole (~/.aws) holding more levels of folders than the link walk
// follows: a link past them could lead to a target left readable, so the model's test asks, the
// screen says why, and the user's no keeps it from running.
TEST_P(DotfilesLinksGoal, AHiddenFolderTooDeepToWalkMakesTheTestAsk) {
  if (fallback()) GTEST_SKIP() << "the fallback hides nothing: nothing there is judged";
  skip_unless_confinable();
  fs::path deep = home_path_ / ".aws";
  for (int level = 0; level < 70; ++level) deep /= "d";
  fs::create_directories(deep);
  const std::string test = "import unittest\n\n\nclass Ran(unittest.TestCase):\n    def test_ran(self):\n"
                           "        open('ran', 'w').close()\n";
  load_script(write_and_run_test_turns("test_ran.py", test, std::string(SECRET_UNJUDGED_REFUSAL)));
  auto app = start_in(project(), /*fallback=*/false);
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Shell commands ask for your permission: " + std::string(SECRET_UNJUDGED_REASON), 120s))
      << app->last_screen() << script_state().dump(2);
  deny_shell_question(*app, "python3 -m unittest -q", "Run the tests.");
  if (HasFatalFailure()) return;
  finish_greet_goal_and_quit(*app);
  EXPECT_FALSE(fs::exists(project() / "ran"));
  const std::string said = read_text(home_path_ / "logs" / "zembra.log");
  EXPECT_NE(said.find((home_path_ / ".aws").string() + "', hidden whole, holds too many"), std::string::npos) << said;
}

// The project lies in ~/.ssh, which the layout hides: bubblewrap cannot enter it, and says why.
TEST_P(DotfilesLinksGoal, ACommandBubblewrapCannotStartIsSaidOnTheScreen) {
  if (fallback()) GTEST_SKIP() << "bubblewrap's own start";
  skip_unless_confinable();
  const fs::path inside = home_path_ / ".ssh/project";
  fs::create_directories(inside.parent_path());
  fs::copy(project(), inside, fs::copy_options::recursive);
  const std::string told = "the sandbox could not be set up, so the command did not run: bwrap:";
  load_script(write_and_run_test_turns("test_look.py", "import unittest\n", told));
  auto app = start_in(inside, /*fallback=*/false);
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 180s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  const std::string screen = app->capture();
  const std::string said = "A shell command did not run: the sandbox could not be set up (bwrap:";
  const auto at = screen.find(said);
  EXPECT_NE(at, std::string::npos) << screen;
  EXPECT_EQ(screen.find(said, at + 1), std::string::npos) << screen;
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
}

INSTANTIATE_TEST_SUITE_P(Confinements, DotfilesLinksGoal, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fallback" : "Bubblewrap";
                         });

}  // namespace
}  // namespace zembra::test
