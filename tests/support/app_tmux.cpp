#include "support/app_tmux.hpp"

#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include "platform/process/process.hpp"
#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"
#include "support/leftover_watch.hpp"

extern char** environ;

namespace zembra::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
  testkit::leftovers::own_folder(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  testkit::leftovers::forget_folder(path_);
}

CommandResult run_command(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  testkit::add_null_stdin(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CommandResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quote_for_shell(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

TmuxSession::TmuxSession(const std::vector<std::string>& argv, const fs::path& cwd,
                         const std::map<std::string, std::string>& env, int cols, int rows) {
  static std::atomic<int> counter{0};
  number_ = counter++;
  runs_zembra_ = !argv.empty() && argv.front() == zembra_binary().string();
  socket_ = server_dir_.path() / "socket";
  if (socket_.native().size() >= sizeof(sockaddr_un::sun_path))
    throw std::runtime_error("the private tmux server's socket path " + socket_.string() + " is longer than a socket's " +
                             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes: choose a shorter TMPDIR");
  target_ = "app";
  reach_ = {"env", "-u", "TMUX", "-u", "TMUX_PANE", "TMUX_TMPDIR=" + server_dir_.path().string(),
            "tmux", "-S", socket_.string()};
  if (auto logs = env.find("ZEMBRA_LOG_DIR"); logs != env.end()) logs_ = logs->second;
  // tmux runs the pane's command through a shell: one quoted command line with `env`, which the
  // shell replaces by the exit witness, the program's parent. When the program ends the witness
  // records how (read to tell a crash, or an end by a signal the program should have survived),
  // prints the status on the (restored) screen and keeps the pane. The witness outlives the
  // server's hang-up until the program has ended, so that end is known too.
  std::map<std::string, std::string> pane_env = env;
  if (testkit::kSanitizedBuild) {
    // The sanitizers' reports (a leak found as the program ends, a fault) go to files of the
    // session's, not to the pane, whose screen is gone by the time a program ended by the server's
    // hang-up writes them: the session fails the running test with them when it goes.
    std::string options = env.contains("ASAN_OPTIONS") ? env.at("ASAN_OPTIONS") : "";
    if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && !env.contains("ASAN_OPTIONS"))
      options = given;
    pane_env["ASAN_OPTIONS"] =
        options + (options.empty() ? "" : ":") + "log_path=\"" + (status_dir_.path() / kSanitizerReport).string() + "\"";
  }
  std::string command = "exec env";
  for (const auto& [k, v] : pane_env) command += " " + quote_for_shell(k + "=" + v);
  command += " " + quote_for_shell((zembra_binary().parent_path() / "zembra-exit_witness").string()) + " " +
             quote_for_shell((status_dir_.path() / "status").string());
  for (const auto& a : argv) command += " " + quote_for_shell(a);
  // Known to the test program's watch before it exists: a program stopped from now on leaves no
  // server behind.
  testkit::leftovers::own_tmux_server(reach_);
  auto r = tmux({"-f", "/dev/null", "new-session", "-d", "-s", target_, "-x", std::to_string(cols), "-y",
                 std::to_string(rows), "-c", cwd.string(), command});
  if (r.status != 0) {
    tmux({"kill-server"});
    testkit::leftovers::forget_tmux_server(reach_);
    throw std::runtime_error("tmux new-session failed on the private server at " + socket_.string());
  }
  try {
    server_ = std::stoi(tmux({"display-message", "-p", "#{pid}"}).output);
    server_start_ = proc::start_ticks(server_);
  } catch (...) {
    server_ = -1;
  }
  if (server_ <= 0 || server_start_ == 0)
    ADD_FAILURE() << "the private tmux server at " << socket_.string() << " ended as its session started";
  tmux({"set-option", "-t", target_, "window-size", "manual"});
  try {
    pane_session_ = std::stol(tmux({"display-message", "-p", "-t", target_, "#{pane_pid}"}).output);
  } catch (...) {
    pane_session_ = -1;
  }
}

TmuxSession::~TmuxSession() {
  const std::string crash = crash_report();
  if (!crash.empty()) ADD_FAILURE() << crash << "\n" << capture();
  // The program the pane's witness runs, and when it started: a sanitised program may leave the
  // session to check for leaks as it ends, and is waited for all the same.
  std::vector<std::pair<pid_t, unsigned long long>> programs;
  if (pane_session_ > 0) {
    std::ifstream children("/proc/" + std::to_string(pane_session_) + "/task/" + std::to_string(pane_session_) +
                           "/children");
    for (pid_t pid = 0; children >> pid;) programs.emplace_back(pid, proc::start_ticks(pid));
  }
  tmux({"kill-server"});
  // The pane's witness leads a session of its own; its program ends on the server's hang-up, and
  // the witness once it has seen that end. The program's last log lines are written by then, and
  // nothing of its writes into the test's folders as it goes. A loaded machine (or a sanitised
  // build) may take many seconds over its end.
  auto program_gone = [&] {
    if (testkit::session_alive(pane_session_)) return false;
    for (const auto& [pid, started] : programs)
      if (started != 0 && proc::start_ticks(pid) == started) return false;
    return true;
  };
  if (pane_session_ > 0 && !testkit::wait_until(program_gone)) {
    ADD_FAILURE() << "the pane's program (its session " << pane_session_ << ") outlived the tmux server";
    if (testkit::session_alive(pane_session_)) ::kill(-static_cast<pid_t>(pane_session_), SIGKILL);
  }
  testkit::leftovers::forget_tmux_server(reach_);
  keep_logs();
  // Zembra holds the stop signals: a hang-up (the server's as the session goes included), or a
  // first SIGTERM or SIGINT, asks it to end, and it ends by its own exit.
  static constexpr int kStopSignals[] = {SIGHUP, SIGTERM, SIGINT};
  if (const std::optional<Ending> end = recorded_end();
      runs_zembra_ && end && end->by_signal &&
      std::find(std::begin(kStopSignals), std::end(kStopSignals), end->number) != std::end(kStopSignals))
    ADD_FAILURE() << "zembra was ended by signal " << end->number << " (SIG" << ::sigabbrev_np(end->number)
                  << ") instead of ending by its own exit";
  const std::string reports = sanitizer_reports();
  if (!reports.empty()) ADD_FAILURE() << "a sanitizer reported on the program in the pane:\n" << reports;
}

std::string TmuxSession::sanitizer_reports() const {
  // One file per process that reported ("<name>.<pid>"), the first 16 KiB of each.
  std::string text;
  std::error_code ec;
  for (fs::directory_iterator it(status_dir_.path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(std::string(kSanitizerReport) + ".")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string report(16 * 1024, '\0');
    in.read(report.data(), static_cast<std::streamsize>(report.size()));
    report.resize(static_cast<std::size_t>(in.gcount()));
    text += "--- " + it->path().filename().string() + "\n" + report + "\n";
  }
  return text;
}

void TmuxSession::keep_logs() const {
  // The program logged into a folder of the test's (in a home that goes with the test): kept with
  // the test's logs, which go again when the test passes. A program given no folder logged into
  // the test program's own.
  std::error_code ec;
  const fs::path kept = testkit::test_log_folder();
  if (logs_.empty() || kept.empty() || !fs::is_directory(logs_, ec) || fs::is_empty(logs_, ec)) return;
  const fs::path into = kept / ("session-" + std::to_string(number_));
  fs::create_directories(into, ec);
  fs::copy(logs_, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
}

CommandResult TmuxSession::tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), reach_.begin(), reach_.end());
  return run_command(args);
}

std::string TmuxSession::server_report() const {
  if (server_ <= 0) return {};
  std::error_code ec;
  const bool ended = proc::start_ticks(server_) != server_start_;
  if (!ended && fs::exists(socket_, ec)) return {};
  return "the test's private tmux server (socket " + socket_.string() + ", pid " + std::to_string(server_) + ") " +
         (ended ? "has ended" : "can no longer be reached: its socket is gone") + " while its session lasts" +
         (fs::exists(server_dir_.path(), ec) ? "" : "; its folder " + server_dir_.path().string() + " was removed");
}

void TmuxSession::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", target_};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxSession::type(const std::string& text) { tmux({"send-keys", "-t", target_, "-l", text}); }

void TmuxSession::paste(const std::string& text) {
  tmux({"set-buffer", "-b", "e2e", text});
  tmux({"paste-buffer", "-p", "-b", "e2e", "-t", target_});
}

void TmuxSession::resize(int cols, int rows) {
  tmux({"resize-window", "-t", target_, "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string TmuxSession::capture() const { return tmux({"capture-pane", "-p", "-t", target_}).output; }
std::string TmuxSession::capture_styled() const {
  return tmux({"capture-pane", "-p", "-e", "-t", target_}).output;
}

bool TmuxSession::wait_for(const std::function<bool(const std::string&)>& ok, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string crash = crash_report();
    last_screen_ = capture();
    if (ok(last_screen_)) return true;
    if (!crash.empty()) {
      // A crashed program shows nothing more: say why at once, in the failure message.
      last_screen_ += "\n" + crash + "\n";
      return false;
    }
    if (const std::string gone = server_report(); !gone.empty()) {
      // Nor does a server that has gone.
      last_screen_ += "\n" + gone + "\n";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TmuxSession::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

namespace {
constexpr std::string_view kExitMarker = "[program exited: ";
}  // namespace

bool TmuxSession::program_running() const { return capture().find(kExitMarker) == std::string::npos; }

bool TmuxSession::wait_for_exit(std::chrono::milliseconds timeout) {
  return wait_for([](const std::string& s) { return s.find(kExitMarker) != std::string::npos; }, timeout);
}

int TmuxSession::exit_status() const {
  std::string screen = capture();
  auto at = screen.find(kExitMarker);
  if (at == std::string::npos) return -1;
  try {
    return std::stoi(screen.substr(at + kExitMarker.size()));
  } catch (...) {
    return -1;
  }
}

std::optional<TmuxSession::Ending> TmuxSession::recorded_end() const {
  std::ifstream in(status_dir_.path() / "status");
  std::string how;
  Ending end;
  if (!(in >> how >> end.number) || (how != "exit" && how != "signal")) return std::nullopt;
  end.by_signal = how == "signal";
  return end;
}

std::optional<int> TmuxSession::recorded_status() const {
  const std::optional<Ending> end = recorded_end();
  if (!end) return std::nullopt;
  return end->by_signal ? 128 + end->number : end->number;
}

std::string TmuxSession::crash_report() const {
  const std::optional<int> status = recorded_status();
  // 128 + N for a program ended by signal N, as a shell gives it. These signals are faults of the
  // program (SIGXFSZ: a write past the file-size limit that ended it instead of failing); the
  // others are judged as the session goes.
  if (!status || *status <= 128) return {};
  const int sig = *status - 128;
  static constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGXFSZ};
  if (std::find(std::begin(kFaultSignals), std::end(kFaultSignals), sig) == std::end(kFaultSignals)) return {};
  const char* name = ::sigabbrev_np(sig);
  return "the program crashed: ended by signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ", " +
         ::strsignal(sig) + "), exit status " + std::to_string(*status);
}

fs::path zembra_binary() {
  if (const char* dir = std::getenv("ZEMBRA_TEST_BIN_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir) / "zembra";
  return fs::read_symlink("/proc/self/exe").parent_path() / "zembra";
}

std::string sgr_before(const std::string& styled, const std::string& text) {
  const auto at = styled.find(text);
  if (at == std::string::npos) return "<missing>";
  std::size_t begin = at;
  while (begin > 0 && styled[begin - 1] == 'm') {
    const auto esc = styled.rfind("\x1b[", begin - 1);
    if (esc == std::string::npos) break;
    const std::string body = styled.substr(esc + 2, begin - 1 - (esc + 2));
    if (body.find_first_not_of("0123456789;") != std::string::npos) break;
    begin = esc;
  }
  return styled.substr(begin, at - begin);
}

bool sgr_sets(const std::string& sgr, int code) {
  std::string params;
  for (std::size_t i = 0; (i = sgr.find("\x1b[", i)) != std::string::npos; i += 2) {
    const auto end = sgr.find('m', i);
    params += ";" + sgr.substr(i + 2, end - i - 2) + ";";
  }
  if (params.find(";" + std::to_string(code) + ";") != std::string::npos) return true;
  return code >= 30 && code <= 37 && params.find(";38;5;" + std::to_string(code - 30) + ";") != std::string::npos;
}

}  // namespace zembra::test
