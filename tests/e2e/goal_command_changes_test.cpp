// What a goal's own commands change is the goal's, through the real zembra binary in tmux: the
// model's command, the test stage's command and the lint stage's fix command rewrite (or remove) a
// file the goal wrote; the program is killed while the command still runs, or after it ended; at
// the next start R puts the file back as it was before the goal and says so truly. A long test
// command that changes nothing leaves every goal file to be put back; a user's edit made after the
// end is still kept and named. Where the end of the commands is not known, what R keeps is named
// with what stood there before the goal, and the next start offers only what is still left.
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/confine/landlock.hpp"
#include "support/core_fixtures.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The project's one command, as the test, lint check and lint fix commands name it: its role (the
// first argument) picks the runs planned for it in step.json, one per run in order. A run changes
// app.py (or removes it, or puts a file of its own in its place, as `sed -i` does) or nothing, then notes that it has done so in .ran/<role> (a line per run)
// and prints it, then holds (sleeps) or ends with its exit code.
constexpr const char* kStep = R"(import json, os, sys, time
role = sys.argv[1] if len(sys.argv) > 1 else "test"
runs = json.load(open("step.json")).get(role, [])
os.makedirs(".ran", exist_ok=True)
done = len(open(".ran/" + role).read().splitlines()) if os.path.exists(".ran/" + role) else 0
run = runs[done] if done < len(runs) else {}
if run.get("do") == "rewrite":
    with open("app.py", "w") as f:
        f.write("changed by a command of the goal\n")
elif run.get("do") == "remove" and os.path.exists("app.py"):
    os.remove("app.py")
elif run.get("do") == "replace":
    os.remove("app.py")
    with open("app.py", "w") as f:
        f.write("made by a command of the goal\n")
with open(".ran/" + role, "a") as f:
    f.write("ran\n")
print("step done " + role + " " + str(done + 1), flush=True)
if run.get("hold"):
    time.sleep(600)
sys.exit(run.get("rc", 0))
)";

struct Case {
  const char* name;
  bool testing;                  // the test stage runs "python3 step.py"
  bool linting;                  // the lint stage checks with "python3 step.py check", fixes with "... fix"
  bool model_runs_it;            // the model runs "python3 step.py" itself once it has written its files
  Json plan;                     // step.json
  const char* killed_at;         // killed once this run has noted itself ("<role> <n>")
  bool after_it_ended;           // ... and once a model request carries its output: it has ended
  bool user_edits_later = false;  // the user edits app.py well after the end
  // What the model runs: the project's command (which the user stands behind, so it runs
  // unconfined), or a test module running it, which the command policy passes, so it runs
  // sandboxed.
  const char* model_command = "python3 step.py";
  // The goal's notes.txt crosses the changed-lines threshold: an automatic checkpoint follows.
  bool long_notes = false;
  // Bubblewrap hidden from the program: its sandboxed commands run in the fallback.
  bool fallback = false;
};

// A test module that runs the project's command as "sandboxed", the way a test that rewrites a
// fixture does.
constexpr const char* kTestStep = R"(import sys, unittest
class Step(unittest.TestCase):
    def test_step(self):
        sys.argv = ["step.py", "sandboxed"]
        try:
            exec(compile(open("step.py").read(), "step.py", "exec"), {"__name__": "step"})
        except SystemExit:
            pass
)";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GoalCommandChanges : public GoalInTmux, public ::testing::WithParamInterface<Case> {
 protected:
  // Runs the goal of the case up to its kill.
  void run_and_kill() {
    const Case& c = GetParam();
    write_text(project() / "step.py", kStep);
    write_text(project() / "step.json", c.plan.dump());
    write_text(project() / "test_step.py", kTestStep);
    {
      std::ofstream exclude(project() / ".git/info/exclude", std::ios::app);
      exclude << ".ran/\n";
    }
    Json rc = Json::parse(read_text(project() / ".zembrarc"));
    rc["testing"] = {{"enabled", c.testing}, {"command", "python3 step.py"}};
    rc["linting"] = {{"enabled", c.linting}, {"check", "python3 step.py check"}, {"fix", "python3 step.py fix"}};
    write_text(project() / ".zembrarc", rc.dump(2));
    git({"add", "."});
    git({"commit", "-q", "-m", "the project's command"});

    std::string notes = "stray\n";
    if (c.long_notes)
      for (int i = 0; i < 150; ++i) notes += "row " + std::to_string(i) + "\n";
    Json turns = Json::array({coding_turn({{"tool_calls", Json::array({file_write_call("app.py", "the goal's app\n"),
                                                                        file_write_call("notes.txt", notes)})}})});
    if (c.model_runs_it)
      turns.push_back({{"relay", "openai_relay"},
                       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "Successfully wrote"}}},
                       {"tool_calls", Json::array({{{"name", "shell_open"},
                                                    {"arguments", {{"command", c.model_command}, {"reason", "Run it."}}}}})}});
    else
      turns.push_back(coding_turn({{"final_reply", app_deltas_reply("Changed app.py.")}}));
    // Whatever asks next waits: the program is killed before the answer.
    for (const char* relay : {"openai_relay", "generic_relay", "gemini_relay"})
      turns.push_back({{"relay", relay}, {"fault", {{"status", 500}, {"delay_ms", 600000}}}, {"times", -1}});
    load_script(turns);

    auto app = c.fallback ? start_in(project(), true) : start();
    run_goal_to_acceptance(*app);
    const std::string role = std::string(c.killed_at).substr(0, std::string(c.killed_at).find(' '));
    const std::size_t runs = std::stoul(std::string(c.killed_at).substr(role.size() + 1));
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          const fs::path ran = project() / ".ran" / role;
          if (!fs::exists(ran)) return false;
          std::size_t lines = 0;
          std::ifstream in(ran);
          for (std::string line; std::getline(in, line);) ++lines;
          return lines >= runs;
        },
        180s))
        << app->last_screen() << script_state().dump(2);
    if (c.after_it_ended)
      ASSERT_TRUE(testkit::wait_until(
          [&] {
            for (const char* relay : {"openai_relay", "generic_relay", "gemini_relay"})
              for (const auto& body : relay_bodies(relay))
                if (body.dump().find("step done " + std::string(c.killed_at)) != std::string::npos) return true;
            return false;
          },
          180s))
          << app->last_screen() << script_state().dump(2);
    ASSERT_TRUE(kill_program(*app));
    // Nothing of the command outlives the program, unconfined or not.
    EXPECT_TRUE(testkit::wait_until([&] { return !command_runs(); })) << "a process of the goal's command still runs";
  }

  // Whether a process runs the project's command in the project.
  bool command_runs() const {
    std::error_code ec;
    const fs::path here = fs::canonical(project(), ec);
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid.front()))) continue;
      std::error_code link_ec;
      if (fs::read_symlink(it->path() / "cwd", link_ec) != here || link_ec) continue;
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("step") != std::string::npos) return true;
    }
    return false;
  }

  // Takes away the end note of the killed run once the end watch has written it, as where the watch
  // ended with the program: when the run's commands ended is then not known.
  void lose_end_note() {
    ASSERT_TRUE(testkit::wait_until([&] { return end_noted().has_value(); }));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("commands-") && it->path().extension() == ".end")
        fs::remove(it->path());
    ASSERT_FALSE(end_noted().has_value());
  }

  // The end note the end watch wrote for the killed run: when its commands ended.
  std::optional<long long> end_noted() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      struct stat st {};
      if (name.starts_with("commands-") && name.ends_with(".end") && ::lstat(it->path().c_str(), &st) == 0 &&
          st.st_size > 0)
        return static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    return std::nullopt;
  }
};

TEST_P(GoalCommandChanges, RPutsBackWhatTheGoalsCommandChanged) {
  const Case& c = GetParam();
  if (c.fallback && landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  run_and_kill();
  if (HasFatalFailure()) return;
  const std::string users = "the user's own app\n";
  if (c.user_edits_later) {
    // Well after the end, as a person's edit after a kill is.
    std::optional<long long> end;
    ASSERT_TRUE(testkit::wait_until([&] { return (end = end_noted()).has_value(); }));
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          timespec now{};
          ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
          return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec > *end + 2'000'000'000;
        },
        10s));
    write_text(project() / "app.py", users);
  }
  const std::string offer = squeezed(std::string("An interrupted goal left changes in: app.py, notes.txt; ") +
                                     (c.user_edits_later ? "changed since, so R keeps: app.py; " : "") +
                                     "R to revert them, K to keep");
  auto second = start_to_offer(offer);
  if (HasFailure()) return;
  second->send_keys({"r"});
  const std::string said = c.user_edits_later ? "Reverted the interrupted goal's changes to notes.txt; kept, as changed "
                                                "since the goal last changed them: app.py."
                                              : "Reverted the interrupted goal's changes.";
  ASSERT_TRUE(second->wait_for([&](const std::string& screen) {
    return squeezed(screen).find(squeezed(said)) != std::string::npos;
  })) << second->last_screen();
  ASSERT_TRUE(fs::exists(project() / "app.py"));
  EXPECT_EQ(read_text(project() / "app.py"), c.user_edits_later ? users : kGoalAppV0);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  // No checkpoint is left: nothing was kept for its copy.
  std::error_code ec;
  for (fs::directory_iterator it(project() / ".zembra/checkpoints", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->is_directory()) << it->path();
}

const Json kRewriteAndHold = Json::array({{{"do", "rewrite"}, {"hold", true}}});

// Where the end of the commands was never noted (the end watch ended with the program), R keeps
// what a command may have changed, with its checkpoint, and says what stood there before the goal:
// here app.py was a link, which the model's command replaced with a file of its own. The next
// start offers it again, as it stands.
class KeptLinkGoal : public GoalCommandChanges {};

TEST_P(KeptLinkGoal, RSaysALinkStoodWhereItKeepsWhatACommandMayHaveChanged) {
  write_text(project() / "real.py", kGoalAppV0);
  fs::remove(project() / "app.py");
  fs::create_symlink("real.py", project() / "app.py");
  run_and_kill();
  if (HasFatalFailure()) return;
  lose_end_note();
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_text(project() / "app.py"), "made by a command of the goal\n");

  const std::string kept = squeezed(
      "changed as a command of the goal ended, by it or since (which cannot be told), so R keeps, with the "
      "checkpoint's record of what stood there before the goal: app.py; R to revert them, K to keep");
  for (const char* key : {"r", "k"}) {
    SCOPED_TRACE(key);
    // Offered again, it names only what R did not put back.
    const std::string offer =
        squeezed(std::string("An interrupted goal left changes in: ") + (key[0] == 'r' ? "app.py, notes.txt, real.py;" : "app.py;")) +
        kept;
    auto again = start_to_offer(offer);
    if (HasFailure()) return;
    again->send_keys({key});
    if (std::string(key) == "k") break;
    const std::string said = squeezed(
        "Reverted the interrupted goal's changes to notes.txt, real.py; kept app.py, changed as a command of the goal "
        "ended (by it or since: that cannot be told): a link to 'real.py' stood there before the goal, as the "
        "checkpoint .zembra/checkpoints/");
    ASSERT_TRUE(again->wait_for([&](const std::string& screen) { return squeezed(screen).find(said) != std::string::npos; }))
        << again->last_screen();
    EXPECT_EQ(read_text(project() / "app.py"), "made by a command of the goal\n");
    EXPECT_EQ(read_text(project() / "real.py"), kGoalAppV0);
    EXPECT_FALSE(fs::exists(project() / "notes.txt"));
    again->send_keys({"C-q"});
    ASSERT_TRUE(again->wait_for_exit()) << again->last_screen();
  }
}

// Where the goal took an automatic checkpoint, R keeps both checkpoints for the path it left: the
// next start offers them again and names only that path, not the file the first R already removed.
class OfferedAgainGoal : public GoalCommandChanges {};

TEST_P(OfferedAgainGoal, AGoalOfferedAgainNamesOnlyWhatIsStillLeft) {
  run_and_kill();
  if (HasFatalFailure()) return;
  lose_end_note();
  if (HasFatalFailure()) return;
  std::size_t checkpoints = 0;
  std::error_code ec;
  for (fs::directory_iterator it(project() / ".zembra/checkpoints", ec), end; !ec && it != end; it.increment(ec))
    checkpoints += it->is_directory();
  ASSERT_EQ(checkpoints, 2u) << "no automatic checkpoint was taken";

  // Offered again, it names only what R did not put back, and R puts nothing back.
  const std::string kept = squeezed(
      "changed as a command of the goal ended, by it or since (which cannot be told), so R keeps, with its copy from "
      "before the goal: app.py; R to revert them, K to keep");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto again = start_to_offer(
        squeezed(start == 1 ? "An interrupted goal left changes in: app.py, notes.txt;" : "An interrupted goal left changes in: app.py;") +
        kept);
    if (HasFailure()) return;
    again->send_keys({"r"});
    const std::string said = squeezed(
        std::string(start == 1 ? "Reverted the interrupted goal's changes to notes.txt; " : "Reverted nothing of the interrupted goal's changes; ") +
        "kept app.py, changed as a command of the goal ended (by it or since: that cannot be told): its copy from "
        "before the goal is .zembra/checkpoints/");
    ASSERT_TRUE(again->wait_for([&](const std::string& screen) { return squeezed(screen).find(said) != std::string::npos; }))
        << again->last_screen();
    EXPECT_EQ(read_text(project() / "app.py"), "changed by a command of the goal\n");
    EXPECT_FALSE(fs::exists(project() / "notes.txt"));
    again->send_keys({"C-q"});
    ASSERT_TRUE(again->wait_for_exit()) << again->last_screen();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfferedAgainGoal,
    ::testing::Values(Case{"ModelsCommandAfterAnAutomaticCheckpoint", true, false, true, {{"test", kRewriteAndHold}},
                           "test 1", false, false, "python3 step.py", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptLinkGoal,
    ::testing::Values(Case{"ModelsCommandReplacesALink", true, false, true,
                           {{"test", Json::array({{{"do", "replace"}, {"hold", true}}})}}, "test 1", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });


INSTANTIATE_TEST_SUITE_P(
    Cases, GoalCommandChanges,
    ::testing::Values(
        Case{"ModelsCommandStillRunning", true, false, true, {{"test", kRewriteAndHold}}, "test 1", false},
        Case{"ModelsCommandEnded", true, false, true, {{"test", Json::array({{{"do", "rewrite"}}})}}, "test 1", true},
        Case{"ModelsCommandRemovesTheFile", true, false, true,
             {{"test", Json::array({{{"do", "remove"}, {"hold", true}}})}}, "test 1", false},
        Case{"TestCommandStillRunning", true, false, false, {{"test", kRewriteAndHold}}, "test 1", false},
        Case{"TestCommandEnded", true, false, false, {{"test", Json::array({{{"do", "rewrite"}, {"rc", 1}}})}}, "test 1",
             true},
        Case{"LongTestCommandChangingNothing", true, false, false, {{"test", Json::array({{{"hold", true}}})}},
             "test 1", false},
        Case{"LintFixStillRunning", false, true, false,
             {{"check", Json::array({{{"rc", 1}}})}, {"fix", kRewriteAndHold}}, "fix 1", false},
        Case{"LintFixEnded", false, true, false,
             {{"check", Json::array({{{"rc", 1}}, {{"hold", true}}})}, {"fix", Json::array({{{"do", "rewrite"}}})}},
             "check 2", false},
        Case{"ModelsSandboxedCommandStillRunning", false, false, true, {{"sandboxed", kRewriteAndHold}}, "sandboxed 1",
             false, false, "python3 -m unittest -q test_step"},
        Case{"ModelsSandboxedCommandEnded", false, false, true, {{"sandboxed", Json::array({{{"do", "rewrite"}}})}},
             "sandboxed 1", true, false, "python3 -m unittest -q test_step"},
        Case{"UsersLaterEditIsKept", true, false, true, {{"test", kRewriteAndHold}}, "test 1", false, true},
        Case{"ModelsFallbackCommandStillRunning", false, false, true, {{"sandboxed", kRewriteAndHold}}, "sandboxed 1",
             false, false, "python3 -m unittest -q test_step", false, true},
        Case{"ModelsFallbackCommandEnded", false, false, true, {{"sandboxed", Json::array({{{"do", "rewrite"}}})}},
             "sandboxed 1", true, false, "python3 -m unittest -q test_step", false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembra::test
