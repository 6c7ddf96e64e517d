// Speed of the project file list and the tree diagram on a large generated project, against
// `git ls-files --others --exclude-standard` and `rg --files` on the same tree.
//
// Usage: codebase_bench [folder=<temp>] [files=100000] [repetitions=7]
//        codebase_bench --walk-only <folder>     (one walk; used under strace to show pruning)
// The project gets vendored and build folders (node_modules, vendor, build, dist, target, .venv) and
// a .gitignore plus a .zembraignore with many patterns; .zembraignore is also installed as
// .git/info/exclude so that git and ripgrep apply the same rules. Figures are medians.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "index/codebase.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kGitignore = R"(# build output
build/
dist/
target/
out/
*.o
*.obj
*.a
*.so
*.dylib
*.class
*.pyc
__pycache__/
.pytest_cache/
.mypy_cache/
.tox/
.venv/
venv/
*.egg-info/
coverage/
.nyc_output/
*.log
!keep.log
logs/
tmp/
*.tmp
*.swp
*~
.DS_Store
.idea/
.vscode/
*.min.js
*.map
/generated/
docs/_build/
**/fixtures/large/
*.sqlite
.env
.env.*
!.env.example
)";

const char* kZembraignore = R"(.git/
.zembra/
node_modules/
vendor/
third_party/
*.lock
package-lock.json
*.png
*.jpg
*.gif
*.ico
*.pdf
*.zip
*.tar.gz
*.woff
*.woff2
)";

void write_file(const fs::path& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "x\n";
}

// Roughly a web-plus-backend monorepo: most files in source folders, a large node_modules and
// vendor tree, build output, and scattered files that the patterns hit.
void generate(const fs::path& root, int files) {
  fs::create_directories(root);
  std::ofstream(root / ".gitignore") << kGitignore;
  std::ofstream(root / ".zembraignore") << kZembraignore;
  const char* exts[] = {".py", ".ts", ".js", ".c", ".h", ".md", ".json", ".pyc", ".o", ".log", ".png", ".min.js"};
  int made = 0;
  auto make = [&](const fs::path& dir, int count, int ext_base) {
    fs::create_directories(dir);
    for (int i = 0; i < count && made < files; ++i, ++made)
      write_file(dir / ("f" + std::to_string(i) + exts[(i + ext_base) % 12]));
  };
  // `make` advances `made`; the loops ask through a call so the compiler sees the condition can change.
  auto below = [&](int limit) { return made < limit; };
  // Ignored bulk: about 45% of the files.
  for (int p = 0; below(files * 30 / 100); ++p)
    for (int m = 0; m < 5 && below(files * 30 / 100); ++m) make(root / "node_modules" / ("pkg" + std::to_string(p)) / "lib" / ("m" + std::to_string(m)), 40, p);
  for (int p = 0; below(files * 37 / 100); ++p) make(root / "vendor" / ("v" + std::to_string(p)) / "src", 50, p);
  for (int p = 0; below(files * 45 / 100); ++p) make(root / "build" / ("obj" + std::to_string(p)), 50, p);
  // Sources, nested three levels deep, 30 files per folder.
  for (int a = 0; below(files); ++a)
    for (int b = 0; b < 8 && below(files); ++b)
      for (int c = 0; c < 6 && below(files); ++c) {
        fs::path dir = root / (a % 2 ? "src" : "services") / ("area" + std::to_string(a)) / ("mod" + std::to_string(b)) /
                       ("part" + std::to_string(c));
        make(dir, 30, a + b + c);
        if (c == 0 && made < files) make(dir / "__pycache__", 3, 7);
      }
  std::string cmd = "cd '" + root.string() + "' && git init -q . && cp .zembraignore .git/info/exclude";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "git init failed\n");
}

double time_command(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::size_t count_lines(const std::string& cmd) {
  std::size_t n = 0;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  int c;
  while ((c = std::fgetc(p)) != EOF)
    if (c == '\n') ++n;
  ::pclose(p);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> names = {".zembraignore", ".gitignore"};
  if (argc == 3 && std::string(argv[1]) == "--walk-only") {
    fs::current_path(argv[2]);
    auto list = zembra::codebase::gen_project_files_list(argv[2], names);
    std::printf("%zu\n", list.size());
    return 0;
  }
  bool own_folder = argc <= 1;
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("codebase_bench_" + std::to_string(::getpid()));
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  int reps = argc > 3 ? std::atoi(argv[3]) : 7;
  if (!fs::exists(root / ".gitignore")) {
    auto t0 = Clock::now();
    generate(root, files);
    std::printf("generated %d files in %.1f s at %s\n", files, std::chrono::duration<double>(Clock::now() - t0).count(),
                root.c_str());
  }
  fs::current_path(root);  // relative ignore-file names resolve against the working folder

  const std::string git = "cd '" + root.string() +
                          "' && git -c core.excludesFile=/dev/null ls-files --others --exclude-standard > /dev/null";
  const std::string rg = "cd '" + root.string() + "' && rg --files --hidden --no-ignore-global > /dev/null";
  const std::string rg1 = "cd '" + root.string() + "' && rg --files --hidden --no-ignore-global -j1 > /dev/null";
  // Warm the caches once for everyone.
  time_command(git);
  time_command(rg);
  zembra::codebase::Paths list = zembra::codebase::gen_project_files_list(root, names);

  std::vector<double> ours, git_t, rg_t, rg1_t, full_t, folders_t;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    list = zembra::codebase::gen_project_files_list(root, names);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    git_t.push_back(time_command(git));
    rg_t.push_back(time_command(rg));
    rg1_t.push_back(time_command(rg1));
    t0 = Clock::now();
    auto unique = zembra::codebase::detail::dedupe_preserve_order(list);
    auto lines = zembra::codebase::render_tree(unique, true, nullptr);
    folders_t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    lines = zembra::codebase::render_tree(zembra::codebase::detail::dedupe_preserve_order(list), false, nullptr);
    full_t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::size_t git_count = count_lines("cd '" + root.string() +
                                      "' && git -c core.excludesFile=/dev/null ls-files --others --exclude-standard");
  std::size_t rg_count = count_lines("cd '" + root.string() + "' && rg --files --hidden --no-ignore-global");
  std::printf("listed: ours %zu, git %zu, rg %zu (rg also lists .gitignore/.zembraignore differences: none expected)\n",
              list.size(), git_count, rg_count);
  std::printf("file list   ours %7.1f ms   git ls-files %7.1f ms   rg --files %7.1f ms   rg -j1 %7.1f ms\n",
              median(ours), median(git_t), median(rg_t), median(rg1_t));
  std::printf("ratios      ours/git %.2f   ours/rg %.2f   ours/rg-j1 %.2f\n", median(ours) / median(git_t),
              median(ours) / median(rg_t), median(ours) / median(rg1_t));
  std::printf("tree        folders-only %6.1f ms   full %6.1f ms  (%zu paths; fastest %.1f / %.1f ms)\n",
              median(folders_t), median(full_t), list.size(), fastest(folders_t), fastest(full_t));
  std::printf("fastest     ours %7.1f ms   git ls-files %7.1f ms   rg --files %7.1f ms\n", fastest(ours),
              fastest(git_t), fastest(rg_t));
  std::printf("machine load while measuring: %s", bench::machine_load().c_str());

  // Pruned folders are never opened: trace one walk and look for any open below an ignored folder.
  if (std::system("command -v strace > /dev/null") == 0) {
    std::string trace = (fs::temp_directory_path() / ("codebase_bench_trace_" + std::to_string(::getpid()))).string();
    std::string cmd = "strace -f -e trace=openat,open,getdents64 -o '" + trace + "' '" + fs::read_symlink("/proc/self/exe").string() +
                      "' --walk-only '" + root.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) == 0) {
      std::size_t opened = count_lines("grep -c 'O_DIRECTORY' '" + trace + "' | tr -d ' ' | xargs -I{} seq 1 {}");
      std::size_t pruned = count_lines("grep -E '/(node_modules|vendor|build|__pycache__)(/|\")' '" + trace + "'");
      std::printf("strace: %zu folders opened, %zu opens below ignored folders\n", opened, pruned);
    }
    fs::remove(trace);
  }
  if (own_folder) fs::remove_all(root);
  return 0;
}
