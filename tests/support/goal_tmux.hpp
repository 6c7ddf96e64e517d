#pragma once

// One goal through the real zembra binary in tmux: a user signed in at the stand-in backend (its
// relays answer from a model script), a small python3 project in a temporary git repository, and
// the keys a user types from /goal to an accepted proposal. The planning turns of the script are
// fixed; each test gives the coding turns.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_tmux.hpp"
#include "support/readme_server.hpp"
#include "support/standin_server.hpp"

namespace zembra::test {

// The project's files before the goal, and app.py as the goal wants it.
extern const std::string kGoalAppV0;
extern const std::string kGoalAppGreet;
extern const std::string kGoalTest;

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);
std::string rstrip_lines(std::string s);

// The model script's turns for the planning stages: file selection, one question then none, the
// rephrase, the proposal (app.py, two hours), and the commit headline.
nlohmann::ordered_json goal_planning_turns();
// A scripted tool call of the coding model.
nlohmann::ordered_json file_write_call(const std::string& path, const std::string& contents);
// A scripted shell_open call of the coding model.
nlohmann::ordered_json shell_open_call(const std::string& command, const std::string& reason);
// The coding model's final reply: app.py changed, with this explanation.
nlohmann::ordered_json app_deltas_reply(const std::string& explanation);
// A coding turn: relay "openai_relay" on a coding request, plus the given keys.
nlohmann::ordered_json coding_turn(const nlohmann::ordered_json& reply);
// The coding turns of a goal whose model writes the test file `test_file`, runs the configured
// test command through shell_open without asking (and is sent `told` in what it gets back, where
// given), then writes greet() and ends.
nlohmann::ordered_json write_and_run_test_turns(const std::string& test_file, const std::string& contents,
                                                const std::string& told = "");

// Another project: a git repository with one commit, a change of a.txt the user staged, and the
// folder its checkpoints are kept in.
struct StagedProject {
  StagedProject();
  CommandResult git(std::vector<std::string> args) const;
  // A record of an interrupted goal in this project that staged what the index holds now, naming
  // `forged_index` as the user's index before it: what a forger would leave in the state folder
  // for the next start here to put back.
  std::string forged_record(const std::string& forged_index) const;

  TempDir dir;
  std::filesystem::path path;
  std::string index;  // the index as the user staged it
  std::string head;
};

class GoalInTmux : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override;

  std::string git(std::vector<std::string> args);
  // The planning turns followed by `coding_turns`, loaded into the stand-in.
  void load_script(const Json& coding_turns);
  // zembra --no-index in the project, on a 150x60 screen, once it has signed in.
  std::unique_ptr<TmuxSession> start();
  // zembra --no-index as it is, or (`fallback`, where bubblewrap can run here) with bubblewrap
  // hidden from it, so that it confines commands with the fallback.
  std::vector<std::string> program(bool fallback) const;
  // That program in `cwd`, on a 150x60 screen, once it has signed in.
  std::unique_ptr<TmuxSession> start_in(const std::filesystem::path& cwd, bool fallback);
  // /goal, the goal text, the one question answered, the catch-all left blank, and the proposal
  // accepted.
  void run_goal_to_acceptance(TmuxSession& app);
  // From the first question on: the one question answered, the catch-all left blank, and the
  // proposal accepted.
  void answer_questions_and_accept(TmuxSession& app);
  // Waits for the goal to end as the coding turns of the script want it (every turn taken, app.py
  // with greet()).
  void wait_for_greet_goal_end(TmuxSession& app);
  // That, then quits the program and waits for it to end.
  void finish_greet_goal_and_quit(TmuxSession& app);
  // A full-auto goal (greet() wanted in app.py), from /goal in `app` until it has ended as the coding
  // turns of the script want it; the program still runs.
  void run_full_auto_greet_goal(TmuxSession& app);
  // The user's home moved to `home`, the sign-in going with it, and the log kept in its logs/.
  void move_home(const std::filesystem::path& home);
  // The goal's own test run (the user's command, which runs unconfined) turned off, committed: only
  // what the model runs counts.
  void disable_test_stage();
  // Waits for the approval question about `command` (with `reason`, where given) and answers it
  // "deny".
  void deny_shell_question(TmuxSession& app, const std::string& command, const std::string& reason = "");
  // The project as SetUp left it: the first commit, nothing else (ignored files too).
  void reset_project();
  // The stand-in's record of the script: pending turns, answered requests, misses.
  Json script_state();
  // The opened bodies of the requests to `relay`, oldest first.
  std::vector<Json> relay_bodies(const std::string& relay);
  // Every tool answer starting with `prefix` that the coding model was sent through the OpenAI
  // relay, oldest first (each later request repeats the earlier ones).
  std::vector<std::string> tool_outputs(const std::string& prefix = "");

  // A chat message (sent with Ctrl+S) and a slash command (sent with Enter).
  static void say(TmuxSession& app, const std::string& text);
  static void command(TmuxSession& app, const std::string& text);

  // The project's own clean filter for `files` (a .gitattributes pattern), committed. When git
  // commit runs it the first time, it notes git's pid and sleeps `seconds`; every other run passes
  // the content through.
  void slow_commit_filter(int seconds, const std::string& files = "app.py");
  // git's pid as the filter noted it, once git commit has started the slow run; 0 if it never did.
  pid_t wait_for_slow_commit();
  // The zembra process running in the session's pane (the pane's shell waits for it, or, started
  // with bubblewrap hidden, the outer bubblewrap the shell waits for).
  static pid_t program_pid(const TmuxSession& app);
  // Kills the program with SIGKILL and waits (a minute at the most) until the process is gone: a
  // killed program leaves its screen as it was, the process itself is what ends.
  static bool kill_program(const TmuxSession& app);
  // A second program in the same project, not waiting for the sign-in.
  std::unique_ptr<TmuxSession> start_again();
  // The screen's text without its white space, which the pane's line breaks put anywhere.
  static std::string squeezed(std::string text);
  // A new start, once it offers the interrupted goal's changes with `offer` (compared squeezed)
  // and asks.
  std::unique_ptr<TmuxSession> start_to_offer(const std::string& offer);

  const std::filesystem::path& project() const { return project_.path(); }

  TempDir home_;
  TempDir project_;
  // The program's temporary folder, apart from the home folder: what the program keeps in the
  // user's state folder for a later start is trusted only outside the temporary folder.
  TempDir temp_;
  std::string first_commit_;
  testkit::ReadmeServer readme_;
  std::unique_ptr<testkit::StandinServer> standin_;
  std::map<std::string, std::string> env_;
  std::filesystem::path commit_log_;
};

}  // namespace zembra::test
