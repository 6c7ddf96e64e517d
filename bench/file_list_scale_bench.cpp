// What the project file list costs at its scale limits: a project of 1,000,000 listed files, and a
// diamond of folder links (each folder linking twice to the next) whose routes double at every
// level, so that only the listing's bound ends its walk. Optionally a walk started at "/".
//
// Usage: file_list_scale_bench [folder=<temp>] [files=1000000] [diamond_depth=24] [--root]
// A given folder keeps the generated trees for the next run. Each walk runs in a fresh child
// process, so its peak resident memory is its own; the bench process alone is shown for
// comparison. The allocator is set up as the program sets it up.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "index/codebase.hpp"
#include "platform/allocator.hpp"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

using bench::cpu_seconds;
using bench::seconds_since;

void touch(const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << "x\n"; }

// src/areaA/moduleB/component_C.tsx: a thousand folders of a thousand files, paths of about 40 bytes.
void make_files(const fs::path& root, int files) {
  if (fs::exists(root.string() + ".done")) return;
  auto t = Clock::now();
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / "src" / ("area" + std::to_string(i / 100000)) / ("module" + std::to_string(i / 1000 % 100));
    if (i % 1000 == 0) fs::create_directories(dir);
    char name[32];
    std::snprintf(name, sizeof name, "component_%04d.tsx", i % 1000);
    touch(dir / name);
  }
  touch(root.string() + ".done");
  std::printf("generated %d files in %.1f s at %s\n", files, seconds_since(t), root.c_str());
}

// d0 ... d(depth-1), each with one file and two links, x and y, to the next folder.
void make_diamond(const fs::path& root, int depth) {
  if (fs::exists(root / "d0")) return;
  for (int i = 0; i < depth; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i));
    fs::create_directories(dir);
    touch(dir / ("f" + std::to_string(i)));
    if (i + 1 < depth) {
      fs::create_symlink("../d" + std::to_string(i + 1), dir / "x");
      fs::create_symlink("../d" + std::to_string(i + 1), dir / "y");
    }
  }
}

// Runs `work` in a child and prints its line; the child's result line says what the walk gave.
void in_child(const char* label, const std::function<std::string()>& work) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const double cpu_before = cpu_seconds();
    const auto t = Clock::now();
    std::string outcome = work();
    const double wall = seconds_since(t);
    std::printf("%-28s %s: %.2f s wall, %.2f CPU-s, peak RSS %.0f MB\n", label, outcome.c_str(), wall,
                cpu_seconds() - cpu_before, bench::status_mb("VmHWM:"));
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-28s the child failed\n", label);
}

std::string walk(const fs::path& root) {
  try {
    auto list = zembra::codebase::gen_project_files_list(root);
    return std::to_string(list.size()) + " files listed";
  } catch (const zembra::codebase::ListingBoundError&) {
    return "met the bound (" + std::to_string(zembra::codebase::listing_entry_bound()) + " entries), no list";
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the program itself does at start
  std::vector<std::string> args(argv + 1, argv + argc);
  bool from_root = false;
  std::erase_if(args, [&](const std::string& a) { return a == "--root" && (from_root = true); });
  const bool own_folder = args.empty();
  const fs::path base = own_folder ? fs::temp_directory_path() / ("file_list_scale_bench_" + std::to_string(::getpid()))
                                   : fs::path(args[0]);
  const int files = args.size() > 1 ? std::atoi(args[1].c_str()) : 1000000;
  const int depth = args.size() > 2 ? std::atoi(args[2].c_str()) : 24;
  const fs::path tree = base / "files";
  const fs::path diamond = base / "diamond";
  make_files(tree, files);
  make_diamond(diamond, depth);

  in_child("the bench process alone", [] { return std::string("nothing walked"); });
  in_child("files, first walk", [&] { return walk(tree); });
  in_child("files, second walk", [&] { return walk(tree); });
  in_child(("diamond of depth " + std::to_string(depth)).c_str(), [&] { return walk(diamond); });
  if (from_root) in_child("a walk started at /", [] { return walk("/"); });
  std::printf("machine load while measuring: %s", bench::machine_load().c_str());
  if (own_folder) fs::remove_all(base);
  return 0;
}
