// Which reason a command that would run without approval is refused with, told to the model and
// to the log: where what a later start trusts lies in the command's reach (a link in the project on
// the way to the state folder, which a command could repoint: asked about in either confinement),
// the sentence that says so; where a secret bubblewrap hides is reached through a link in ~/.cache
// (a command could repoint it and leave the secret readable to the next), the sentence of that;
// where the guard cannot vouch for every repository (the project past the walk's bound), the
// guard's own. Each command is a real one the policy passes, run through
// the tools and the stage commands as a goal runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/shell_guarded.hpp"
#include "ai/tools/shell_open.hpp"
#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/confined_run.hpp"
#include "sandbox/nested_repos.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/sandbox_guard.hpp"
#include "sandbox/state_folder.hpp"
#include "stages/stage_commands.hpp"
#include "support/confined_home.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class KeptRefusal : public testkit::ConfinedHomeFixture {
 protected:
  void SetUp() override {
    testkit::ConfinedHomeFixture::SetUp();
    if (IsSkipped()) return;
    env_.push_back(std::make_unique<testkit::ScopedEnv>("ZEMBRA_LOG_DIR", (home_ / "logs").string()));
    fs::create_directories(home_ / "real-state");
    fs::create_symlink(home_ / "real-state", home_ / "linked-state");
    env_.push_back(std::make_unique<testkit::ScopedEnv>("XDG_STATE_HOME", (home_ / "linked-state").string()));
    sandbox_guard_user_approved();
  }
  void TearDown() override {
    set_nested_repo_walk_entries_for_tests(std::nullopt);
    testkit::ConfinedHomeFixture::TearDown();
  }

  // The home folder as the project, the state folder reached through a link in it.
  void kept_in_reach() {
    session().project.project_root = home_;
    state_folder::forget_for_tests();
  }
  // A project beside the state folder, and a token kept as a link in ~/.cache.
  void secret_through_a_link() {
    const fs::path project = home_ / "project";
    fs::create_directories(project);
    fs::create_directories(home_ / ".cache/huggingface");
    fs::create_directories(home_ / "secrets");
    std::ofstream(home_ / "secrets/hf") << "token\n";
    fs::remove_all(home_ / ".cache/huggingface/token");
    fs::create_symlink(home_ / "secrets/hf", home_ / ".cache/huggingface/token");
    session().project.project_root = project;
    state_folder::forget_for_tests();
  }
  // A token in ~/.cache, where commands may write: the layout could only cover it.
  void secret_only_covered() {
    const fs::path project = home_ / "project";
    fs::create_directories(project);
    fs::create_directories(home_ / ".cache/huggingface");
    std::ofstream(home_ / ".cache/huggingface/token") << "token\n";
    session().project.project_root = project;
    state_folder::forget_for_tests();
  }
  // A project beside the state folder, holding more than the guard's walk looks at.
  void guard_cannot_vouch() {
    const fs::path project = home_ / "project";
    fs::create_directories(project / "gen");
    for (int i = 0; i < 40; ++i) std::ofstream(project / "gen" / std::to_string(i)) << "";
    set_nested_repo_walk_entries_for_tests(20);
    session().project.project_root = project;
    state_folder::forget_for_tests();
  }
};

enum class Way { Denied, FullAuto, Guarded, StageDenied, StageFullAuto, CommandLineGoal };
enum class Why { Kept, Secret, Cover, Guard };

TEST_P(KeptRefusal, TheModelAndTheLogAreToldTheReasonThatHolds) {
  const std::string kept(KEPT_FOLDERS_REFUSAL), guard(SANDBOX_GUARD_REFUSAL), secret(SECRET_LINKS_REFUSAL),
      cover(SECRET_COVER_REFUSAL);
  const std::string skipped_kept = "\nSkipped the shell command `ls`: " + std::string(KEPT_FOLDERS_REASON) +
                                   ", so it needs your permission, which a full-auto goal does not ask for.";
  const std::string skipped_secret = "\nSkipped the shell command `ls`: " + std::string(SECRET_LINKS_REASON) +
                                     ", so it needs your permission, which a full-auto goal does not ask for.";
  const std::string skipped_plain =
      "\nSkipped the shell command `ls`: it needs your permission, which a full-auto goal does not ask for.";
  struct Case {
    const char* name;
    Why why;
    Way way;
    std::string told;     // what the model gets; empty: the command runs
    std::string printed;  // in yellow; empty: no skip line
  };
  const Case cases[] = {
      {"kept: denied", Why::Kept, Way::Denied, kept, ""},
      {"kept: full-auto", Why::Kept, Way::FullAuto, kept, skipped_kept},
      {"kept: the allow-listed tool", Why::Kept, Way::Guarded, kept, ""},
      {"kept: a stage command denied", Why::Kept, Way::StageDenied, kept, ""},
      {"kept: a stage command in full-auto", Why::Kept, Way::StageFullAuto, kept, skipped_kept},
      {"kept: a goal from the command line", Why::Kept, Way::CommandLineGoal, kept, ""},
      {"secret: denied", Why::Secret, Way::Denied, secret, ""},
      {"secret: full-auto", Why::Secret, Way::FullAuto, secret, skipped_secret},
      {"secret: the allow-listed tool", Why::Secret, Way::Guarded, secret, ""},
      {"secret: a stage command denied", Why::Secret, Way::StageDenied, secret, ""},
      {"secret: a stage command in full-auto", Why::Secret, Way::StageFullAuto, secret, skipped_secret},
      {"secret: a goal from the command line", Why::Secret, Way::CommandLineGoal, secret, ""},
      // A secret that can only be covered is covered, the command watched while it runs: no question.
      {"cover: interactive", Why::Cover, Way::Denied, "", ""},
      {"cover: full-auto", Why::Cover, Way::FullAuto, "", ""},
      {"cover: the allow-listed tool", Why::Cover, Way::Guarded, "", ""},
      {"cover: a stage command", Why::Cover, Way::StageDenied, "", ""},
      {"cover: a stage command in full-auto", Why::Cover, Way::StageFullAuto, "", ""},
      {"cover: a goal from the command line", Why::Cover, Way::CommandLineGoal, "", ""},
      {"guard: denied", Why::Guard, Way::Denied, guard, ""},
      {"guard: full-auto", Why::Guard, Way::FullAuto, guard, ""},
      {"guard: the allow-listed tool", Why::Guard, Way::Guarded, guard, ""},
      {"guard: a stage command denied", Why::Guard, Way::StageDenied, guard, ""},
      {"guard: a stage command in full-auto", Why::Guard, Way::StageFullAuto, guard, skipped_plain},
      {"guard: a goal from the command line", Why::Guard, Way::CommandLineGoal, std::string(ai::tools::UNATTENDED_CLI_REFUSAL), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback hides no secret, so has none reached through a link: the command runs there.
    if (c.why == Why::Secret && !bubblewrap()) continue;
    if (c.why == Why::Kept)
      kept_in_reach();
    else if (c.why == Why::Secret)
      secret_through_a_link();
    else if (c.why == Why::Cover)
      secret_only_covered();
    else
      guard_cannot_vouch();
    const bool full_auto = c.way == Way::FullAuto || c.way == Way::StageFullAuto;
    get_workflow_state().issue = Json{{"full_auto", full_auto}};
    get_state().cli_options = c.way == Way::CommandLineGoal ? Json{{"goal", "Fix it."}} : Json::object();
    ui.clear();
    ui.choice_requests.clear();
    ui.choice_script = {"d"};
    const std::size_t logged = log_text().size();
    if (c.told.empty()) {
      const Json r = c.way == Way::StageDenied || c.way == Way::StageFullAuto
                         ? rt::run_until_complete(stage_commands::run_stage_command("ls", "Run the tests."))
                         : Json::parse(c.way == Way::Guarded
                                           ? rt::run_until_complete(ai::tools::shell_guarded("ls"))
                                           : rt::run_until_complete(ai::tools::shell_open("ls", "List.")));
      EXPECT_EQ(r["returncode"], 0) << r.dump();
      EXPECT_EQ(r.value("declined", false), false) << r.dump();
    } else if (c.way == Way::StageDenied || c.way == Way::StageFullAuto) {
      const Json r = rt::run_until_complete(stage_commands::run_stage_command("ls", "Run the tests."));
      EXPECT_EQ(r["error"], c.told) << r.dump();
      EXPECT_EQ(r["declined"], true) << r.dump();
      EXPECT_NE(log_text().find("Model-written command needs permission: ls (" + c.told + ")", logged),
                std::string::npos)
          << log_text();
    } else {
      const std::string answer = c.way == Way::Guarded ? rt::run_until_complete(ai::tools::shell_guarded("ls"))
                                                       : rt::run_until_complete(ai::tools::shell_open("ls", "List."));
      const Json r = Json::parse(answer);
      EXPECT_EQ(r["stderr"], c.told) << answer;
      EXPECT_EQ(r["error"], true) << answer;
    }
    EXPECT_EQ(ui.choice_requests.size(), !c.told.empty() && (c.way == Way::Denied || c.way == Way::StageDenied) ? 1u : 0u);
    if (c.printed.empty())
      EXPECT_EQ(ui.all_text().find("Skipped the shell command"), std::string::npos) << ui.all_text();
    else
      EXPECT_TRUE(ui.was_printed(c.printed, "yellow")) << ui.all_text();
    // The other sentences are never the one told.
    for (const auto& [why, other] : {std::pair{Why::Kept, kept}, {Why::Secret, secret}, {Why::Cover, cover}, {Why::Guard, guard}})
      if (why != c.why) EXPECT_EQ(log_text().find(other, logged), std::string::npos) << log_text();
    set_nested_repo_walk_entries_for_tests(std::nullopt);
    fs::remove_all(home_ / "project");
    fs::remove_all(home_ / ".cache/huggingface");
  }
  get_workflow_state().issue = Json::object();
  get_state().cli_options = Json::object();
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptRefusal,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
