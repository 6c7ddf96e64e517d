// Killed (SIGKILL) after the auto-commit began to stage, through the real program in tmux: while the
// commit's headline is asked of the model, while a `git add` of the goal's runs, and the moment
// one has ended (before the program hears of it). The user had
// staged work of their own: a changed file the goal changes too, a new file, and a file added with
// intent to add. After the restart the index holds exactly that again and none of the goal's
// changes, whether the user then reverts the goal's changes or keeps them. And a stale index lock
// is named as what it is, never taken for an index that could not be put back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Functions, not constants: the texts they build on are another file's constants.
std::string users_app() { return kGoalAppV0 + "# staged by the user\n"; }
std::string goal_test_file() {
  return kGoalTest + "\n    def test_greet(self):\n        self.assertEqual(app.greet(\"Ann\"), \"Hello, Ann!\")\n";
}

// Where the auto-commit is when the program is killed: while the headline is asked for, while a
// `git add` runs, or just after the first `git add` has written the index and ended.
enum class Step { Headline, Add, AfterAdd };

struct Case {
  const char* name;
  Step step;
  const char* answer;  // "r" or "k"
  // HOME inside the program's temporary folder, as in the README's walkthrough (HOME=/tmp/zhome):
  // commands write only their own folders there, so what Zembra keeps stays in ~/.local/state.
  bool home_in_temp = false;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StagingGoalInTmux : public GoalInTmux {
 protected:
  // The program's home becomes `home`, with the sign-in SetUp left in the first one.
  // Whether the stand-in's scripted model has been asked its turn `turn` (1-based).
  bool turn_answered(std::size_t turn) {
    const Json state = script_state();
    for (const auto& answered : state["answered"])
      if (answered.value("turn", 0) == static_cast<int>(turn)) return true;
    return false;
  }

  // The user's own staged work: app.py changed, user.txt new, ita.txt added with intent to add.
  void stage_users_work() {
    // The goal's own test run stays out: it has nothing to do with the commit.
    Json rc = Json::parse(read_text(project() / ".zembrarc"));
    rc["testing"]["enabled"] = false;
    write_text(project() / ".zembrarc", rc.dump(2));
    git({"commit", "-q", "-a", "-m", "no test stage"});
    write_text(project() / "app.py", users_app());
    write_text(project() / "user.txt", "mine\n");
    write_text(project() / "ita.txt", "later\n");
    git({"add", "app.py", "user.txt"});
    git({"add", "-N", "ita.txt"});
  }

  // What the index holds, as read without writing it.
  std::string index_listing() {
    return git({"ls-files", "--stage"}) + "--\n" + git({"diff", "--cached", "--name-status"});
  }

  // The goal writes test_app.py and app.py and names them in that order: test_app.py is staged
  // first.
  Json coding_turns() {
    const Json deltas = {{"deltas", Json::array({{{"filepath", "test_app.py"}, {"deleted", false}, {"explanation", "Tested it."}},
                                                 {{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Added greet."}}})}};
    return Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet),
                                                                   file_write_call("test_app.py", goal_test_file())})}}),
                        coding_turn({{"final_reply", deltas}})});
  }

  // The planning and coding turns, with the commit's headline held back for two minutes when
  // `hold_headline`; the headline turn's number (1-based) comes back.
  std::size_t load(bool hold_headline) {
    Json turns = goal_planning_turns();
    std::size_t headline = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (turns[i]["expect"].value("body_contains", "") != "single-line summaries") continue;
      headline = i + 1;
      if (hold_headline) turns[i]["fault"] = {{"delay_ms", 120000}};
    }
    for (const auto& t : coding_turns()) turns.push_back(t);
    standin_->control("POST", "/_standin/model-script", turns);
    return headline;
  }

  // A clean filter for app.py that holds a `git add` of it until the test lets go, and then fails
  // (the filter is required): the add ends without writing the index, as a git ended with the
  // program would.
  void hold_add_of_app() {
    hold_ = home_.path() / "hold-add";
    add_log_ = home_.path() / "add-filter.log";
    write_text(hold_, "");
    const fs::path script = home_.path() / "hold-filter.sh";
    write_text(script, "#!/bin/sh\n"
                       "if tr '\\0' ' ' < /proc/$PPID/cmdline | grep -q ' add ' && [ ! -e '" + add_log_.string() +
                           "' ]; then\n"
                           "  echo $PPID > '" + add_log_.string() + "'\n"
                           "  while [ -e '" + hold_.string() + "' ]; do sleep 0.1; done\n"
                           "  exit 1\n"
                           "fi\n"
                           "exec cat\n");
    fs::permissions(script, fs::perms::owner_all);
    write_text(project() / ".git/info/attributes", "app.py filter=hold\n");
    git({"config", "filter.hold.clean", script.string()});
    git({"config", "filter.hold.required", "true"});
  }

  // git, found first on the program's PATH, runs the real git; the first `git add` kills the program
  // (its parent) as soon as the real one has ended, before the program hears of that end.
  void kill_after_first_add() {
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    killed_mark_ = home_.path() / "killed-after-add";
    const std::string real = rstrip_lines(run_command({"sh", "-c", "command -v git"}).output);
    ASSERT_FALSE(real.empty());
    write_text(bin / "git", "#!/bin/sh\n"
                            "case \" $* \" in\n"
                            "  *' add '*)\n"
                            "    '" + real + "' \"$@\"; status=$?\n"
                            "    if [ ! -e '" + killed_mark_.string() + "' ]; then\n"
                            "      : > '" + killed_mark_.string() + "'; kill -9 $PPID\n"
                            "    fi\n"
                            "    exit $status;;\n"
                            "esac\n"
                            "exec '" + real + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    env_["PATH"] = bin.string() + ":" + env_["PATH"];
  }

  pid_t held_add() {
    pid_t pid = 0;
    testkit::wait_until([&] {
      std::ifstream in(add_log_);
      return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
  }

  fs::path hold_;
  fs::path add_log_;
  fs::path killed_mark_;
};

class KilledWhileStagingInTmux : public StagingGoalInTmux, public ::testing::WithParamInterface<Case> {};

TEST_P(KilledWhileStagingInTmux, TheNextStartPutsTheUsersIndexBack) {
  const fs::path home = temp_.path() / "zhome";
  if (GetParam().home_in_temp) move_home(home);
  stage_users_work();
  const std::string users_index = index_listing();
  write_text(home_.path() / "goal-test.py", goal_test_file());
  const std::string goal_test_staged =
      "100644 " + rstrip_lines(git({"hash-object", "--no-filters", (home_.path() / "goal-test.py").string()}));
  const std::size_t headline = load(GetParam().step == Step::Headline);
  if (GetParam().step == Step::Add) hold_add_of_app();
  if (GetParam().step == Step::AfterAdd) kill_after_first_add();
  if (HasFatalFailure()) return;
  const std::string head = rstrip_lines(git({"rev-parse", "HEAD"}));

  auto first = start();
  // Learnt now, while nothing can have killed it yet (after the first add its git kills it).
  const pid_t program = program_pid(*first);
  ASSERT_GT(program, 0) << first->last_screen();
  run_goal_to_acceptance(*first);
  if (HasFatalFailure()) return;
  pid_t add = 0;
  if (GetParam().step == Step::Headline) {
    // The headline is asked for once everything is staged.
    ASSERT_TRUE(testkit::wait_until([&] { return turn_answered(headline); }))
        << first->last_screen() << script_state().dump(2);
  } else if (GetParam().step == Step::Add) {
    add = held_add();
    ASSERT_GT(add, 0) << first->last_screen();
  }
  if (GetParam().step == Step::AfterAdd) {
    // The first add's end kills the program.
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(killed_mark_); })) << first->last_screen();
    ASSERT_TRUE(testkit::wait_until([&] { return ::kill(program, 0) != 0; })) << first->last_screen();
  } else {
    if (GetParam().step == Step::Headline) {
      // Everything is staged: the goal's change stands in the index.
      ASSERT_EQ(git({"ls-files", "--stage", "test_app.py"}).rfind(goal_test_staged, 0), 0u) << index_listing();
    }
    ASSERT_TRUE(kill_program(*first));
  }
  if (add > 0) {
    // The program's git ends without writing the index once the program has gone.
    fs::remove(hold_);
    ASSERT_TRUE(testkit::wait_until([&] { return !testkit::process_group_alive(add); }));
  }

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_text("Press 'R' or 'K' to make your choice", 60s)) << second->last_screen();
  second->send_keys({GetParam().answer});
  const std::string said =
      std::string(GetParam().answer) == "r" ? "Reverted the interrupted goal's changes." : "Kept the interrupted goal's changes.";
  ASSERT_TRUE(second->wait_for_text(said)) << second->last_screen();
  EXPECT_EQ(index_listing(), users_index);
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "HEAD"})), head);
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  EXPECT_EQ(read_text(project() / "app.py"), std::string(GetParam().answer) == "r" ? users_app() : kGoalAppGreet);
  // The user's next commit holds their own staged work only.
  git({"commit", "-q", "-m", "mine"});
  EXPECT_EQ(git({"show", "HEAD:app.py"}), users_app());
  EXPECT_EQ(git({"show", "HEAD:test_app.py"}), kGoalTest);
  EXPECT_EQ(git({"show", "HEAD:user.txt"}), "mine\n");
  if (GetParam().home_in_temp) {
    // Kept where it belongs, not in a folder of its own in the temporary folder.
    EXPECT_TRUE(fs::is_directory(home / ".local/state/zembra/checkpoint-seals"));
    EXPECT_FALSE(fs::exists(temp_.path() / ("zembra-state-" + std::to_string(::geteuid()))));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledWhileStagingInTmux,
                         ::testing::Values(Case{"headline_revert", Step::Headline, "r"},
                                           Case{"headline_keep", Step::Headline, "k"},
                                           Case{"add_revert", Step::Add, "r"}, Case{"add_keep", Step::Add, "k"},
                                           Case{"after_add_revert", Step::AfterAdd, "r"},
                                           Case{"after_add_keep", Step::AfterAdd, "k"},
                                           Case{"home_in_temp_headline_revert", Step::Headline, "r", true},
                                           Case{"home_in_temp_add_revert", Step::Add, "r", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// After the kill the user stages an edit of their own before the restart (as after removing the
// locks git's message names): the index is no longer what Zembra's staging left, so it is left as it
// stands, and the screen names what of the goal's paths it still holds staged, at the start and
// again with R's line, since R puts back the work tree only.
TEST_F(StagingGoalInTmux, AnIndexTheUserChangedSinceIsLeftAndWhatItStillHoldsIsNamed) {
  stage_users_work();
  const std::size_t headline = load(true);
  if (HasFatalFailure()) return;
  auto first = start();
  run_goal_to_acceptance(*first);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testkit::wait_until([&] { return turn_answered(headline); }))
      << first->last_screen() << script_state().dump(2);
  ASSERT_TRUE(kill_program(*first));
  write_text(project() / "notes.txt", "the user's\n");
  git({"add", "notes.txt"});
  const std::string index = index_listing();

  // The screen wraps long lines: a text is looked for with every run of blanks and line breaks as
  // one space.
  auto shows = [](const std::string& text) {
    return [text](const std::string& screen) {
      std::string flat;
      for (const char c : screen) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!flat.empty() && flat.back() != ' ')) flat += blank ? ' ' : c;
      }
      return flat.find(text) != std::string::npos;
    };
  };
  auto second = start_again();
  ASSERT_TRUE(second->wait_for(shows("so Zembra left it as it is; still staged in it: app.py, test_app.py"), 60s))
      << second->last_screen();
  ASSERT_TRUE(second->wait_for_text("Press 'R' or 'K' to make your choice", 60s)) << second->last_screen();
  second->send_keys({"r"});
  ASSERT_TRUE(second->wait_for(
      shows("Reverted the interrupted goal's changes; still staged in the index: app.py, test_app.py")))
      << second->last_screen();
  EXPECT_EQ(index_listing(), index);
  EXPECT_EQ(read_text(project() / "app.py"), users_app());
}

// Where no folder is safe to keep anything in for a later start (~/.local/state leads into ~/.cache,
// and the temporary folder lies there too, so Zembra's own folder in it would as well), the start
// says so once; a kill while the index holds the goal's staging and a restart then tell the user
// that the index may hold it in place of theirs, and the interrupted goal's changes are not offered
// for a revert that would be refused.
TEST_F(StagingGoalInTmux, WithoutASafePlaceTheStartSaysSoAndTheStagedIndexIsNamed) {
  const fs::path home = home_.path();
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".cache/tmp");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  env_["TMPDIR"] = (home / ".cache/tmp").string();
  stage_users_work();
  const std::string users_index = index_listing();
  const std::size_t headline = load(/*hold_headline=*/true);
  if (HasFatalFailure()) return;

  auto first = start();
  const std::string nothing_kept = "Zembra can keep nothing on disk for a later start here";
  ASSERT_TRUE(first->wait_for_text(nothing_kept)) << first->last_screen();
  run_goal_to_acceptance(*first);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testkit::wait_until([&] { return turn_answered(headline); }))
      << first->last_screen() << script_state().dump(2);
  // Said once, however far the goal went.
  const std::string screen = first->capture();
  EXPECT_EQ(screen.find(nothing_kept), screen.rfind(nothing_kept)) << screen;
  // Everything is staged: the goal's change stands in the index, in place of the user's.
  const std::string staged = index_listing();
  ASSERT_NE(staged, users_index);
  ASSERT_TRUE(kill_program(*first));

  auto second = start_again();
  ASSERT_TRUE(second->wait_for_text("the index may hold its staged changes in place of yours", 60s))
      << second->last_screen();
  ASSERT_TRUE(second->wait_for_text("They cannot be reverted")) << second->last_screen();
  EXPECT_EQ(second->capture().find("R to revert"), std::string::npos) << second->last_screen();
  EXPECT_EQ(second->capture().find("not written by Zembra"), std::string::npos) << second->last_screen();
  // Nothing was done to the index behind the user's back: it is as the kill left it.
  EXPECT_EQ(index_listing(), staged);
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  // The offer is not made again at the next start: the checkpoints went as the message was shown.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(project() / ".zembra/checkpoints", ec))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// A lock at the index's place from before the goal: the commit names it, and never claims that the
// index, untouched, could not be put back; nothing is staged and the lock stays.
TEST_F(GoalInTmux, AStaleIndexLockIsNamedAsWhatItIs) {
  write_text(project() / "user.txt", "mine\n");
  git({"add", "user.txt"});
  const std::string index = read_text(project() / ".git/index");
  write_text(project() / ".git/index.lock", "");
  load_script(Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
                           coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}})}));
  auto app = start();
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app->wait_for_text("Your changes have been applied but not committed.", 120s))
      << app->last_screen() << script_state().dump(2);
  // The screen's lines joined, each run of white space one space: a message wraps where it must.
  std::string screen;
  for (const char c : app->capture()) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!screen.empty() && screen.back() != ' ')) screen += space ? ' ' : c;
  }
  const std::string lock = (project() / ".git/index.lock").string();
  EXPECT_NE(screen.find("Not committing: Unable to create '" + lock +
                        "': File exists. Another git process seems to be running in this repository"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("may have crashed in this repository earlier: remove the file manually to continue."),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("The index could not be put back as it was"), std::string::npos) << screen;
  EXPECT_EQ(read_text(project() / ".git/index"), index);
  EXPECT_TRUE(fs::exists(lock));
}

}  // namespace
}  // namespace zembra::test
