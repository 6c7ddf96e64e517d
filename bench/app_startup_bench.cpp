// Start-up and idle cost of the real program: time from process start to the first full frame
// (the welcome text on screen), and CPU used while the prompt waits with nothing happening.
//
//   app_startup_bench [path/to/zembra] [runs]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')'. Skipping it and the space after it makes field 3, the state, the first one read.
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

// -1 marks a figure that was not measured; main drops runs whose first_frame_ms stayed negative.
struct Run {
  double first_frame_ms = -1;
  double idle_cpu_percent = -1;
};

// Runs the program once on a pseudo-terminal of 40 rows and 120 columns, watches its output for
// the prompt, optionally samples idle CPU, then asks it to quit and reaps it.
Run run_once(const std::string& binary, const fs::path& home, const fs::path& project, bool measure_idle) {
  winsize size{40, 120, 0, 0};
  int master = -1;
  // Taken before the fork, so the figure includes fork, exec and loading.
  auto start = Clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("ZEMBRA_LOG_DIR", (home / "logs").c_str(), 1);
    setenv("ZEMBRA_README_URL", "", 1);
    setenv("TERM", "xterm-256color", 1);
    // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the parent.
    if (chdir(project.c_str()) != 0) _exit(127);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Run run;
  std::string seen;
  char buf[65536];
  // Drains the terminal until `until` appears (true), the limit passes (true only if `until` is
  // empty), or the read ends or fails (false). Polling in 20 ms slices keeps the deadline checked
  // while the program is silent.
  auto read_for = [&](std::chrono::milliseconds limit, const std::string& until) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        // Output accumulates across reads, so text split between two of them is still found.
        seen.append(buf, size_t(n));
        if (!until.empty() && seen.find(until) != std::string::npos) return true;
      }
    }
    return until.empty();
  };
  // The prompt's placeholder is drawn in the same frame as the welcome text (its first letter
  // carries the cursor's style, so look for the rest).
  if (read_for(std::chrono::seconds(10), "nter a command")) {
    run.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  if (measure_idle) {
    read_for(std::chrono::milliseconds(500), "");  // let the start-up tasks finish
    double before = cpu_seconds(pid);
    auto t0 = Clock::now();
    // Reading rather than sleeping keeps a full terminal buffer from blocking the program.
    read_for(std::chrono::seconds(3), "");
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example, 0.03 s of CPU over 3 s of wall time gives 1 %.
    run.idle_cpu_percent = 100.0 * (cpu_seconds(pid) - before) / wall;
  }
  const char quit = 0x11;  // Ctrl+Q
  (void)!write(master, &quit, 1);
  // At most 100 waits of 50 ms, about 5 s, before the program is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    read_for(std::chrono::milliseconds(50), "");
    if (i == 99) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  close(master);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Made absolute because the child changes folder before execl, which would break a relative
  // path.
  std::string binary = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "zembra").string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  fs::path base = fs::temp_directory_path() / ("zembra-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "home");
  fs::create_directories(base / "project");

  std::vector<double> frames;
  for (int i = 0; i < runs; ++i) {
    Run r = run_once(binary, base / "home", base / "project", false);
    if (r.first_frame_ms >= 0) frames.push_back(r.first_frame_ms);
  }
  Run idle = run_once(binary, base / "home", base / "project", true);
  fs::remove_all(base);

  // Also covers a run count of 0, and guards the indexing below.
  if (frames.empty()) {
    std::printf("no frame seen: is %s the zembra program?\n", binary.c_str());
    return 1;
  }
  std::sort(frames.begin(), frames.end());
  std::printf("first full frame after process start: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n",
              frames[frames.size() / 2], frames.front(), frames.back(), frames.size());
  std::printf("idle CPU at the ready prompt: %.2f %% of one core over 3 s\n", idle.idle_cpu_percent);
  return 0;
}
