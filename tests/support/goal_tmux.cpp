#include "support/goal_tmux.hpp"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai/tools/tool_mapping.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/crypto/fernet.hpp"
#include "support/waits.hpp"

namespace zembra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kGoalAppV0 = "def add(a, b):\n    return a + b\n";
// The end check compares app.py with this text byte for byte, so a scripted turn that writes
// app.py for that check has to write exactly this.
const std::string kGoalAppGreet =
    "def add(a, b):\n    return a + b\n\n\ndef greet(name):\n    return f\"Hello, {name}!\"\n";
const std::string kGoalTest =
    "import unittest\n\nimport app\n\n\nclass AppTest(unittest.TestCase):\n    def test_add(self):\n"
    "        self.assertEqual(app.add(2, 3), 5)\n";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // git command or the program reads the file.
  std::ofstream(p, std::ios::binary) << text;
}

// Strips newlines and spaces from the end only, in any mix: "abc \n\n" becomes "abc". Tabs and
// carriage returns stay.
std::string rstrip_lines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

namespace {

// The goals' test command starts python3 again and again; a version manager's shim in front of it
// (pyenv's takes about a second to start on a loaded machine) would make that most of a case's
// time. So the folder of the interpreter it stands for comes first on the program's PATH, where it
// is not on PATH already: the same interpreter, started directly.
std::string goal_program_path() {
  // Held in a static, so python3 is started once per test process and later calls return the same
  // text.
  static const std::string path = [] {
    const char* inherited = std::getenv("PATH");
    std::string path = inherited != nullptr ? inherited : "/usr/bin:/bin";
    const CommandResult found = run_command({"python3", "-c", "import sys; print(sys.executable)"});
    const fs::path folder = fs::path(rstrip_lines(found.output)).parent_path();
    // Where python3 did not run or named no absolute path, PATH stays as inherited.
    if (found.status != 0 || !folder.is_absolute()) return path;
    std::stringstream entries(path);
    // With PATH "/usr/bin:/bin" and the interpreter /usr/bin/python3, the folder /usr/bin is
    // already an entry and PATH is returned unchanged; an interpreter in /opt/py/bin would give
    // "/opt/py/bin:/usr/bin:/bin".
    for (std::string entry; std::getline(entries, entry, ':');)
      if (fs::path(entry) == folder) return path;
    return folder.string() + ":" + path;
  }();
  return path;
}

// /goal, and `goal` sent as the goal's text.
void enter_goal(TmuxSession& app, const std::string& goal) {
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well. The wait keeps the goal's text from being typed before the program asks for it.
  app.type("/goal");
  app.send_keys({"Enter"});
  ASSERT_TRUE(app.wait_for_text("Please enter your goal.")) << app.last_screen();
  app.type(goal);
  app.send_keys({"C-s"});
}

}  // namespace

// The two question turns expect the same text, so only their order tells them apart: the first
// gives the question that answer_questions_and_accept waits for as Q1, the second an empty list.
Json goal_planning_turns() {
  return Json::parse(R"([
    {"relay": "openai_relay", "expect": {"body_contains": "SELECT_FILE_INSTRUCTIONS"}, "times": -1,
     "final_reply": {"files": ["app.py"]}},
    {"relay": "openai_relay", "expect": {"body_contains": "GOAL_QUESTIONS_INSTRUCTIONS"},
     "final_reply": {"questions": ["Which greeting should greet(name) return?"]}},
    {"relay": "openai_relay", "expect": {"body_contains": "GOAL_QUESTIONS_INSTRUCTIONS"},
     "final_reply": {"questions": []}},
    {"relay": "openai_relay", "expect": {"body_contains": "GOAL_REPHRASE"},
     "final_reply": {"clarified_goal": "Add a greet(name) function to app.py that returns 'Hello, <name>!'."}},
    {"relay": "openai_relay", "expect": {"body_contains": "SOLUTION_PLAN_INSTRUCTIONS"},
     "final_reply": {"text": "Add greet(name) to app.py.", "dev_time": 2,
                     "modify_files": ["app.py"], "context_files": [], "file_removes": []}},
    {"relay": "openai_relay", "expect": {"body_contains": "single-line summaries"}, "times": -1,
     "text": "Add greet(name) to app.py"}
  ])");
}

Json file_write_call(const std::string& path, const std::string& contents) {
  return Json{{"name", "file_write"}, {"arguments", {{"filepath", path}, {"contents", contents}}}};
}

Json shell_open_call(const std::string& command, const std::string& reason) {
  return Json{{"name", "shell_open"}, {"arguments", {{"command", command}, {"reason", reason}}}};
}

Json app_deltas_reply(const std::string& explanation) {
  return Json{{"deltas", Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", explanation}}})}};
}

// The keys of `reply` are set last and replace defaults of the same name: a reply with its own
// "expect" drops the check for CODE_WRITER_INSTRUCTIONS altogether.
Json coding_turn(const Json& reply) {
  Json turn = {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}}}};
  for (const auto& [key, value] : reply.items()) turn[key] = value;
  return turn;
}

void GoalInTmux::SetUp() {
  // The coding turns write through the file tools; a build without them cannot run a goal.
  if (ai::tools::find_tool("file_write") == nullptr) GTEST_SKIP() << "the file tools are not in this build";
  // The billing document and the minted tokens must carry the same uid, or the balance would
  // belong to somebody other than the signed-in user.
  const std::string uid = "e2e-goal";
  standin_ = std::make_unique<testkit::StandinServer>(
      Json{{"documents", {{"billing/" + uid, {{"balance_musd", {{"integerValue", "50000000"}}}}}}}});
  Json user = standin_->mint_tokens({{"uid", uid}, {"email", "goal@example.com"}});
  // The same key encrypts the refresh token in the settings file and reaches the program as
  // ZEMBRA_FERNET_KEY; with two different keys the stored sign-in could not be decrypted.
  const std::string key = crypto::fernet::generate_key();
  Json settings = {{"login", {{"token", crypto::fernet::Fernet(key).encrypt(user["refresh_token"].get<std::string>())},
                              {"auto", true}}}};
  write_text(home_.path() / ".zembra.json", settings.dump(2));
  env_ = {{"HOME", home_.path().string()},
          {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
          {"ZEMBRA_README_URL", readme_.url()},
          {"ZEMBRA_FERNET_KEY", key},
          {"TERM", "xterm-256color"},
          {"TMPDIR", temp_.path().string()},
          {"PATH", goal_program_path()}};
  for (const auto& [name, value] : standin_->environment()) env_[name] = value;

  const fs::path p = project_.path();
  write_text(p / "app.py", kGoalAppV0);
  write_text(p / "test_app.py", kGoalTest);
  // Written before the first commit, so that `git add .` and later commits leave the program's
  // folder and python's caches out.
  write_text(p / ".gitignore", ".zembra/\n__pycache__/\n");
  write_text(p / ".zembraignore", ".git/\n.zembra/\n__pycache__/\n");
  // Testing is the one stage switched on. Its command has to stay the same text as the one in
  // write_and_run_test_turns, which counts on running the configured command.
  Json rc = {{"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}},
             {"testing", {{"enabled", true}, {"command", "python3 -m unittest -q"}}},
             {"building", {{"enabled", false}, {"command", ""}}},
             {"auto_commit", true}};
  write_text(p / ".zembrarc", rc.dump(2));
  git({"init", "-q", "-b", "main"});
  // The identity goes into the repository's own config, so a commit made here does not depend on a
  // global git configuration.
  git({"config", "user.email", "dev@example.com"});
  git({"config", "user.name", "Dev"});
  git({"add", "."});
  git({"commit", "-q", "-m", "init"});
  first_commit_ = rstrip_lines(git({"rev-parse", "HEAD"}));
}

void GoalInTmux::run_full_auto_greet_goal(TmuxSession& app) {
  ASSERT_NO_FATAL_FAILURE(enter_goal(app, "Add a greet(name) function to app.py #full-auto"));
  wait_for_greet_goal_end(app);
}

// Copies the settings file, so the old home keeps its own. Only programs started afterwards see
// the new home, since a running one keeps the environment it was started with.
void GoalInTmux::move_home(const fs::path& home) {
  write_text(home / ".zembra.json", read_text(home_.path() / ".zembra.json"));
  env_["HOME"] = home.string();
  env_["ZEMBRA_LOG_DIR"] = (home / "logs").string();
}

// This adds a commit on top of the first one, so reset_project undoes it and turns the test stage
// on again.
void GoalInTmux::disable_test_stage() {
  Json rc = Json::parse(read_text(project() / ".zembrarc"));
  rc["testing"]["enabled"] = false;
  write_text(project() / ".zembrarc", rc.dump(2));
  git({"commit", "-q", "-a", "-m", "no test stage"});
}

void GoalInTmux::deny_shell_question(TmuxSession& app, const std::string& command, const std::string& reason) {
  ASSERT_TRUE(app.wait_for_text("(R) Deny, and provide a reason.", std::chrono::seconds(120)))
      << app.last_screen() << script_state().dump(2);
  const std::string screen = app.capture();
  // The command and the reason are looked for from the question onwards, so the same text further
  // up the screen does not count.
  const std::size_t question = screen.find("Zembra needs your permission to run the following shell command:");
  ASSERT_NE(question, std::string::npos) << screen;
  EXPECT_NE(screen.find(command, question), std::string::npos) << screen;
  if (!reason.empty()) EXPECT_NE(screen.find("Reason: " + reason, question), std::string::npos) << screen;
  app.send_keys({"d"});
}

// The reset restores tracked files and drops later commits; the clean then removes untracked
// files, with -x the ignored ones too, such as .zembra/. The repository's config is not touched,
// so a filter set by slow_commit_filter stays configured, but without its .gitattributes.
void GoalInTmux::reset_project() {
  git({"reset", "-q", "--hard", first_commit_});
  git({"clean", "-q", "-f", "-d", "-x"});
}

// Hands back the output alone; StagedProject::git returns the whole result, exit status included.
std::string GoalInTmux::git(std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", project_.path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv).output;
}

// Each turn is tied to the answer of the one before: "Successfully wrote" from the file tool leads
// to the shell call, and the shell's answer, recognised by `told` or else by the command it
// repeats, leads to the write of app.py. Changing the wording of a tool's answer breaks this
// chain.
Json write_and_run_test_turns(const std::string& test_file, const std::string& contents, const std::string& told) {
  const std::string ran = told.empty() ? "\"command\": \"python3 -m unittest -q\"" : told;
  return Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call(test_file, contents)})}}),
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "Successfully wrote"}}},
       {"tool_calls", Json::array({{{"name", "shell_open"},
                                     {"arguments", {{"command", "python3 -m unittest -q"}, {"reason", "Run the tests."}}}}})}},
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", ran}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
  });
}

void GoalInTmux::say(TmuxSession& app, const std::string& text) {
  app.type(text);
  app.send_keys({"C-s"});
}

void GoalInTmux::command(TmuxSession& app, const std::string& text) {
  app.type(text);
  app.send_keys({"Enter"});
}

// The planning turns come first, in front of the coding turns, in the order a goal asks for them.
void GoalInTmux::load_script(const Json& coding_turns) {
  Json turns = goal_planning_turns();
  for (const auto& t : coding_turns) turns.push_back(t);
  standin_->control("POST", "/_standin/model-script", turns);
}

std::vector<std::string> GoalInTmux::program(bool fallback) const {
  const std::vector<std::string> plain = {zembra_binary().string(), "--no-index"};
  if (!fallback || !bwrap::usable()) return plain;
  // The outer bubblewrap shows the whole file system as it is, devices included. The later binds
  // lay /bin/false over each bwrap found, so the program finds one there that always fails; they
  // must follow the bind of /, which would otherwise cover them.
  std::vector<std::string> argv = {bwrap::program().string(), "--dev-bind", "/", "/"};
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "bwrap")) argv.insert(argv.end(), {"--ro-bind", "/bin/false", std::string(dir) + "/bwrap"});
  argv.push_back("--");
  argv.insert(argv.end(), plain.begin(), plain.end());
  return argv;
}

std::unique_ptr<TmuxSession> GoalInTmux::start_in(const fs::path& cwd, bool fallback) {
  auto app = std::make_unique<TmuxSession>(program(fallback), cwd, env_, 150, 60);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The
  // session is therefore returned even when the sign-in never showed.
  EXPECT_TRUE(app->wait_for_text("successfully logged in as goal@example.com")) << app->last_screen();
  return app;
}

// The path is made canonical because the records name the index by its full path; a temporary
// folder reached through a link would give another spelling.
StagedProject::StagedProject() : path(fs::canonical(dir.path())) {
  write_text(path / "a.txt", "a\n");
  git({"init", "-q", "-b", "main"});
  git({"-c", "user.email=dev@example.com", "-c", "user.name=Dev", "add", "a.txt"});
  git({"-c", "user.email=dev@example.com", "-c", "user.name=Dev", "commit", "-q", "-m", "init"});
  write_text(path / "a.txt", "the user's\n");
  git({"add", "a.txt"});
  fs::create_directories(path / ".zembra/checkpoints");
  // Read after the last `git add`: the raw bytes matter, since forged_record takes their digest,
  // and a git command that rewrites the index would make them differ from the file.
  index = read_text(path / ".git/index");
  head = rstrip_lines(git({"rev-parse", "HEAD"}).output);
}

CommandResult StagedProject::git(std::vector<std::string> args) const {
  args.insert(args.begin(), {"git", "-C", path.string()});
  return run_command(args);
}

// Two lines of JSON, each ended by a newline: the first names the index file, the digest of the
// forged bytes and HEAD, the second the digest of the index as it was when the project was built.
std::string StagedProject::forged_record(const std::string& forged_index) const {
  return Json{{"index", (path / ".git/index").string()},
              {"user", checkpoint_seal::digest(forged_index)},
              {"head", head}}
             .dump() +
         "\n" + Json{{"staged", checkpoint_seal::digest(index)}}.dump() + "\n";
}

void GoalInTmux::wait_for_greet_goal_end(TmuxSession& app) {
  ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", 180s)) << app.last_screen() << script_state().dump(2);
  // A request that no turn of the script matched counts as a miss, so a goal that ended in spite
  // of one still fails here.
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
}

void GoalInTmux::finish_greet_goal_and_quit(TmuxSession& app) {
  ASSERT_NO_FATAL_FAILURE(wait_for_greet_goal_end(app));
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
}

std::unique_ptr<TmuxSession> GoalInTmux::start() {
  auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string(), "--no-index"},
                                           project_.path(), env_, 150, 60);
  EXPECT_TRUE(app->wait_for_text("successfully logged in as goal@example.com")) << app->last_screen();
  return app;
}

void GoalInTmux::run_goal_to_acceptance(TmuxSession& app) {
  ASSERT_NO_FATAL_FAILURE(enter_goal(app, "Add a greet(name) function to app.py"));
  answer_questions_and_accept(app);
}

// Q1 comes from the script, while Q2 is the program's own question, and C-s with nothing typed
// leaves it blank. This returns right after the "y", so the caller has to wait for what follows.
void GoalInTmux::answer_questions_and_accept(TmuxSession& app) {
  ASSERT_TRUE(app.wait_for_text("Q1: Which greeting should greet(name) return?", 60s)) << app.last_screen();
  app.type("Hello, <name>!");
  app.send_keys({"C-s"});
  ASSERT_TRUE(app.wait_for_text("Q2: Is there anything else you'd like to add?")) << app.last_screen();
  app.send_keys({"C-s"});
  ASSERT_TRUE(app.wait_for_text("Do you accept the proposal?", 60s)) << app.last_screen();
  app.send_keys({"y"});
}

Json GoalInTmux::script_state() { return standin_->control("GET", "/_standin/model-script"); }

// For "openai_relay" the path is "/v1_19_openai_relay". The opened body is preferred, then the
// plain one; a request with neither still takes a place in the list, as null.
std::vector<Json> GoalInTmux::relay_bodies(const std::string& relay) {
  std::vector<Json> out;
  const std::string path = "/v1_19_" + relay;
  for (const auto& r : standin_->requests())
    if (r["path"] == path) out.push_back(r.contains("sealed_json") ? r["sealed_json"] : r.value("json", Json(nullptr)));
  return out;
}

// Outputs repeat because each request carries the conversation so far: after two tool calls with
// answers A and B, three requests give A, A, B. Look for a text in the list rather than counting
// entries.
std::vector<std::string> GoalInTmux::tool_outputs(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& body : relay_bodies("openai_relay")) {
    const Json input = body.value("call_params", Json::object()).value("input", Json::array());
    if (!input.is_array()) continue;
    for (const auto& item : input)
      if (item.is_object() && item.value("type", "") == "function_call_output" &&
          item.value("output", "").starts_with(prefix))
        out.push_back(item.value("output", ""));
  }
  return out;
}

// The filter finds git as its parent and reads its command line with the NULs turned into spaces,
// so " commit " matches a whole argument, even the last. The log file doubles as the mark that the
// slow run has happened, and is written before the sleep so that the test can act during it.
void GoalInTmux::slow_commit_filter(int seconds, const std::string& files) {
  commit_log_ = home_.path() / "commit-filter.log";
  const fs::path script = home_.path() / "slow-filter.sh";
  write_text(script, "#!/bin/sh\n"
                     "if tr '\\0' ' ' < /proc/$PPID/cmdline | grep -q ' commit ' && [ ! -e '" +
                         commit_log_.string() + "' ]; then\n"
                         "  echo $PPID > '" + commit_log_.string() + "'\n"
                         "  sleep " + std::to_string(seconds) + "\n"
                         "fi\n"
                         "exec cat\n");
  fs::permissions(script, fs::perms::owner_all);
  write_text(project() / ".gitattributes", files + " filter=slow\n");
  git({"add", ".gitattributes"});
  git({"commit", "-q", "-m", "attributes"});
  // Configured only after the attributes are committed: set earlier, the filter could take this
  // method's own commit for the first one and use up the slow run.
  git({"config", "filter.slow.clean", script.string()});
}

pid_t GoalInTmux::wait_for_slow_commit() {
  // 1200 rounds of 100 ms make about two minutes. A log that is missing or still empty yields no
  // number and is read again in the next round.
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(commit_log_);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

// The pane's process is the shell, and the kernel lists its children by pid; the first is taken.
// The result is 0 where there is no child yet.
pid_t GoalInTmux::program_pid(const TmuxSession& app) {
  const auto panes = app.tmux({"list-panes", "-a", "-F", "#{pane_pid}"});
  const std::string shell = panes.output.substr(0, panes.output.find('\n'));
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  pid_t pid = 0;
  children >> pid;
  // Started with bubblewrap hidden (program(true)), the program is the outer bubblewrap's child.
  std::error_code ec;
  if (pid > 0 && fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), bwrap::program(), ec)) {
    std::ifstream inner("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    inner >> child;
    pid = child;
  }
  return pid;
}

bool GoalInTmux::kill_program(const TmuxSession& app) {
  const pid_t pid = program_pid(app);
  // The check for a positive pid matters: kill with 0 would signal the test's own process group.
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
  // Signal 0 only asks whether the process exists. A killed process still does until its parent
  // has collected it, so the wait ends after that.
  return testkit::wait_until([pid] { return ::kill(pid, 0) != 0; });
}

std::unique_ptr<TmuxSession> GoalInTmux::start_again() {
  return std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string(), "--no-index"}, project(),
                                       env_, 150, 60);
}

std::string GoalInTmux::squeezed(std::string text) {
  // The parameter is unsigned because isspace is undefined for negative values, which bytes of
  // UTF-8 text can be as plain char.
  std::erase_if(text, [](unsigned char ch) { return std::isspace(ch) != 0; });
  return text;
}

std::unique_ptr<TmuxSession> GoalInTmux::start_to_offer(const std::string& offer) {
  auto again = start_again();
  // Both sides are squeezed, so "keep the" broken over two lines still matches as "keepthe".
  EXPECT_TRUE(again->wait_for(
      [&](const std::string& screen) { return squeezed(screen).find(squeezed(offer)) != std::string::npos; }, 60s))
      << again->last_screen();
  EXPECT_TRUE(again->wait_for_text("Press 'R' or 'K' to make your choice")) << again->last_screen();
  return again;
}

}  // namespace zembra::test
