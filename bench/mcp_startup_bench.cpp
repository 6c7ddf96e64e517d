// Start-up with MCP servers configured: time from process start to the first full frame with the
// ready prompt, with no server and with three stdio servers (server-everything, trusted), and the
// CPU the program uses while idle with the three servers connected.
//
//   mcp_startup_bench [path/to/zembra] [runs]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/mcp_settings.hpp"
#include "foundation/build_info.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time used so far by `pid` itself, all its threads together; its child processes are not in
// these two fields. Example: 30 user and 20 system ticks at 100 ticks a second give 0.5 s.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // split only after the last ')'. What follows begins at field 3, the state, hence the loop's
  // start; 14 and 15 are user and system time in clock ticks.
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Direct children of `pid` whose command line names server-everything.
int servers_running(pid_t pid) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only entries made of digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    std::ifstream stat(entry.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    // A process may end between the listing and the reads; its stat then reads as empty and it is
    // passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    int ppid = 0;
    // The two fields after the command name are the state and the parent's id.
    rest >> state >> ppid;
    if (ppid == pid && line.find("server-everything") != std::string::npos) ++count;
  }
  return count;
}

// Negative values mean not measured: main leaves a run with a negative prompt_ms out of the
// median.
struct Run {
  double prompt_ms = -1;
  double idle_cpu_percent = -1;
  int servers = 0;
};

// Runs the program once on a terminal of its own, from start to exit. The clock starts before the
// fork, so process creation and loading count towards the prompt time.
Run run_once(const std::string& binary, const fs::path& home, const fs::path& project, bool measure_idle) {
  winsize size{40, 120, 0, 0};
  int master = -1;
  auto start = Clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("ZEMBRA_LOG_DIR", (home / "logs").c_str(), 1);
    setenv("ZEMBRA_README_URL", "", 1);
    setenv("TERM", "xterm-256color", 1);
    if (chdir(project.c_str()) != 0) _exit(127);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit ends the forked copy without flushing output buffers
    // inherited from the bench, which would print their text twice.
    _exit(127);
  }
  Run run;
  std::string seen;
  char buf[65536];
  // Reads the program's output for up to `limit`. With a text in `until`, true means it was seen
  // and false that time ran out or the terminal closed. With an empty one it just keeps the
  // terminal drained for the whole time, so the program never blocks on a full buffer. The text is
  // sought in all output so far, so one split between two reads is still found.
  auto read_for = [&](std::chrono::milliseconds limit, const std::string& until) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      // The short wait lets the deadline be checked even when the program prints nothing.
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, size_t(n));
        if (!until.empty() && seen.find(until) != std::string::npos) return true;
      }
    }
    return until.empty();
  };
  if (read_for(std::chrono::seconds(10), "nter a command"))
    run.prompt_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (measure_idle) {
    read_for(std::chrono::seconds(6), "");  // the servers connect and their tools are listed
    run.servers = servers_running(pid);
    double before = cpu_seconds(pid);
    auto t0 = Clock::now();
    read_for(std::chrono::seconds(5), "");
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Divided by the measured wall time, not the nominal 5 s: 0.05 CPU-seconds over 5 s is 1 %.
    run.idle_cpu_percent = 100.0 * (cpu_seconds(pid) - before) / wall;
  }
  const char quit = 0x11;  // Ctrl+Q
  (void)!write(master, &quit, 1);
  // Output is still drained between the checks, since a program blocked on writing its last frame
  // could not exit. The last round kills and reaps it, so no run leaves a process behind.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    read_for(std::chrono::milliseconds(50), "");
    if (i == 199) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  close(master);
  return run;
}

// Sorts its own copy. With an even count the median is the upper of the middle two: of 10 runs,
// the sixth smallest.
void summary(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%s: no prompt seen\n", label);
    return;
  }
  std::printf("%s: first frame with the prompt after %.1f ms median (min %.1f, max %.1f, %zu runs)\n", label,
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Made absolute because the child changes to the project folder before exec, where a relative
  // path would no longer lead to the program.
  std::string binary = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "zembra").string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  fs::path base = fs::temp_directory_path() / ("zembra-mcp-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "home");
  fs::create_directories(base / "empty");
  fs::create_directories(base / "three/.zembra");

  const std::string everything =
      (fs::path(ZEMBRA_DEPS_DIR) / "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
  nlohmann::ordered_json config = {{"mcpServers", nlohmann::ordered_json::object()}};
  for (const char* name : {"one", "two", "three"})
    config["mcpServers"][name] = {{"command", "node"}, {"args", {everything, "stdio"}}};
  std::ofstream(base / "three/.zembra/mcp.json") << config.dump();
  // Trusted beforehand, as a user's earlier answer leaves it.
  auto settings = zembra::config::load_mcp_settings(base / "three");
  nlohmann::ordered_json user = {{"mcp_trust", {{(base / "three").string(), settings.fingerprints}}}};
  std::ofstream(base / "home/.zembra.json") << user.dump();

  std::vector<double> none, three;
  // The two cases take turns, so a drift in the machine's load falls on both alike.
  for (int i = 0; i < runs; ++i) {
    Run a = run_once(binary, base / "home", base / "empty", false);
    if (a.prompt_ms >= 0) none.push_back(a.prompt_ms);
    Run b = run_once(binary, base / "home", base / "three", false);
    if (b.prompt_ms >= 0) three.push_back(b.prompt_ms);
  }
  Run idle = run_once(binary, base / "home", base / "three", true);
  fs::remove_all(base);

  summary("no MCP server", none);
  summary("three stdio MCP servers", three);
  std::printf("idle CPU with %d servers connected: %.2f %% of one core over 5 s\n", idle.servers, idle.idle_cpu_percent);
  return 0;
}
