#pragma once

// What the benchmarks measure of themselves: wall and CPU time, resident memory, machine load.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The median of `samples` (none: 0).
inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// User and system CPU time of this process so far, all threads: the figure that does not depend
// on what else the machine runs.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// "VmHWM" (peak) or "VmRSS" (now) of this process, in MB.
inline double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
  }
  return -1;
}

// The machine's load averages as /proc/loadavg gives them, with a line end.
inline std::string machine_load() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s + "\n";
}

// A folder of the benchmark's own, made under ZEMBRA_BENCH_OUTSIDE_DIR (else the working folder)
// and removed however the benchmark ends (a failed step ends it with std::exit); empty where it
// could not be made.
inline std::filesystem::path own_folder(const char* prefix) {
  const char* outside = std::getenv("ZEMBRA_BENCH_OUTSIDE_DIR");
  std::string pattern =
      (std::filesystem::absolute(outside && *outside ? outside : ".") / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return {};
  }
  static std::filesystem::path top;
  top = std::filesystem::canonical(pattern);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  });
  return top;
}

}  // namespace bench
