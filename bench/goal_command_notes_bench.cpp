// Cost a command of a goal pays for its notes in the goal's checkpoints: the note before it starts
// (synced) and, once it has ended, what each of the goal's paths holds (each read and hashed once)
// and the note that it ended. It grows with the goal's paths and their sizes, never with the files
// the project holds.
//
// Usage: goal_command_notes_bench [repetitions=30]
// For goals of 10 and 100 paths of about 4 KB, and of 10 paths of 1 MB, with one checkpoint and with
// three: the median time of the two notes around one command that changes nothing.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checkpoints/checkpoints.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `size` bytes of `fill` at `path`, as a change of a goal's file leaves it.
void fill_file(const fs::path& path, std::size_t size, char fill) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, fill);
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double measure(const fs::path& root, int paths, std::size_t size, int checkpoints, int repetitions) {
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  session->workflow.issue = nlohmann::ordered_json{{"goal", "bench"}};
  zembra::init_state(std::move(session));
  std::vector<std::string> files;
  for (int i = 0; i < paths; ++i) {
    files.push_back("src/file" + std::to_string(i) + ".py");
    fill_file(root / files.back(), size, static_cast<char>('a' + i % 26));
  }
  for (int c = 0; c < checkpoints; ++c) {
    rt::run_until_complete(zembra::create_new_checkpoint(files));
    // As the file tools change them: each path followed from its record on.
    for (const auto& file : files) {
      zembra::ChangeNote note = rt::run_until_complete(zembra::add_file_to_checkpoint(file));
      const std::string text(size, 'z');
      note.before_write(text);
      fill_file(root / file, size, 'z');
      note.made();
    }
  }
  std::vector<double> samples;
  for (int r = 0; r < repetitions; ++r) {
    const auto t0 = Clock::now();
    const zembra::GoalCommandNote note = rt::run_until_complete(zembra::GoalCommandNote::opened());
    rt::run_until_complete(note.close());
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  zembra::close_goal_checkpoints();
  zembra::reset_state_for_tests();
  return median_ms(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 30;
  char pattern[] = "/tmp/goal_command_notes_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path base = pattern;
  // The seals go to the state folder of a home of the bench's own.
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  std::printf("%-8s %-10s %-12s %16s\n", "paths", "size", "checkpoints", "notes ms");
  int n = 0;
  for (const auto& [paths, size] : {std::pair{10, std::size_t{4096}}, {100, std::size_t{4096}}, {10, std::size_t{1} << 20}})
    for (const int checkpoints : {1, 3}) {
      const double ms = measure(base / ("p" + std::to_string(n++)), paths, size, checkpoints, repetitions);
      std::printf("%-8d %-10zu %-12d %16.3f\n", paths, size, checkpoints, ms);
    }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
