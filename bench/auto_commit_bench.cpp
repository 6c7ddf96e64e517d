// Cost of the auto-commit step on a large repository: the program's own CPU (every thread of this
// process), git's CPU (its children's) and the step's wall time, for a goal that changed `changed`
// tracked files. The index of a repository of 100,000 tracked files is about 13 MB: what the step
// does with the whole index, rather than with the paths it stages, shows here.
//
// Usage: auto_commit_bench [tracked_files=100000] [changed=1000] [repetitions=3] [folder]
// Makes a repository of that many tracked files (in `folder`, else a temporary folder, removed at
// the end). Each repetition changes `changed` of them and first stages them by hand, as a user
// would, with one `git add` into a copy of the index (the reference), then commits them with the
// auto-commit step. The first repetition also stages a few of them one `git add` per path, as the
// step did before it staged the list in one call, and gives that cost for all of them. The step's
// own staging call is also timed alone (into a copy of the index). The figures of each run and
// their medians are printed. The folder's file system matters (syncs,
// reflinks): name it when comparing builds.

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
#include "platform/git/git.hpp"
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

std::string tracked_path(int i) {
  char relative[128];
  std::snprintf(relative, sizeof relative, "src/component_%03d/module_%04d/implementation_file_%06d.cpp", i / 1000,
                i / 50, i);
  return relative;
}

// `files` small files with paths of about 60 characters (an index entry of about 130 bytes, as in
// a source tree), committed in one commit.
void make_repository(const fs::path& root, int files) {
  fs::create_directories(root);
  run_or_die("git -C " + quoted(root) + " init -q -b main");
  run_or_die("git -C " + quoted(root) + " config user.email bench@example.com");
  run_or_die("git -C " + quoted(root) + " config user.name Bench");
  for (int i = 0; i < files; ++i) {
    const fs::path path = root / tracked_path(i);
    if (i % 50 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "// file " << i << "\n";
  }
  std::ofstream(root / "app.py", std::ios::binary) << "v0\n";
  std::ofstream(root / ".gitignore", std::ios::binary) << ".zembra/\n";
  run_or_die("git -C " + quoted(root) + " add -A");
  run_or_die("git -C " + quoted(root) + " commit -q -m init");
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
  double wall_ms = 0, own_cpu_ms = 0, git_cpu_ms = 0;
};

template <class F>
Figures measure(F&& work) {
  const double cpu0 = bench::cpu_seconds();
  const double children0 = children_cpu_seconds();
  const auto t0 = bench::Clock::now();
  work();
  Figures f;
  f.wall_ms = bench::seconds_since(t0) * 1e3;
  f.own_cpu_ms = (bench::cpu_seconds() - cpu0) * 1e3;
  f.git_cpu_ms = (children_cpu_seconds() - children0) * 1e3;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int changed = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, files) : std::min(1000, files);
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fs::path base = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / ("auto_commit_bench." + std::to_string(::getpid()));
  const bool remove_base = argc <= 4;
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
  std::printf("index: %.1f MB; %d changed files\n",
              static_cast<double>(fs::file_size(root / ".git" / "index", ec)) / 1e6, changed);

  QuietUi ui;
  auto store = std::make_unique<zembra::SessionStore>();
  store->project.project_root = root;
  store->project.project_config = zembra::Json{{"auto_commit", false}};
  store->tui = &ui;
  zembra::init_state(std::move(store));
  zembra::goal_pipeline::stages().goal_headline = []() -> rt::awaitable<std::string> { co_return "Change files"; };

  // The changed files, spread over the whole tree.
  std::vector<std::string> paths;
  for (int k = 0; k < changed; ++k) paths.push_back(tracked_path(static_cast<int>(static_cast<long long>(k) * files / changed)));
  const fs::path list = base / "changed.list";
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& p : paths) out << p << '\0';
  }
  const fs::path index_copy = base / "index.copy";

  std::vector<double> hand_wall, hand_git, staging_wall, step_wall, step_own, step_git;
  for (int r = 0; r < repetitions; ++r) {
    // Content no earlier run left: every run has a change to commit.
    for (const auto& p : paths)
      std::ofstream(root / p, std::ios::binary | std::ios::trunc) << "// changed " << ::getpid() << "." << (r + 1) << "\n";

    fs::copy_file(root / ".git" / "index", index_copy, fs::copy_options::overwrite_existing);
    const Figures hand = measure([&] {
      run_or_die("GIT_INDEX_FILE=" + quoted(index_copy) + " git -C " + quoted(root) +
                 " add --pathspec-from-file=" + quoted(list) + " --pathspec-file-nul");
    });
    hand_wall.push_back(hand.wall_ms);
    hand_git.push_back(hand.git_cpu_ms);
    // The step's own staging of them: one call, through the same git layer.
    fs::copy_file(root / ".git" / "index", index_copy, fs::copy_options::overwrite_existing);
    const Figures staging = measure([&] { rt::run_until_complete(git::add(root, paths, index_copy)); });
    staging_wall.push_back(staging.wall_ms);

    if (r == 0) {
      // As the step staged before: one `git add` per path.
      const int sample = std::min(changed, 10);
      fs::copy_file(root / ".git" / "index", index_copy, fs::copy_options::overwrite_existing);
      const Figures each = measure([&] {
        for (int k = 0; k < sample; ++k)
          rt::run_until_complete(git::add(root, {paths[static_cast<std::size_t>(k)]}, index_copy));
      });
      std::printf("path by path (%d paths): wall %.1f ms per path, %.0f ms for all %d\n", sample, each.wall_ms / sample,
                  each.wall_ms / sample * changed, changed);
    }
    fs::remove(index_copy, ec);

    zembra::Json modified = zembra::Json::array();
    zembra::Json deltas = zembra::Json::array();
    for (const auto& p : paths) {
      modified.push_back(p);
      deltas.push_back({{"filepath", p}, {"deleted", false}, {"explanation", "Changed."}});
    }
    zembra::get_workflow_state().issue = {
        {"goal", "Change files"}, {"commit", true}, {"modified_files", modified}, {"deltas", deltas}};
    ui.printed.clear();
    bool ok = false;
    const Figures step = measure([&] { ok = rt::run_until_complete(zembra::goal_pipeline::run_auto_commit()); });
    if (!ok || ui.printed.find("Changes committed") == std::string::npos) {
      std::fprintf(stderr, "run %d did not commit:%s\n", r + 1, ui.printed.c_str());
      return 1;
    }
    step_wall.push_back(step.wall_ms);
    step_own.push_back(step.own_cpu_ms);
    step_git.push_back(step.git_cpu_ms);
    std::printf("run %d: one git add by hand: wall %7.1f ms, git CPU %7.1f ms | the step's staging: wall %7.1f ms, "
                "git CPU %7.1f ms | the whole auto-commit: wall %7.1f ms, own CPU %6.1f ms, git CPU %7.1f ms\n",
                r + 1, hand.wall_ms, hand.git_cpu_ms, staging.wall_ms, staging.git_cpu_ms, step.wall_ms,
                step.own_cpu_ms, step.git_cpu_ms);
  }
  std::printf("medians, %d files, %d changed: git add by hand wall %.1f ms (git CPU %.1f); the step's staging wall "
              "%.1f ms (%.2fx the hand's); the whole auto-commit wall %.1f ms (own CPU %.1f, git CPU %.1f; %.2fx)\n",
              files, changed, median(hand_wall), median(hand_git), median(staging_wall),
              median(staging_wall) / median(hand_wall), median(step_wall), median(step_own), median(step_git),
              median(step_wall) / median(hand_wall));
  std::printf("load: %s", bench::machine_load().c_str());
  if (remove_base) fs::remove_all(base, ec);
  return 0;
}
