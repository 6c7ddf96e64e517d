// What the walk for links in a folder hidden whole costs (src/sandbox/hidden_walk): a browser
// profile of 5,000 files in 100 folders and one of 500,000 in 5,000. Timed: the walk that keeps
// nothing (every folder listed, as a tree with a mount in it is walked), the first kept walk (every
// folder watched and listed), a later one with nothing changed, and one after a file was made in
// one folder (that folder listed again). Median of the repetitions, wall ms.
//
// The trees are made in the working folder, or in $ZEMBRA_BENCH_OUTSIDE_DIR, and removed at the end.
//
// Usage: hidden_walk_bench [repetitions=20]

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "sandbox/hidden_walk.hpp"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

double walk_ms(const fs::path& tree, const std::vector<mount_table::Mount>& mounts) {
  std::vector<fs::path> found;
  const auto t0 = Clock::now();
  if (!zembra::hidden_walk::links_within(tree, mounts, found)) {
    std::fprintf(stderr, "the walk was cut short\n");
    std::exit(1);
  }
  return bench::seconds_since(t0) * 1e3;
}

void time_tree(const fs::path& tree, int files, int folders, int repetitions) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / std::to_string(i % folders);
    if (i < folders) fs::create_directories(folder);
    std::ofstream(folder / std::to_string(i));
  }
  // A mount point in the tree: the walk keeps nothing there.
  mount_table::Mount inside;
  inside.mount_point = tree / "0";
  const auto mounts = *mount_table::current();
  std::vector<double> whole, same, one_changed;
  for (int i = 0; i < repetitions; ++i) whole.push_back(walk_ms(tree, {inside}));
  zembra::hidden_walk::forget();
  const double first = walk_ms(tree, mounts);
  for (int i = 0; i < repetitions; ++i) same.push_back(walk_ms(tree, mounts));
  for (int i = 0; i < repetitions; ++i) {
    std::ofstream(tree / std::to_string(i % folders) / ("new-" + std::to_string(i)));
    one_changed.push_back(walk_ms(tree, mounts));
  }
  std::printf("%7d files in %5d folders: walk keeping nothing %8.3f ms, first kept %8.3f ms, nothing changed %6.3f ms, "
              "a file made in one folder %6.3f ms\n",
              files, folders, bench::median(whole), first, bench::median(same), bench::median(one_changed));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path top = bench::own_folder("zembra-walk-bench");
  if (top.empty()) return 1;
  time_tree(top / "small", 5000, 100, repetitions);
  time_tree(top / "large", 500000, 5000, repetitions);
  return 0;
}
