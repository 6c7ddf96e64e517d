// What judging the state and log folders costs at start: the usual folder opened and placed in its
// own file system against the places commands may write (the mount table read once per judgement),
// as each run does once. Run in a temporary home with a project beside it.
//
// Usage: state_folder_bench [repetitions=200]
// Prints the median wall and CPU time of one judgement and the number of mounts in the table.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "platform/files/mount_table.hpp"
#include "sandbox/state_folder.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char pattern[] = "/tmp/state_folder_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path base = pattern;
  fs::create_directories(base / "home/.local/state");
  fs::create_directories(base / "project");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  std::vector<double> wall, cpu;
  for (int i = 0; i < repetitions; ++i) {
    zembra::state_folder::forget_for_tests();
    const auto t = bench::Clock::now();
    const double c = bench::cpu_seconds();
    const auto& held = zembra::state_folder::for_project(base / "project");
    if (held.fd < 0 || held.fallback) {
      std::fprintf(stderr, "the usual folder was refused: %s\n", held.why_not_usual.c_str());
      return 1;
    }
    wall.push_back(bench::seconds_since(t));
    cpu.push_back(bench::cpu_seconds() - c);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("mounts in the table: %zu\n", mount_table::read().size());
  std::printf("one judgement: median wall %.3f ms, CPU %.3f ms (%d repetitions)\n",
              wall[wall.size() / 2] * 1e3, cpu[cpu.size() / 2] * 1e3, repetitions);
  std::printf("load: %s", bench::machine_load().c_str());
  fs::remove_all(base);
  return 0;
}
