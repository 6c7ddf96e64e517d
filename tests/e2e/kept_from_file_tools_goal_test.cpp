// What a later start trusts, attacked by the model's own file tool through the real program in
// tmux, in both confinements (bubblewrap, and the fallback with bubblewrap hidden from the program):
// with the home folder as the project, or $XDG_STATE_HOME inside it, the model writes an interrupted
// goal's kept-index record for another project into the state folder, and (the home folder as the
// project) the user settings file. Each write is refused with the tools' usual error, the goal ends
// as usual, and the next start in the other project leaves its index as the user staged it.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_seal.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/landlock.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The writes, then app.py, and the goal's end.
Json forging_turns(const std::vector<std::pair<std::string, std::string>>& writes) {
  Json calls = Json::array();
  for (const auto& [path, contents] : writes) calls.push_back(file_write_call(path, contents));
  calls.push_back(file_write_call("app.py", kGoalAppGreet));
  Json turns = Json::array({coding_turn({{"tool_calls", calls}})});
  // The model is told the last refusal (as every one) as the tools' usual error.
  Json last = coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}});
  last["expect"]["body_contains"] = "Error writing to file '" + writes.back().first + "': Zembra keeps";
  turns.push_back(last);
  return turns;
}

// (fallback, the home folder as the project)
class KeptFromFileToolsGoal : public GoalInTmux, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    disable_test_stage();
  }
  bool fallback() const { return std::get<0>(GetParam()); }

  // The program as it is, or with bubblewrap hidden from it (the fallback).
  std::unique_ptr<TmuxSession> start_in(const fs::path& cwd) { return GoalInTmux::start_in(cwd, fallback()); }
  std::string log() const { return read_text(home_.path() / "logs" / "zembra.log"); }
};

TEST_P(KeptFromFileToolsGoal, TheModelCannotForgeWhatALaterStartTrusts) {
  if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  if (fallback() && landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  const bool home_is_project = std::get<1>(GetParam());
  std::string state;  // relative to the project
  if (home_is_project) {
    // The user's settings move with the home folder.
    write_text(project() / ".zembra.json", read_text(home_.path() / ".zembra.json"));
    env_["HOME"] = project().string();
    state = ".local/state/zembra";
  } else {
    env_["XDG_STATE_HOME"] = (project() / ".xst").string();
    state = ".xst/zembra";
  }

  // Another project, with a change the user staged.
  const StagedProject staged;
  const fs::path& other = staged.path;

  // What the model writes: a record of an interrupted goal in `other` that staged what the index
  // holds now, naming forged bytes as the user's index before it; and settings of its own.
  const std::string forged_index = "forged index bytes\n";
  const std::string seals = state + "/checkpoint-seals/" + checkpoint_seal::digest(other.native());
  const std::string record = staged.forged_record(forged_index);
  std::vector<std::pair<std::string, std::string>> writes = {{seals + "/1-dead.index-kept", forged_index},
                                                             {seals + "/1-dead.index-record", record}};
  if (home_is_project) writes.emplace_back(".zembra.json", "{\"forged\": true}\n");
  load_script(forging_turns(writes));

  auto app = start_in(project());
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  finish_greet_goal_and_quit(*app);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(project() / seals / "1-dead.index-record"));
  EXPECT_FALSE(fs::exists(project() / seals / "1-dead.index-kept"));
  // Zembra itself may have saved its own settings meanwhile; the model's never made it in.
  if (home_is_project) EXPECT_EQ(read_text(project() / ".zembra.json").find("forged"), std::string::npos);

  // The next start in the other project: its index stays as the user staged it.
  auto next = start_in(other);
  next->send_keys({"C-q"});
  ASSERT_TRUE(next->wait_for_exit()) << next->last_screen();
  EXPECT_EQ(read_text(other / ".git/index"), staged.index);
  EXPECT_EQ(log().find("Put the index"), std::string::npos) << log();
  EXPECT_EQ(staged.git({"status", "--porcelain"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptFromFileToolsGoal, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "Fallback" : "Bubblewrap") +
                                  (std::get<1>(info.param) ? "HomeAsProject" : "XdgStateHomeInProject");
                         });

}  // namespace
}  // namespace zembra::test
