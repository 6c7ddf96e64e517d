// What one end watch costs: the time to start one and have it in place (this program's file
// started anew, up to its word that it waits) and to dismiss it, and the memory it holds while it
// waits. Every sandboxed command of the fallback starts one (the domain way two: the watch and the
// sentinel that proves the domain's scope).
//
// Usage: end_watch_bench [repetitions=200] [--own-file]
// Prints the median and 90th percentile of start and dismissal, and the watch's resident size,
// with this program's own beside it (the watch shares none of it). With --own-file, watches start
// as this program's own file, as they do where the kernel will not run a program from memory.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "platform/process/end_watch.hpp"

namespace {

double ms_since(bench::Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(bench::Clock::now() - t0).count();
}

double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

// VmRSS of another process, in kB.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--own-file")
      end_watch::start_as_own_file_for_tests(true);
    else
      repetitions = std::max(1, std::atoi(argv[i]));
  }
  std::printf("machine load: %s", bench::machine_load().c_str());
  std::vector<double> starts, dismissals;
  long watch_rss = 0;
  for (int i = 0; i < repetitions + 3; ++i) {
    const auto t0 = bench::Clock::now();
    auto watch = end_watch::Watch::start({});
    const double started = ms_since(t0);
    if (!watch) {
      std::perror("Watch::start");
      return 1;
    }
    if (i == 0) watch_rss = rss_kb(watch->pid());
    const auto t1 = bench::Clock::now();
    watch->dismiss();
    const double dismissed = ms_since(t1);
    if (i >= 3) {  // warm-up left out
      starts.push_back(started);
      dismissals.push_back(dismissed);
    }
  }
  std::printf("start, until in place: median %.2f ms, p90 %.2f ms\n", percentile(starts, 0.5), percentile(starts, 0.9));
  std::printf("dismissal: median %.2f ms, p90 %.2f ms\n", percentile(dismissals, 0.5), percentile(dismissals, 0.9));
  std::printf("a waiting watch's resident size: %ld kB (this program's: %.0f kB)\n", watch_rss,
              bench::status_mb("VmRSS:") * 1024);
  return 0;
}
