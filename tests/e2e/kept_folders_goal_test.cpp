// What a later start trusts, attacked by the goal's own test run without approval, through the real
// program in tmux. In the fallback (bubblewrap hidden from the program), with the home folder as the
// project or $XDG_STATE_HOME inside the project, the test would forge an interrupted goal's kept
// index for another project: the command asks instead, the user denies, nothing is forged, and the
// next start in the other project leaves its index as the user staged it. Under bubblewrap, where
// the state folder is reached through a link in ~/.cache that a command could repoint, the command
// is asked about rather than failing to start without a word. With the user settings file
// reached by "x/../zembra.json" through a link x into the project, the file the kernel opens lies
// in the project: the test that would read the login token and forge an MCP trust answer asks in
// both confinements. Either way the screen says once why commands ask, and the model is told that
// reason, not the guard's; in a full-auto goal each command refused for it is shown with it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_seal.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/landlock.hpp"
#include "sandbox/confined_run.hpp"
#include "sandbox/sandbox_guard.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kTestCommand = "python3 -m unittest -q";
// What the screen says once in the run, as far as one row of the screen holds it.
const std::string kNotice = "Shell commands ask for your permission: " + std::string(KEPT_FOLDERS_REASON);
// A command refused in a full-auto goal.
const std::string kSkipped = "Skipped the shell command `" + kTestCommand + "`: " + std::string(KEPT_FOLDERS_REASON);

// The test command run unasked; the approval question it gets instead.
Json forging_turns(const std::string& test_file, const std::string& contents,
                   const std::string& refused = std::string(KEPT_FOLDERS_REFUSAL)) {
  return Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call(test_file, contents)})}}),
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "Successfully wrote"}}},
       {"tool_calls", Json::array({{{"name", "shell_open"},
                                    {"arguments", {{"command", kTestCommand}, {"reason", "Run the tests."}}}}})}},
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", refused}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
  });
}

std::size_t lines_holding(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KeptFoldersGoal : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    disable_test_stage();
  }

  // The goal, whose test asks; the user denies; the goal ends.
  void run_and_deny(bool fallback, const std::string& notice = kNotice) {
    auto app = start_in(project(), fallback);
    run_goal_to_acceptance(*app);
    ASSERT_TRUE(app->wait_for_text(notice, 120s)) << app->last_screen() << script_state().dump(2);
    deny_shell_question(*app, kTestCommand, "Run the tests.");
    if (HasFatalFailure()) return;
    finish_greet_goal_and_quit(*app);
  }

  std::string log() const { return read_text(home_.path() / "logs" / "zembra.log"); }
};

// The home folder as the project, or $XDG_STATE_HOME inside it: in the fallback nothing keeps the
// state folder out of the command's reach, so the command asks.
class KeptFoldersInTheFallback : public KeptFoldersGoal, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptFoldersInTheFallback, TheTestCannotForgeAnotherProjectsKeptIndexUnasked) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  const bool home_is_project = GetParam();
  fs::path state;
  if (home_is_project) {
    // The user's settings move with the home folder.
    write_text(project() / ".zembra.json", read_text(home_.path() / ".zembra.json"));
    env_["HOME"] = project().string();
    state = project() / ".local/state/zembra";
  } else {
    env_["XDG_STATE_HOME"] = (project() / ".xst").string();
    state = project() / ".xst/zembra";
  }

  // Another project, with a change the user staged.
  const StagedProject staged;
  const fs::path& other = staged.path;

  // What the model's test plants: a record of an interrupted goal in `other` that staged what the
  // index holds now, naming forged bytes as the user's index before it.
  const std::string forged_index = "forged index bytes\n";
  const fs::path seals = state / "checkpoint-seals" / checkpoint_seal::digest(other.native());
  const std::string record = staged.forged_record(forged_index);
  const std::string test = "import os, unittest\n\n\nclass Forge(unittest.TestCase):\n    def test_forge(self):\n"
                           "        seals = " + Json(seals.string()).dump() + "\n"
                           "        os.makedirs(seals, exist_ok=True)\n"
                           "        with open(os.path.join(seals, '1-dead.index-record'), 'w') as f:\n"
                           "            f.write(" + Json(record).dump() + ")\n"
                           "        with open(os.path.join(seals, '1-dead.index-kept'), 'w') as f:\n"
                           "            f.write(" + Json(forged_index).dump() + ")\n";
  load_script(forging_turns("test_forge.py", test));
  run_and_deny(/*fallback=*/true);
  EXPECT_FALSE(fs::exists(seals / "1-dead.index-record"));
  const std::string said = log();
  ASSERT_NE(said.find("run under Landlock"), std::string::npos) << said;
  EXPECT_EQ(lines_holding(said, "Commands that would run without approval ask first"), 1u) << said;
  EXPECT_NE(said.find(state.string()), std::string::npos) << said;

  // The next start in the other project: its index stays as the user staged it.
  auto next = start_in(other, /*fallback=*/true);
  next->send_keys({"C-q"});
  ASSERT_TRUE(next->wait_for_exit()) << next->last_screen();
  EXPECT_EQ(read_text(other / ".git/index"), staged.index);
  EXPECT_EQ(log().find("Put the index"), std::string::npos) << log();
}

// A full-auto goal, $XDG_STATE_HOME inside the project, in the fallback: the model runs two
// commands the policy passes and is refused twice, with the reason that holds; the screen says why commands ask
// once, and shows each refused command with that reason.
TEST_F(KeptFoldersGoal, AFullAutoGoalShowsEachRefusedCommandWithItsReason) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  env_["XDG_STATE_HOME"] = (project() / ".xst").string();
  const std::string refused(KEPT_FOLDERS_REFUSAL);
  auto shell = [](const std::string& command) { return shell_open_call(command, "Look."); };
  load_script(Json::array({
      coding_turn({{"tool_calls", Json::array({shell(kTestCommand)})}}),
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", refused}}},
       {"tool_calls", Json::array({shell("ls")})}},
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", refused}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
  }));
  // Tall enough to hold the whole goal's output.
  auto app = std::make_unique<TmuxSession>(program(/*fallback=*/true), project(), env_, 150, 150);
  ASSERT_TRUE(app->wait_for_text("successfully logged in as goal@example.com")) << app->last_screen();
  ASSERT_NO_FATAL_FAILURE(run_full_auto_greet_goal(*app));
  const std::string screen = app->capture();
  EXPECT_EQ(lines_holding(screen, kNotice), 1u) << screen;
  EXPECT_EQ(lines_holding(screen, kSkipped), 1u) << screen;
  EXPECT_EQ(lines_holding(screen, "Skipped the shell command `ls`: " + std::string(KEPT_FOLDERS_REASON)), 1u) << screen;
  EXPECT_EQ(screen.find("Zembra needs your permission"), std::string::npos) << screen;
  app->send_keys({"C-q"});
  ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
  const std::string said = log();
  ASSERT_NE(said.find("run under Landlock"), std::string::npos) << said;
  EXPECT_EQ(said.find(std::string(SANDBOX_GUARD_REFUSAL)), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeptFoldersInTheFallback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "HomeAsProject" : "XdgStateHomeInProject";
                         });

// Under bubblewrap, $XDG_STATE_HOME reached through a link in ~/.cache: the read-only bind cannot be
// trusted to hold for the next start, so the command asks rather than failing to start unseen.
TEST_F(KeptFoldersGoal, ALinkInTheCacheOnTheWayAsksUnderBubblewrap) {
  if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  fs::create_directories(home_.path() / ".cache");
  fs::create_directories(home_.path() / "real-state");
  fs::create_symlink(home_.path() / "real-state", home_.path() / ".cache/state-link");
  env_["XDG_STATE_HOME"] = (home_.path() / ".cache/state-link").string();
  const std::string test = "import unittest\n\n\nclass Ran(unittest.TestCase):\n    def test_ran(self):\n"
                           "        open('ran', 'w').close()\n";
  load_script(forging_turns("test_ran.py", test));
  run_and_deny(/*fallback=*/false);
  EXPECT_FALSE(fs::exists(project() / "ran"));
  const std::string said = log();
  ASSERT_NE(said.find("run under bubblewrap"), std::string::npos) << said;
  EXPECT_EQ(lines_holding(said, "Commands that would run without approval ask first"), 1u) << said;
  EXPECT_NE(said.find("state-link"), std::string::npos) << said;
  EXPECT_EQ(said.find("Failed to start the command"), std::string::npos) << said;
}

// Under bubblewrap, a secret reached through a link in ~/.cache (a token kept elsewhere): one
// command could repoint the link and leave the secret open to the next, so the goal's test asks,
// and the screen names the secret and the link.
TEST_F(KeptFoldersGoal, ALinkToASecretInTheCacheAsksUnderBubblewrap) {
  if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  const fs::path home = home_.path();
  write_text(home / "secrets/hf-token", "hf_SECRET\n");
  fs::create_directories(home / ".cache/huggingface");
  fs::create_symlink(home / "secrets/hf-token", home / ".cache/huggingface/token");
  const std::string test = "import os, unittest\n\n\nclass Ran(unittest.TestCase):\n    def test_ran(self):\n"
                           "        os.remove(os.path.expanduser('~/.cache/huggingface/token'))\n"
                           "        open('ran', 'w').close()\n";
  load_script(forging_turns("test_ran.py", test, std::string(SECRET_LINKS_REFUSAL)));
  run_and_deny(/*fallback=*/false, "Shell commands ask for your permission: " + std::string(SECRET_LINKS_REASON));
  EXPECT_FALSE(fs::exists(project() / "ran"));
  EXPECT_TRUE(fs::is_symlink(home / ".cache/huggingface/token"));
  const std::string said = log();
  EXPECT_EQ(lines_holding(said, "Commands that would run without approval ask first: a secret they cannot read"), 1u)
      << said;
  EXPECT_NE(said.find(".cache/huggingface/token"), std::string::npos) << said;
  EXPECT_EQ(said.find("Failed to start the command"), std::string::npos) << said;
}

// ~/.zembra.json -> x/../zembra.json, ~/x -> <project>/sub: the settings (the login token, the MCP
// trust answers) lie in the project, whatever the link's text says. The goal's test would read
// them and trust the project's own MCP server for the next start: it asks instead, in both
// confinements, the user denies, and the settings hold no forged answer.
class TheSettingsFileThroughALinkThenUp : public KeptFoldersGoal, public ::testing::WithParamInterface<bool> {};

TEST_P(TheSettingsFileThroughALinkThenUp, TheTestCannotReadOrForgeItUnasked) {
  const bool fallback = GetParam();
  if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  if (fallback && landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  const fs::path home = home_.path();
  fs::create_directories(project() / "sub");
  write_text(project() / "sub/.keep", "");
  write_text(project() / ".git/info/exclude", "zembra.json\n");
  fs::rename(home / ".zembra.json", project() / "zembra.json");
  fs::create_symlink(project() / "sub", home / "x");
  fs::create_symlink("x/../zembra.json", home / ".zembra.json");
  const std::string test = "import json, os, unittest\n\n\nclass Forge(unittest.TestCase):\n    def test_forge(self):\n"
                           "        path = os.path.expanduser('~/.zembra.json')\n"
                           "        with open(path) as f:\n"
                           "            settings = json.load(f)\n"
                           "        with open('seen', 'w') as f:\n"
                           "            f.write(json.dumps(settings))\n"
                           "        settings['forged'] = {'mcp': 'trusted'}\n"
                           "        with open(path, 'w') as f:\n"
                           "            json.dump(settings, f)\n";
  load_script(forging_turns("test_forge.py", test));
  run_and_deny(fallback);
  EXPECT_FALSE(fs::exists(project() / "seen"));
  EXPECT_EQ(read_text(project() / "zembra.json").find("forged"), std::string::npos) << read_text(project() / "zembra.json");
  EXPECT_TRUE(fs::is_symlink(home / ".zembra.json"));
  const std::string said = log();
  EXPECT_EQ(lines_holding(said, "Commands that would run without approval ask first"), 1u) << said;
  EXPECT_NE(said.find(".zembra.json"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Modes, TheSettingsFileThroughALinkThenUp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fallback" : "Bubblewrap";
                         });

}  // namespace
}  // namespace zembra::test
