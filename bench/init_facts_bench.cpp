// What indexing a large project costs before its first model request, and what a huge file costs.
//
// 1. A generated tree of small source files (100,000 by default): the project listing, the change
//    detection against an empty summary database and the token counts of the grouping, as /init
//    runs them. Wall time, CPU time (all threads), peak resident memory, resident memory once the work has ended and the
//    free memory was handed back; then the same work reset (cancelled) midway and the memory after.
// 2. A small project holding one sparse 2 GB file: a whole summary refresh, which must store the
//    file as too large without reading it. Wall time and peak resident memory.
//
// Usage: init_facts_bench [files=100000] [reset_after_ms=1500]
// Each figure comes from a fresh child process, so peak memory is that step's own. The allocator is
// set up as the program sets it up.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "foundation/session_store.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "index/db.hpp"
#include "platform/allocator.hpp"
#include "platform/rt.hpp"
#include "summary_refresh/file_digest_calls.hpp"
#include "summary_refresh/file_digest_rows.hpp"
#include "summary_refresh/file_digests.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::cpu_seconds;
using bench::seconds_since;
using bench::status_mb;

void make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path rel = fs::path("pkg" + std::to_string(i % 500)) / ("sub" + std::to_string(i % 7)) /
                   ("mod" + std::to_string(i) + ".py");
    fs::create_directories((root / rel).parent_path());
    std::ofstream out(root / rel);
    out << "# module " << i << "\nimport os\n\n\ndef handler_" << i << "(request, retries=3):\n"
        << "    \"\"\"Serve one request, retrying on failure.\"\"\"\n"
        << "    for attempt in range(retries):\n        if request.ok:\n            return request.value + " << i
        << "\n    return None\n";
  }
  std::ofstream(root / ".zembraignore") << ".git/\n.zembra/\n";
}

void start_session(const fs::path& root) {
  auto store = std::make_unique<zembra::SessionStore>();
  store->project.project_root = root;
  zembra::init_state(std::move(store));
}

// The fact gathering of /init: listing, change detection, token counts for the grouping.
rt::awaitable<void> gather_facts(fs::path root, std::size_t* listed, std::size_t* changed, std::size_t* groups) {
  auto files = co_await rt::run_blocking([root] {
    return zembra::codebase::gen_project_files_list(root, std::vector<std::string>{(root / ".zembraignore").string()});
  });
  *listed = files.size();
  zembra::get_project_state().project_files = files;
  fs::create_directories(root / ".zembra");
  zembra::DB db((root / ".zembra" / "codebase_index.sqlite").string());
  co_await db.start_writer();
  std::exception_ptr error;
  try {
    auto to_summarise = co_await zembra::file_digests::get_files_to_summarise(files, root, db);
    *changed = to_summarise.size();
    files.clear();
    files.shrink_to_fit();
    auto grouped = co_await zembra::file_digests::group_files(std::move(to_summarise), 10000);
    *groups = grouped.size();
  } catch (...) {
    error = std::current_exception();
  }
  co_await db.flush_and_close();
  if (error) std::rethrow_exception(error);
}

int facts_child(const fs::path& root) {
  start_session(root);
  std::size_t listed = 0, changed = 0, groups = 0;
  auto t = Clock::now();
  const double cpu_before = cpu_seconds();
  rt::run_until_complete(gather_facts(root, &listed, &changed, &groups));
  const double wall = seconds_since(t);
  const double cpu = cpu_seconds() - cpu_before;
  const double peak = status_mb("VmHWM:");
  const double before = status_mb("VmRSS:");
  platform::release_free_memory();
  std::printf("fact gathering: %zu files listed, %zu to summarise, %zu groups: %.2f s wall, %.2f CPU-s, peak %.0f MB, "
              "after %.0f MB (%.0f MB before the memory was handed back)\n",
              listed, changed, groups, wall, cpu, peak, status_mb("VmRSS:"), before);
  return 0;
}

int reset_child(const fs::path& root, int reset_after_ms) {
  start_session(root);
  std::size_t listed = 0, changed = 0, groups = 0;
  bool was_cancelled = false;
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task task = rt::spawn(gather_facts(root, &listed, &changed, &groups), "gather_facts");
    task.add_done_callback([](const rt::Task&) { platform::release_free_memory(); });
    co_await rt::sleep(std::chrono::milliseconds(reset_after_ms));
    was_cancelled = task.cancel();
    co_await rt::wait_done(task, std::chrono::seconds(60));
    // Batches that were already on worker threads end on their own.
    co_await rt::sleep(std::chrono::milliseconds(300));
    platform::release_free_memory();
  }());
  std::printf("reset after %d ms (%s): peak %.0f MB, after the reset %.0f MB\n", reset_after_ms,
              was_cancelled ? "cancelled midway" : "had already finished", status_mb("VmHWM:"),
              status_mb("VmRSS:"));
  return 0;
}

int sparse_child(const fs::path& root) {
  start_session(root);
  zembra::get_project_state().project_files = {"huge.log"};
  auto t = Clock::now();
  auto result = rt::run_until_complete(zembra::file_digests::file_digests());
  std::printf("refresh with a sparse 2 GB file: %zu rows stored in %.3f s wall, peak %.0f MB\n",
              result.changed.size(), seconds_since(t), status_mb("VmHWM:"));
  return 0;
}

template <class F>
void in_child(F f) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = f();
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (child failed: status %d)\n", status);
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the program itself does at start
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int reset_after_ms = argc > 2 ? std::atoi(argv[2]) : 1500;
  fs::path base = fs::temp_directory_path() / ("zembra-init-bench-" + std::to_string(::getpid()));
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("ZEMBRA_LOG_DIR", (base / "home" / "logs").c_str(), 1);
  fs::create_directories(base / "home");

  const fs::path tree = base / "tree";
  auto t = Clock::now();
  make_tree(tree, files);
  std::printf("generated %d files in %.1f s\n", files, seconds_since(t));
  in_child([&] { return facts_child(tree); });
  fs::remove_all(tree / ".zembra");
  in_child([&] { return reset_child(tree, reset_after_ms); });

  const fs::path small = base / "small";
  fs::create_directories(small);
  {
    std::ofstream(small / "huge.log") << "log line\n";
  }
  fs::resize_file(small / "huge.log", std::uintmax_t{2} << 30);
  in_child([&] { return sparse_child(small); });

  fs::remove_all(base);
  return 0;
}
