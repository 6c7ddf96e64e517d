// Cost of checkpoint operations against the size of the project: a checkpoint should cost work in
// proportion to the files it records, not to the files the project holds.
//
// Usage: checkpoints_bench [files_in_large_project=20000] [repetitions=30]
// Generates a small (1,000 files) and a large project in a temporary folder and times, for each:
// creating a checkpoint of 5 files, first copies of 5 more files, making and booking a 20-line
// change as the file tools do, and a revert of those 10 files. Then, in the large project, one
// checkpoint takes every file, one at a time as the file tools add them: an add should cost the
// same whether the checkpoint holds ten files or all of them. Last, a failed attempt's revert of
// 1,000 files the goal's file tools changed, each judged (is it still what the goal left?) as it
// is put back: it should cost in proportion to the files put back.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoints/checkpoints.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string file_body(int n) {
  std::string body;
  for (int line = 0; line < 40; ++line)
    body += "line " + std::to_string(line) + " of file " + std::to_string(n) + "\n";
  return body;
}

// Files spread over nested folders, 50 per folder, 4 KB-ish each.
std::vector<std::string> generate_project(const fs::path& root, int files) {
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    const std::string relative = "src/pkg" + std::to_string(i / 2500) + "/mod" +
                                 std::to_string(i / 50) + "/file" + std::to_string(i) + ".py";
    write_file(root / relative, file_body(i));
    paths.push_back(relative);
  }
  return paths;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct Figures {
  double create = 0, add = 0, record = 0, revert = 0;
};

Figures measure(const fs::path& root, const std::vector<std::string>& paths, int repetitions) {
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  zembra::init_state(std::move(session));
  std::vector<double> create, add, record, revert;
  // Every repetition works on files no earlier one touched: rewriting a file again right after it
  // was rewritten makes some file systems flush it, which would time the disk, not the checkpoints.
  const std::size_t step =
      std::max<std::size_t>(1, paths.size() / (static_cast<std::size_t>(repetitions) * 10));
  auto pick = [&](int r, int k) {
    return paths[((static_cast<std::size_t>(r) * 10 + k) * step) % paths.size()];
  };
  for (int r = 0; r < repetitions; ++r) {
    std::vector<std::string> saved;
    for (int k = 0; k < 5; ++k) saved.push_back(pick(r, k));
    auto t0 = Clock::now();
    rt::run_until_complete(zembra::create_new_checkpoint(saved));
    auto t1 = Clock::now();
    for (int k = 5; k < 10; ++k) {
      rt::run_until_complete(zembra::add_file_to_checkpoint(pick(r, k)));
    }
    auto t2 = Clock::now();
    const std::string& changed = saved.front();
    const std::string before = file_body(0);
    std::string after = before;
    for (int line = 0; line < 10; ++line) after += "added " + std::to_string(line) + "\n";
    // As the file tools make a change: what the path is made to hold noted around the write.
    zembra::ChangeNote note = rt::run_until_complete(zembra::add_file_to_checkpoint(changed));
    note.before_write(after);
    write_file(root / changed, after);
    note.made();
    rt::run_until_complete(zembra::record_file_change(changed, before, after));
    auto t3 = Clock::now();
    rt::run_until_complete(zembra::revert_to_checkpoint());
    auto t4 = Clock::now();
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    create.push_back(ms(t0, t1));
    add.push_back(ms(t1, t2));
    record.push_back(ms(t2, t3));
    revert.push_back(ms(t3, t4));
  }
  zembra::reset_state_for_tests();
  return {median_ms(create), median_ms(add), median_ms(record), median_ms(revert)};
}

// One checkpoint takes every file of the project, each added as a file tool adds it; the milliseconds
// of the first and of the last 100 adds, and the seconds of them all.
struct WholeFigures {
  double first = 0, last = 0, total = 0;
};

WholeFigures measure_whole(const fs::path& root, const std::vector<std::string>& paths) {
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  zembra::init_state(std::move(session));
  rt::run_until_complete(zembra::create_new_checkpoint({}));
  const std::size_t window = std::min<std::size_t>(100, paths.size() / 2);
  WholeFigures figures;
  const auto began = Clock::now();
  auto window_began = began;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i == paths.size() - window) window_began = Clock::now();
    rt::run_until_complete(zembra::add_file_to_checkpoint(paths[i]));
    if (i + 1 == window)
      figures.first = std::chrono::duration<double, std::milli>(Clock::now() - began).count() / window;
  }
  const auto ended = Clock::now();
  figures.last = std::chrono::duration<double, std::milli>(ended - window_began).count() / window;
  figures.total = std::chrono::duration<double>(ended - began).count();
  zembra::reset_state_for_tests();
  return figures;
}

// A checkpoint of `count` files, each then changed as the file tools change it, and the revert of
// the attempt: its milliseconds.
double measure_changed_revert(const fs::path& root, const std::vector<std::string>& paths, std::size_t count) {
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  zembra::init_state(std::move(session));
  const std::vector<std::string> changed(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(count));
  rt::run_until_complete(zembra::create_new_checkpoint(changed));
  for (const auto& path : changed) {
    const std::string after = file_body(0) + "changed by the goal\n";
    zembra::ChangeNote note = rt::run_until_complete(zembra::add_file_to_checkpoint(path));
    note.before_write(after);
    write_file(root / path, after);
    note.made();
  }
  const auto began = Clock::now();
  rt::run_until_complete(zembra::revert_to_checkpoint());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  zembra::reset_state_for_tests();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 30;
  char pattern[] = "/tmp/checkpoints_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path base = pattern;

  std::printf("%-10s %14s %18s %16s %14s\n", "files", "create(5) ms", "first copies(5) ms",
              "book change ms", "revert(10) ms");
  for (const int files : {1000, large}) {
    const fs::path root = base / ("p" + std::to_string(files));
    const auto generated_at = Clock::now();
    const auto paths = generate_project(root, files);
    const double generation = std::chrono::duration<double>(Clock::now() - generated_at).count();
    const Figures f = measure(root, paths, repetitions);
    std::printf("%-10d %14.3f %18.3f %16.3f %14.3f   (project generated in %.1f s)\n", files,
                f.create, f.add, f.record, f.revert, generation);
    if (files == large) {
      const WholeFigures whole = measure_whole(root, paths);
      std::printf("one checkpoint of all %d files: first 100 adds %.3f ms each, last 100 %.3f ms each, "
                  "all in %.1f s\n",
                  files, whole.first, whole.last, whole.total);
      std::vector<double> reverts;
      for (int r = 0; r < 5; ++r) reverts.push_back(measure_changed_revert(root, paths, 1000));
      std::printf("a failed attempt's revert of 1000 files the goal changed: %.1f ms\n", median_ms(reverts));
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
