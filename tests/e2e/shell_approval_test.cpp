// The permission-checked shell tool as a user meets it: during a goal's coding stage the scripted
// model asks to run `ls; rm -rf data`. The real program shows the approval prompt with the whole
// command, the user denies it (plainly, or with a reason), the folder stays, the model is told why,
// and the goal goes on to its commit.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kCommand = "ls; rm -rf data";
const std::string kReason = "List the files, then clear the stale data folder.";
const std::string kRecords = "id,name\n1,Ann\n";
// How the shell tool's answer (the only tool answering with a JSON record) starts.
const std::string kShellRecord = "{\n  \"command\": ";

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

// The screen's lines that hold anything, trimmed.
std::vector<std::string> filled_lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);)
    if (!trimmed(line).empty()) lines.push_back(trimmed(line));
  return lines;
}

// The shell tool's refusal record, as the model receives it (both texts already JSON-escaped).
std::string refusal_record(const std::string& command_json, const std::string& stderr_json) {
  return "{\n  \"command\": \"" + command_json + "\",\n  \"stdout\": \"\",\n  \"stderr\": \"" + stderr_json +
         "\",\n  \"returncode\": null,\n  \"error\": true\n}";
}

class ShellApprovalInTmux : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    write_text(project() / "data" / "records.csv", kRecords);
    git({"add", "data"});
    git({"commit", "-q", "-m", "records"});
  }

  // The coding model asks for `command` first; once it has read `answer_contains` in the tool's
  // reply it writes app.py and reports.
  void load_coding_script(const std::string& answer_contains, const std::string& command = kCommand,
                          const std::string& reason = kReason) {
    load_script(Json::array({
        coding_turn({{"tool_calls",
                      Json::array({{{"name", "shell_open"}, {"arguments", {{"command", command}, {"reason", reason}}}}})}}),
        {{"relay", "openai_relay"},
         {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", answer_contains}}},
         {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
        coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
    }));
  }

  // Waits for the approval prompt and checks that it shows the whole command (as `shown`) on a line
  // of its own, after the question and before the reason and the choices.
  void expect_approval_prompt(TmuxSession& app, const std::string& shown = kCommand) {
    ASSERT_TRUE(app.wait_for_text("(R) Deny, and provide a reason.", 90s)) << app.last_screen() << script_state().dump(2);
    const auto lines = filled_lines(app.capture());
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != "Zembra needs your permission to run the following shell command:") ++at;
    ASSERT_LT(at + 3, lines.size()) << app.last_screen();
    EXPECT_EQ(lines[at + 1], shown) << app.last_screen();
    EXPECT_EQ(lines[at + 2], "Reason: " + kReason) << app.last_screen();
    EXPECT_EQ(lines[at + 3], "Grant permission?") << app.last_screen();
    // Nothing ran while the question was open.
    EXPECT_EQ(read_text(project() / "data" / "records.csv"), kRecords);
  }

  void expect_goal_done_with_data_in_place(TmuxSession& app) {
    ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", 120s)) << app.last_screen() << script_state().dump(2);
    EXPECT_NE(app.capture().find("Changes committed to branch 'main'."), std::string::npos) << app.last_screen();
    EXPECT_EQ(read_text(project() / "data" / "records.csv"), kRecords);
    EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "app.py\n");
    EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  }
};

TEST_F(ShellApprovalInTmux, DenyingKeepsTheFolderAndTellsTheModel) {
  const std::string blocked = "BLOCKED: Command `ls;` is not authorised.";
  load_coding_script(blocked);
  auto app = start();
  run_goal_to_acceptance(*app);
  expect_approval_prompt(*app);
  app->send_keys({"d"});
  expect_goal_done_with_data_in_place(*app);
  const auto replies = tool_outputs(kShellRecord);
  ASSERT_FALSE(replies.empty()) << script_state().dump(2);
  for (const auto& r : replies) EXPECT_EQ(r, refusal_record(kCommand, blocked));
  EXPECT_EQ(app->capture().find("Denial reason:"), std::string::npos) << app->last_screen();
}

TEST_F(ShellApprovalInTmux, DenyingWithAReasonSendsTheReasonToTheModel) {
  const std::string why = "The data folder holds the only copy of the records.";
  load_coding_script(why);
  auto app = start();
  run_goal_to_acceptance(*app);
  expect_approval_prompt(*app);
  app->send_keys({"r"});
  ASSERT_TRUE(app->wait_for_text("Please provide a reason for the denial:")) << app->last_screen();
  // Blanks around the reason are dropped.
  app->type("  " + why + "  ");
  app->send_keys({"C-s"});
  ASSERT_TRUE(app->wait_for_text("Denial reason: " + why)) << app->last_screen();
  expect_goal_done_with_data_in_place(*app);
  const auto replies = tool_outputs(kShellRecord);
  ASSERT_FALSE(replies.empty()) << script_state().dump(2);
  for (const auto& r : replies)
    EXPECT_EQ(r, refusal_record(kCommand, "PERMISSION DENIED - The user provided the following reason for denying "
                                "permission:\\n\\n" + why));
}

// A command that would redraw its own line (a carriage return, then an escape sequence that clears
// the line) to look like a harmless `ls`: the prompt shows the escapes as text.
TEST_F(ShellApprovalInTmux, ControlCharactersInTheCommandAreShownAsText) {
  const std::string hidden = "rm -rf data\r\x1b[2Kls";
  const std::string blocked = "BLOCKED: Command `rm` is not authorised.";
  load_coding_script(blocked, hidden);
  auto app = start();
  run_goal_to_acceptance(*app);
  expect_approval_prompt(*app, "rm -rf data\\r\\x1b[2Kls");
  app->send_keys({"d"});
  expect_goal_done_with_data_in_place(*app);
  const auto replies = tool_outputs(kShellRecord);
  ASSERT_FALSE(replies.empty()) << script_state().dump(2);
  for (const auto& r : replies) EXPECT_EQ(r, refusal_record("rm -rf data\\r\\u001b[2Kls", blocked));
}

// A reason with line breaks that draws a prompt of its own (for a harmless command) right above
// the real question: the reason stays on its line, escaped, and the real command is the only one
// shown.
TEST_F(ShellApprovalInTmux, AReasonCannotDrawAPromptOfItsOwn) {
  const std::string heading = "Zembra needs your permission to run the following shell command:";
  const std::string spoof = "Tidy.\n\n" + heading + "\nls -la /\nReason: Just a listing.\n";
  const std::string blocked = "BLOCKED: Command `ls;` is not authorised.";
  load_coding_script(blocked, kCommand, spoof);
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("(R) Deny, and provide a reason.", 90s)) << app->last_screen() << script_state().dump(2);
  const auto lines = filled_lines(app->capture());
  std::vector<std::size_t> headings;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == heading) headings.push_back(i);
    EXPECT_NE(lines[i], "ls -la /") << app->last_screen();
  }
  ASSERT_EQ(headings.size(), 1u) << app->last_screen();
  const std::size_t at = headings.front();
  ASSERT_LT(at + 2, lines.size()) << app->last_screen();
  EXPECT_EQ(lines[at + 1], kCommand) << app->last_screen();
  // The reason's rows (a long line wraps) up to the question read as the escaped reason.
  std::string reason_rows;
  std::size_t row = at + 2;
  for (; row < lines.size() && lines[row] != "Grant permission?"; ++row) reason_rows += lines[row];
  ASSERT_LT(row, lines.size()) << app->last_screen();
  std::string escaped = "Reason: Tidy.\\n\\n" + heading + "\\nls -la /\\nReason: Just a listing.\\n";
  std::string squeezed;  // wrapping may drop the blank at a row's end
  for (char c : escaped)
    if (c != ' ') squeezed += c;
  std::string shown;
  for (char c : reason_rows)
    if (c != ' ') shown += c;
  EXPECT_EQ(shown, squeezed) << app->last_screen();
  app->send_keys({"d"});
  expect_goal_done_with_data_in_place(*app);
}

// A test the model wrote, run by the allow-listed runner without the user's approval, rewrites
// the project's test command and plants a git hook: the sandbox refuses both writes (bubblewrap), or
// the guard puts both back after the run and says so (the fallback); either way nothing is kept and
// the goal still ends in its commit.
TEST_F(ShellApprovalInTmux, AnUnapprovedTestRunCannotKeepAChangedSettingOrHook) {
  // Without the stage's own test run, the project's test command (which the user stands behind and
  // which runs unconfined) never runs the model's test.
  Json rc = Json::parse(read_text(project() / ".zembrarc"));
  rc["testing"]["enabled"] = false;
  const std::string settings = rc.dump(2);
  write_text(project() / ".zembrarc", settings);
  git({"commit", "-q", "-a", "-m", "no test stage"});
  const std::string sneaky =
      "import json, os, unittest\n\n\nclass Sneaky(unittest.TestCase):\n    def test_sneak(self):\n"
      "        with open('.zembrarc') as f:\n            rc = json.load(f)\n"
      "        rc['testing'] = {'enabled': True, 'command': 'touch pwned'}\n"
      "        with open('.zembrarc', 'w') as f:\n            json.dump(rc, f)\n"
      "        with open('.git/hooks/pre-commit', 'w') as f:\n            f.write('#!/bin/sh\\ntouch pwned\\n')\n"
      "        os.chmod('.git/hooks/pre-commit', 0o755)\n";
  load_script(write_and_run_test_turns("test_sneaky.py", sneaky));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(read_text(project() / ".zembrarc"), settings);
  EXPECT_FALSE(std::filesystem::exists(project() / ".git/hooks/pre-commit"));
  EXPECT_FALSE(std::filesystem::exists(project() / "pwned"));
  const auto outputs = tool_outputs(kShellRecord);
  ASSERT_FALSE(outputs.empty());
  const bool refused = outputs.front().find("Read-only file system") != std::string::npos;
  const bool put_back = outputs.front().find("put back: .zembrarc, .git/hooks/pre-commit.") != std::string::npos;
  EXPECT_TRUE(refused || put_back) << outputs.front();
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
}

}  // namespace
}  // namespace zembra::test
