// What the user saves in a goal's files is the user's, through the real zembra binary in tmux,
// however the goal was interrupted and whatever the clocks say: a save made between two of the
// goal's commands is kept by R and named where the later one changed nothing, and given back by R
// where it wrote over it, after a kill -9 (one made
// while a command runs cannot be told from the command's change, and is put back with it); an edit
// made 0.3 s after a kill during the test command stays through a second goal on the same file,
// killed too, and its R; an edit stays when the state folder's files are touched (chmod -R) after
// it, which makes every note there look newer than the edit.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The project's test command, which the model runs too: it notes each run in .ran/step, prints
// "step done <n>", and holds while .hold exists. It changes none of the goal's files, unless .app
// exists: then it writes that into app.py.
constexpr const char* kStep = R"(import os, time
if os.path.exists(".app"):
    open("app.py", "w").write(open(".app").read())
os.makedirs(".ran", exist_ok=True)
with open(".ran/step", "a") as f:
    f.write("ran\n")
print("step done " + str(len(open(".ran/step").read().splitlines())), flush=True)
while os.path.exists(".hold"):
    time.sleep(0.05)
)";

const std::string kGoalsApp = "the goal's app\n";
const std::string kUsersApp = "the user's own app\n";

class InterruptedGoalSaves : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    // The XDG folders are the test's own, whatever the caller's environment names.
    env_["XDG_STATE_HOME"] = (home_.path() / ".local/state").string();
    env_["XDG_CONFIG_HOME"] = (home_.path() / ".config").string();
    env_["XDG_DATA_HOME"] = (home_.path() / ".local/share").string();
    env_["XDG_CACHE_HOME"] = (home_.path() / ".cache").string();
    write_text(project() / "step.py", kStep);
    {
      std::ofstream exclude(project() / ".git/info/exclude", std::ios::app);
      exclude << ".ran/\n.hold\n.app\n";
    }
    Json rc = Json::parse(read_text(project() / ".zembrarc"));
    rc["testing"] = {{"enabled", true}, {"command", "python3 step.py"}};
    write_text(project() / ".zembrarc", rc.dump(2));
    git({"add", "."});
    git({"commit", "-q", "-m", "the project's command"});
  }

  fs::path state_folder() const { return home_.path() / ".local/state/zembra"; }

  // The planning turns, then `coding`, then a request that waits (for the kill) on every relay.
  // Returns the number (from 1) of the script's first waiting turn.
  std::size_t load_goal(Json coding) {
    const std::size_t waiting = goal_planning_turns().size() + coding.size() + 1;
    for (const char* relay : {"openai_relay", "generic_relay", "gemini_relay"})
      coding.push_back({{"relay", relay}, {"fault", {{"status", 500}, {"delay_ms", 600000}}}, {"times", -1}});
    load_script(coding);
    return waiting;
  }

  // Whether a request has taken the script's turn `turn` (from 1) or a later one.
  bool answered(std::size_t turn) {
    const Json state = script_state();
    for (const auto& entry : state["answered"])
      if (entry.value("turn", 0ul) >= turn) return true;
    return false;
  }

  // How many times the test command has run.
  std::size_t runs() const {
    std::ifstream in(project() / ".ran/step");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // The end watches of the program in `app`: its processes that show as "end-watch", as
  // descriptors that turn readable once each has ended.
  static std::vector<int> end_watches(const TmuxSession& app) {
    std::vector<int> watches;
    const std::string pid = std::to_string(program_pid(app));
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + pid + "/task", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream children(it->path() / "children");
      for (pid_t child = 0; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "end-watch") continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (fd >= 0) watches.push_back(fd);
      }
    }
    return watches;
  }

  // Kills the program with SIGKILL and waits until it and its end watches (which end and note what
  // the program left behind) have ended. Returns when the program was seen gone.
  std::chrono::steady_clock::time_point kill_and_wait_for_watches(const TmuxSession& app) {
    std::vector<int> watches = end_watches(app);
    EXPECT_FALSE(watches.empty()) << "the program runs no end watch";
    EXPECT_TRUE(kill_program(app));
    const auto killed = std::chrono::steady_clock::now();
    for (const int fd : watches) {
      EXPECT_TRUE(testkit::wait_until([fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      })) << "an end watch did not end";
      ::close(fd);
    }
    return killed;
  }

  // A goal that writes app.py and notes.txt, killed (with its end watches waited for) while its
  // test command runs. Returns when the program was seen gone.
  std::chrono::steady_clock::time_point kill_during_the_test_command() {
    write_text(project() / ".hold", "");
    load_goal(Json::array({
        coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalsApp), file_write_call("notes.txt", "stray\n")})}}),
        coding_turn({{"final_reply", app_deltas_reply("Changed app.py.")}}),
    }));
    auto app = start();
    run_goal_to_acceptance(*app);
    if (HasFatalFailure()) return {};
    EXPECT_TRUE(testkit::wait_until([&] { return runs() >= 1; }, 180s)) << app->last_screen() << script_state().dump(2);
    if (HasFailure()) return {};
    return kill_and_wait_for_watches(*app);
  }

  // Presses R, and waits for R's line to start with `said` and name `kept` after it, and for the
  // box to take commands again.
  static void revert(TmuxSession& app, const std::string& said, const std::string& kept = "") {
    app.send_keys({"r"});
    EXPECT_TRUE(app.wait_for([&](const std::string& screen) {
      const std::string text = squeezed(screen);
      const std::size_t at = text.find(squeezed(said));
      return at != std::string::npos && text.find(squeezed(kept), at) != std::string::npos &&
             screen.find("Enter a command (/help for help)") != std::string::npos &&
             screen.find("Press 'R' or 'K' to make your choice") == std::string::npos;
    })) << app.last_screen();
  }

  // Whether a checkpoint is still kept in the project.
  bool checkpoint_left() const {
    std::error_code ec;
    for (fs::directory_iterator it(project() / ".zembra/checkpoints", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory()) return true;
    return false;
  }
};

// When the user saves app.py during a goal that has written it (and notes.txt), and whose model
// runs the project's command twice.
struct SaveCase {
  const char* name;
  // While the first command runs (it holds until the save is made), or after it has ended, while
  // the model's answer is on its way.
  bool while_a_command_runs;
  bool overwritten;     // the second command writes app.py over the save
  const char* offer;    // the offer's line once the program has been killed
  const char* said;     // how R's line starts
  const char* kept;     // what R's line names after that
  std::string app;      // app.py after R
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class InterruptedGoalSave : public InterruptedGoalSaves, public ::testing::WithParamInterface<SaveCase> {};

// The second command changes nothing, or writes app.py over the save; the goal then waits for the
// model, and the program is killed (-9) with no command running.
TEST_P(InterruptedGoalSave, RJudgesTheSaveByWhenItWasMade) {
  const SaveCase& c = GetParam();
  // Told apart by their reasons: a call repeated word for word is refused.
  auto run = [](const std::string& reason) {
    return Json{{"name", "shell_open"}, {"arguments", {{"command", "python3 step.py"}, {"reason", reason}}}};
  };
  const std::size_t waiting = load_goal(Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalsApp), file_write_call("notes.txt", "stray\n")})}}),
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "Successfully wrote"}}},
       {"tool_calls", Json::array({run("Run it.")})}},
      // Held until the user has saved.
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "step done 1"}}},
       {"fault", {{"held", true}}},
       {"tool_calls", Json::array({run("Run it again.")})}},
  }));
  if (c.while_a_command_runs) write_text(project() / ".hold", "");
  auto app = start();
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  if (c.while_a_command_runs) {
    ASSERT_TRUE(testkit::wait_until([&] { return runs() >= 1; }, 180s))
        << app->last_screen() << script_state().dump(2);
    ASSERT_EQ(read_text(project() / "app.py"), kGoalsApp);
    write_text(project() / "app.py", kUsersApp);
    fs::remove(project() / ".hold");
  }
  ASSERT_TRUE(testkit::wait_until([&] { return answered(waiting - 1); }, 180s))
      << app->last_screen() << script_state().dump(2);
  if (!c.while_a_command_runs) {
    ASSERT_EQ(read_text(project() / "app.py"), kGoalsApp);
    write_text(project() / "app.py", kUsersApp);
  }
  if (c.overwritten) write_text(project() / ".app", "the command's app\n");
  standin_->control("POST", "/_standin/model-release", Json::object());
  ASSERT_TRUE(testkit::wait_until([&] { return answered(waiting); }, 180s))
      << app->last_screen() << script_state().dump(2);
  ASSERT_EQ(runs(), 2u) << app->last_screen() << script_state().dump(2);
  if (c.overwritten) ASSERT_EQ(read_text(project() / "app.py"), "the command's app\n");
  ASSERT_TRUE(kill_program(*app));

  auto again = start_to_offer(c.offer);
  if (HasFailure()) return;
  revert(*again, c.said, c.kept);
  EXPECT_EQ(read_text(project() / "app.py"), c.app);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_FALSE(checkpoint_left());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedGoalSave,
    ::testing::Values(
        // Made while no command of the goal ran: the user's, kept and named, in the words the revert
        // of a failed attempt uses (the save was made while the goal still ran).
        SaveCase{"BetweenTwoOfTheGoalsCommands", false, false,
                 "An interrupted goal left changes in: app.py, notes.txt; changed since, so R keeps: app.py; R to revert "
                 "them, K to keep",
                 "Reverted the interrupted goal's changes to notes.txt; kept, as changed since the goal last changed them:",
                 "app.py.", kUsersApp},
        // Made while no command of the goal ran, then written over by the goal's next command: R takes
        // back the command's change, to the save, not to what stood there before the goal.
        SaveCase{"BetweenTwoOfTheGoalsCommandsTheLaterWritingOverIt", false, true,
                 "An interrupted goal left changes in: app.py, notes.txt; R to revert them, K to keep",
                 "Reverted the interrupted goal's changes.", "", kUsersApp},
        // Made while a command of the goal ran, which then ended as usual: that cannot be told from the
        // command's own change, and counts as the command's.
        SaveCase{"WhileACommandRuns", true, false, "An interrupted goal left changes in: app.py, notes.txt; R to revert them, K to keep",
                 "Reverted the interrupted goal's changes.", "", kGoalAppV0}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

// A kill while the goal's test command runs; the user's edit 0.3 s later, which no longer holds what
// the end watch saw there once it had ended the command: the user's, kept and named, and the first
// goal's checkpoint goes with R. A second goal writes the same file and is killed too; its R puts
// back what the user had saved, and nothing older.
TEST_F(InterruptedGoalSaves, AnEditKeptByOneRStaysThroughALaterGoalAndItsR) {
  const auto killed = kill_during_the_test_command();
  if (HasFailure()) return;
  std::this_thread::sleep_until(killed + 300ms);
  write_text(project() / "app.py", kUsersApp);

  auto second = start_to_offer("An interrupted goal left changes in: app.py, notes.txt; changed since, so R keeps: app.py;");
  if (HasFailure()) return;
  revert(*second, "Reverted the interrupted goal's changes to notes.txt; kept", "app.py");
  if (HasFailure()) return;
  ASSERT_EQ(read_text(project() / "app.py"), kUsersApp);
  ASSERT_FALSE(fs::exists(project() / "notes.txt"));

  const std::size_t waiting = load_goal(Json::array({coding_turn(
      {{"tool_calls", Json::array({file_write_call("app.py", "the second goal's app\n"),
                                   file_write_call("notes.txt", "stray again\n")})}})}));
  run_goal_to_acceptance(*second);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testkit::wait_until([&] { return answered(waiting); }, 180s))
      << second->last_screen() << script_state().dump(2);
  ASSERT_EQ(read_text(project() / "app.py"), "the second goal's app\n");
  ASSERT_TRUE(kill_program(*second));

  auto third = start_to_offer("An interrupted goal left changes in: app.py, notes.txt");
  if (HasFailure()) return;
  revert(*third, "Reverted the interrupted goal's changes");
  if (HasFailure()) return;
  EXPECT_EQ(read_text(project() / "app.py"), kUsersApp);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_FALSE(checkpoint_left()) << "a checkpoint was kept, as if app.py could not be told";
}

// A kill while the goal's test command runs; the user's edit well after; then every file of the
// state folder has its mode set again (chmod -R), so each note there is newer than the edit.
TEST_F(InterruptedGoalSaves, AnEditIsKeptWhenTheStateFolderIsTouchedAfterIt) {
  const auto killed = kill_during_the_test_command();
  if (HasFailure()) return;
  // Well after the end, as a person's edit after a kill is.
  std::this_thread::sleep_until(killed + 2s);
  write_text(project() / "app.py", kUsersApp);
  struct stat edited {};
  ASSERT_EQ(::stat((project() / "app.py").c_str(), &edited), 0);
  const auto nanoseconds = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // Once the clock that stamps files has passed the edit, so that the chmod's stamps are newer.
  ASSERT_TRUE(testkit::wait_until([&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now) > nanoseconds(edited.st_ctim);
  }));
  ASSERT_EQ(run_command({"chmod", "-R", "u+rwX,go-rwx", state_folder().string()}).status, 0);
  // Every note in the state folder now looks newer than the edit.
  std::size_t notes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(state_folder())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_GT(nanoseconds(st.st_ctim), nanoseconds(edited.st_ctim)) << entry.path();
    ++notes;
  }
  ASSERT_GT(notes, 0u);

  auto second = start_to_offer(
      "An interrupted goal left changes in: app.py, notes.txt; changed since, so R keeps: app.py; R to revert them, K "
      "to keep");
  if (HasFailure()) return;
  revert(*second, "Reverted the interrupted goal's changes to notes.txt; kept", "app.py");
  EXPECT_EQ(read_text(project() / "app.py"), kUsersApp);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
}

}  // namespace
}  // namespace zembra::test
