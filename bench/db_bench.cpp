// Summary database throughput, with a loop timer checking that the loop stays
// responsive: 10,000 fire-and-forget writes followed by a flush, then 10,000
// point reads by key. Prints rows per second and the timer's lateness.
//
//   build/release/db_bench [rows] [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "index/db.hpp"

namespace {

using namespace std::chrono;
using rt::awaitable;

// Fires every `period` and records how late each tick was.
struct TickMonitor {
  milliseconds period{5};
  std::vector<double> late_ms;
  bool stop = false;

  awaitable<void> run() {
    auto next = rt::now() + period;
    // The flag is read only between sleeps, so after it is set the tick already pending still
    // fires and is recorded before the coroutine ends.
    while (!stop) {
      co_await rt::sleep(next - rt::now());
      late_ms.push_back(duration<double, std::milli>(rt::now() - next).count());
      // Due times advance from the previous due time, so one late tick does not shift the later
      // ones. When the new due time has already passed, the missed ticks are dropped: a tick due
      // at 100 ms that fires at 112 would give 105, so the next is set to 117.
      next += period;
      if (next < rt::now()) next = rt::now() + period;
    }
  }
  void report(const char* phase) {
    if (late_ms.empty()) return;
    std::sort(late_ms.begin(), late_ms.end());
    const double p50 = late_ms[late_ms.size() / 2];
    // With 200 samples this takes index 198 of the sorted list, and the median above takes index
    // 100.
    const double p99 = late_ms[std::min(late_ms.size() - 1, late_ms.size() * 99 / 100)];
    std::printf("  loop timer (%lld ms) during %s: %zu ticks, late p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                static_cast<long long>(period.count()), phase, late_ms.size(), p50, p99, late_ms.back());
    // Emptied so that the next phase's figures hold only its own ticks.
    late_ms.clear();
  }
};

awaitable<void> bench(int rows, std::filesystem::path folder) {
  // The folder is deleted with all its contents here and again at the end, so one given on the
  // command line must hold nothing worth keeping.
  std::filesystem::remove_all(folder);
  zembra::DB db(folder / "summaries.db");
  co_await db.start_writer();
  TickMonitor monitor;
  rt::Task ticker = rt::spawn([&monitor]() -> awaitable<void> { co_await monitor.run(); }, "ticker");

  const std::string upsert =
      "INSERT INTO file_summaries(rel_path, data_json, short_summary, checksum, size, mtime_ns) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, "
      "short_summary=excluded.short_summary, checksum=excluded.checksum, size=excluded.size, "
      "mtime_ns=excluded.mtime_ns, updated_at=CURRENT_TIMESTAMP";
  const std::string json(300, 'j');

  auto t0 = steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    zembra::Params params{"src/file_" + std::to_string(i) + ".cpp", json, "short summary", "abcdef0123456789", i * 10,
                          1700000000000000000LL + i};
    co_await db.enqueue(upsert, std::move(params));
  }
  auto queued = steady_clock::now();
  // Enqueueing does not show that rows are written, so the write rate runs from the first enqueue
  // to the end of this flush.
  bool ok = co_await db.flush();
  auto t1 = steady_clock::now();
  const double write_s = duration<double>(t1 - t0).count();
  std::printf("writes: %d enqueued in %.3f s, flushed after %.3f s (ok=%d): %.0f rows/s\n", rows,
              duration<double>(queued - t0).count(), write_s, ok ? 1 : 0, rows / write_s);
  monitor.report("writes");

  int found = 0;
  t0 = steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    // The multiplier scatters the reads instead of following insertion order: with 10,000 rows the
    // keys go 0, 7919, 5838, 3757. It shares no factor with 10,000, so each key is read once and
    // the found count should equal the row count.
    zembra::Params key{"src/file_" + std::to_string((i * 7919) % rows) + ".cpp"};
    auto row = co_await db.fetch_one("SELECT checksum, size, mtime_ns FROM file_summaries WHERE rel_path = ?",
                                     std::move(key));
    if (row) ++found;
  }
  t1 = steady_clock::now();
  const double read_s = duration<double>(t1 - t0).count();
  std::printf("reads: %d point reads (%d found) in %.3f s: %.0f rows/s\n", rows, found, read_s, rows / read_s);
  monitor.report("reads");

  t0 = steady_clock::now();
  auto all = co_await db.fetch_all("SELECT rel_path, short_summary FROM file_summaries");
  std::printf("fetch_all: %zu rows in %.3f s\n", all.size(), duration<double>(steady_clock::now() - t0).count());

  monitor.stop = true;
  // The ticker holds a reference to the local monitor, so it must finish before this coroutine
  // returns.
  co_await rt::join(ticker);
  co_await db.flush_and_close();
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "zembra-db-bench";
  rt::run_until_complete(bench(rows, folder));
  return 0;
}
