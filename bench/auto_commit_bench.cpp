// Cost of the auto-commit step on a large repository: the program's own CPU (every thread of this
// process, git's children excluded) and the step's wall time, for a goal that changed one file.
// The index of a repository of 100,000 tracked files is about 13 MB: what the step does with the
// whole index, rather than with the paths it stages, shows here.
//
// Usage: auto_commit_bench [tracked_files=100000] [repetitions=5] [folder]
// Makes a repository of that many tracked files (in `folder`, else a temporary folder, removed at
// the end), then commits a one-file change `repetitions` times, and prints each run's figures and
// their medians. The folder's file system matters (syncs, reflinks): name it when comparing builds.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "pipelines/auto_commit.hpp"
#include "pipelines/goal_stages.hpp"
#include "platform/rt.hpp"

namespace fs = std::filesystem;

namespace {

// The step's messages, kept to tell a run that committed from one that did not.
class QuietUi : public zembra::Ui {
 public:
  void print(std::string_view text, std::string_view) override { printed.append(text); }
  void disable_input(std::string_view) override {}
  void enable_input(std::string_view) override {}
  asio::awaitable<std::string> wait_for_input() override { co_return std::string(); }
  asio::awaitable<std::string> get_choice(std::vector<std::string>) override { co_return std::string("n"); }
  void set_spinner_action(std::optional<std::string>) override {}
  std::string printed;
};

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// `files` small files with paths of about 60 characters (an index entry of about 130 bytes, as in
// a source tree), committed in one commit.
void make_repository(const fs::path& root, int files) {
  fs::create_directories(root);
  run_or_die("git -C " + quoted(root) + " init -q -b main");
  run_or_die("git -C " + quoted(root) + " config user.email bench@example.com");
  run_or_die("git -C " + quoted(root) + " config user.name Bench");
  for (int i = 0; i < files; ++i) {
    char relative[128];
    std::snprintf(relative, sizeof relative, "src/component_%03d/module_%04d/implementation_file_%06d.cpp", i / 1000,
                  i / 50, i);
    const fs::path path = root / relative;
    if (i % 50 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "// file " << i << "\n";
  }
  std::ofstream(root / "app.py", std::ios::binary) << "v0\n";
  std::ofstream(root / ".gitignore", std::ios::binary) << ".zembra/\n";
  run_or_die("git -C " + quoted(root) + " add -A");
  run_or_die("git -C " + quoted(root) + " commit -q -m init");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("auto_commit_bench." + std::to_string(::getpid()));
  const bool remove_base = argc <= 3;
  fs::create_directories(base);
  base = fs::canonical(base);
  const fs::path root = base / "repo";
  const fs::path home = base / "home";
  fs::create_directories(home);
  // The kept index goes to the state folder under HOME: never the user's own. A state folder in the
  // temporary folder is one commands may write, where nothing is kept on disk, so the program gets
  // a temporary folder of its own beside the home folder.
  ::setenv("HOME", home.c_str(), 1);
  fs::create_directories(base / "tmp");
  ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
  ::setenv("ZEMBRA_LOG_DIR", (base / "logs").c_str(), 1);

  if (!fs::exists(root / ".git")) {
    std::printf("making a repository of %d files in %s ...\n", files, root.c_str());
    make_repository(root, files);
  }
  std::error_code ec;
  std::printf("index: %.1f MB\n", static_cast<double>(fs::file_size(root / ".git" / "index", ec)) / 1e6);

  QuietUi ui;
  auto store = std::make_unique<zembra::SessionStore>();
  store->project.project_root = root;
  store->project.project_config = zembra::Json{{"auto_commit", false}};
  store->tui = &ui;
  zembra::init_state(std::move(store));
  zembra::goal_pipeline::stages().goal_headline = []() -> rt::awaitable<std::string> { co_return "Change app"; };

  std::vector<double> cpu_ms, wall_ms;
  for (int r = 0; r < repetitions; ++r) {
    // Content no earlier run left: every run has a change to commit.
    std::ofstream(root / "app.py", std::ios::binary | std::ios::trunc) << "v" << ::getpid() << "." << (r + 1) << "\n";
    zembra::get_workflow_state().issue = {
        {"goal", "Change app"},
        {"commit", true},
        {"modified_files", zembra::Json::array({"app.py"})},
        {"deltas", zembra::Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "New value."}}})}};
    ui.printed.clear();
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = bench::Clock::now();
    const bool ok = rt::run_until_complete(zembra::goal_pipeline::run_auto_commit());
    const double wall = bench::seconds_since(t0);
    const double cpu = bench::cpu_seconds() - cpu0;
    if (!ok || ui.printed.find("Changes committed") == std::string::npos) {
      std::fprintf(stderr, "run %d did not commit:%s\n", r + 1, ui.printed.c_str());
      return 1;
    }
    cpu_ms.push_back(cpu * 1e3);
    wall_ms.push_back(wall * 1e3);
    std::printf("run %d: own CPU %7.1f ms   wall %7.1f ms\n", r + 1, cpu * 1e3, wall * 1e3);
  }
  std::printf("auto-commit, %d files: own CPU median %.1f ms (%.1f-%.1f), wall median %.1f ms (%.1f-%.1f)\n", files,
              median(cpu_ms), *std::min_element(cpu_ms.begin(), cpu_ms.end()),
              *std::max_element(cpu_ms.begin(), cpu_ms.end()), median(wall_ms),
              *std::min_element(wall_ms.begin(), wall_ms.end()), *std::max_element(wall_ms.begin(), wall_ms.end()));
  std::printf("load: %s", bench::machine_load().c_str());
  if (remove_base) fs::remove_all(base, ec);
  return 0;
}
