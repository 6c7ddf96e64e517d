// Cost a command of a goal pays for its notes in the goal's checkpoints: before it starts, what each
// of the goal's paths holds (looked at only where the change watch flagged it since its last look:
// its metadata; its content read only where that moved since it was last read) and the note that a
// command runs, in the newest seal that follows each path; once it has ended, what changed between
// the two (looked at only where the change watch flagged a path) and the note that it ended. It
// grows with what changed (and, by far less, with the goal's paths: the notes list each), never with
// the files the project holds nor with the checkpoints.
//
// Usage: goal_command_notes_bench [repetitions=30]
// For goals of 10, 1,000 and 10,000 paths of 1 KB (and 10 of 1 MB), with one checkpoint and with
// more (each following every path, as the automatic ones do): the median time of the two notes
// around one command that changes nothing, around one that changes one path, and around one that
// opens and reads every path (as a test run reads the sources), which the watch flags all.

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

struct Times {
  double unchanged_ms;
  double one_changed_ms;
  double all_read_ms;
};

Times measure(const fs::path& root, int paths, std::size_t size, int checkpoints, int repetitions) {
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  session->workflow.issue = nlohmann::ordered_json{{"goal", "bench"}};
  zembra::init_state(std::move(session));
  std::vector<std::string> files;
  for (int i = 0; i < paths; ++i) {
    files.push_back("src/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".py");
    fill_file(root / files.back(), size, static_cast<char>('a' + i % 26));
  }
  rt::run_until_complete(zembra::create_new_checkpoint(files));
  // As the file tools change them: each path followed from its record on.
  for (const auto& file : files) {
    zembra::ChangeNote note = rt::run_until_complete(zembra::add_file_to_checkpoint(file));
    const std::string text(size, 'z');
    note.before_write(text);
    fill_file(root / file, size, 'z');
    note.made();
  }
  // The automatic checkpoints after it, each of every path changed so far.
  for (int c = 1; c < checkpoints; ++c) rt::run_until_complete(zembra::create_new_checkpoint(files));
  auto once = [&](const char* line, bool read_all = false) {
    const auto t0 = Clock::now();
    const zembra::GoalCommandNote note = rt::run_until_complete(zembra::GoalCommandNote::opened());
    if (line != nullptr) fill_file(root / files.front(), size, line[0]);
    // Timed too, but far less than the notes' own looks at each path.
    if (read_all)
      for (const auto& file : files) std::ifstream(root / file).get();
    rt::run_until_complete(note.close());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  once(nullptr);  // the first reads every path once
  std::vector<double> unchanged;
  std::vector<double> one_changed;
  std::vector<double> all_read;
  for (int r = 0; r < repetitions; ++r) {
    unchanged.push_back(once(nullptr));
    one_changed.push_back(once(r % 2 == 0 ? "x" : "y"));
    all_read.push_back(once(nullptr, true));
  }
  zembra::close_goal_checkpoints();
  zembra::reset_state_for_tests();
  return {median_ms(unchanged), median_ms(one_changed), median_ms(all_read)};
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
  std::printf("%-8s %-10s %-12s %16s %20s %16s\n", "paths", "size", "checkpoints", "unchanged ms", "one changed ms",
              "all read ms");
  int n = 0;
  struct Case {
    int paths;
    std::size_t size;
    int checkpoints;
  };
  for (const Case c : {Case{10, 1024, 1}, Case{10, 1024, 60}, Case{1000, 1024, 1}, Case{1000, 1024, 60},
                       Case{10000, 1024, 1}, Case{10000, 1024, 10}, Case{10, std::size_t{1} << 20, 3}}) {
    const Times t = measure(base / ("p" + std::to_string(n++)), c.paths, c.size, c.checkpoints, repetitions);
    std::printf("%-8d %-10zu %-12d %16.3f %20.3f %16.3f\n", c.paths, c.size, c.checkpoints, t.unchanged_ms,
                t.one_changed_ms, t.all_read_ms);
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
