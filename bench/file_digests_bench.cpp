// Speed of the file summaries' change detection on a large project where nothing changed (it must
// need no file content, only status reads and the stored rows), and of the checksum against
// `b2sum -l 128` on the same bytes.
//
// Usage: file_digests_bench [files=20000] [checksum_mib=256] [repetitions=5]
// Figures are medians; the page cache is warmed first, so the checksum figure is CPU-bound.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "index/db.hpp"
#include "summary_refresh/file_digest_facts.hpp"
#include "summary_refresh/file_digest_rows.hpp"
#include "summary_refresh/file_digests.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes its own copy to sort, and needs at least one sample. Five values give the third smallest;
// four give the larger of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using bench::seconds_since;

// Records every file's present checksum, size and modification time, so that the timed runs find a
// row for each file that matches the disk. The paths are taken by value, which keeps them alive
// while the coroutine is suspended.
rt::awaitable<void> store_rows(fs::path db_path, fs::path root, std::vector<std::string> files) {
  zembra::DB db(db_path.string());
  co_await db.start_writer();
  for (const auto& rel : files) {
    struct stat st {};
    ::stat((root / rel).c_str(), &st);
    auto checksum = zembra::file_digests::gen_checksum(root / rel).value_or("");
    // Seconds and nanoseconds join into one integer: 5 s and 7 ns become 5000000007.
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    zembra::Params params{rel, checksum, static_cast<long long>(st.st_size), mtime};
    co_await db.enqueue(
        "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum, size, mtime_ns) VALUES (?, '{}', "
        "'', ?, ?, ?)",
        std::move(params));
  }
  // Flushed before returning, because the timed runs open the database anew and depend on these
  // rows.
  co_await db.flush_and_close();
}

// Opens and closes its own database, so each timed run includes that cost besides the detection
// itself.
rt::awaitable<std::size_t> detect(fs::path db_path, fs::path root, std::vector<std::string> files) {
  zembra::DB db(db_path.string());
  co_await db.start_writer();
  auto changed = co_await zembra::file_digests::get_files_to_summarise(files, root, db);
  co_await db.flush_and_close();
  co_return changed.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int checksum_mib = argc > 2 ? std::atoi(argv[2]) : 256;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;

  fs::path root = fs::temp_directory_path() / ("zembra-digests-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / ".zembra");
  std::vector<std::string> rels;
  for (int i = 0; i < files; ++i) {
    // File 1234 becomes pkg34/mod1234.py. The full index in the name keeps paths distinct, which
    // the plain INSERT relies on.
    std::string rel = "pkg" + std::to_string(i % 200) + "/mod" + std::to_string(i) + ".py";
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "def f" << i << "():\n    return " << i << "\n";
    rels.push_back(rel);
  }
  const fs::path db_path = root / ".zembra" / "codebase_index.sqlite";
  rt::run_until_complete(store_rows(db_path, root, rels));

  std::vector<double> times;
  std::size_t changed = 0;
  for (int r = 0; r < repetitions; ++r) {
    auto t = Clock::now();
    // Nothing changes between runs, so the expected count is 0.
    changed = rt::run_until_complete(detect(db_path, root, rels));
    times.push_back(seconds_since(t));
  }
  std::printf("change detection, %d unchanged files: median %.3f s (%zu returned)\n", files, median(times), changed);

  // Checksum speed on one large file, warmed in the page cache.
  fs::path big = root / "big.bin";
  {
    // The enclosing block closes the stream, so all bytes are written out before b2sum reads the
    // file.
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Keeps bits 13 to 20 of the product, so the bytes vary: index 0 gives 0, index 1 gives 187.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int m = 0; m < checksum_mib; ++m) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::string b2cmd = "b2sum -l 128 '" + big.string() + "' > /dev/null";
  // This run is untimed and brings the file into the page cache.
  if (std::system(b2cmd.c_str()) != 0) std::printf("b2sum failed\n");
  std::vector<double> ours, theirs;
  for (int r = 0; r < repetitions; ++r) {
    auto t = Clock::now();
    auto digest = zembra::file_digests::gen_checksum(big);
    ours.push_back(seconds_since(t));
    if (!digest) std::printf("no digest\n");
    t = Clock::now();
    // This timing includes starting a shell and b2sum, while the digest above runs inside this
    // process; a larger file makes that share smaller.
    if (std::system(b2cmd.c_str()) != 0) std::printf("b2sum failed\n");
    theirs.push_back(seconds_since(t));
  }
  // The factor turns MiB into MB: 256 MiB is about 268.4 MB, so a median of 0.5 s prints 537 MB/s.
  std::printf("checksum of %d MiB: ours %.0f MB/s, b2sum -l 128 %.0f MB/s\n", checksum_mib,
              checksum_mib * 1.048576 / median(ours), checksum_mib * 1.048576 / median(theirs));
  fs::remove_all(root);
  return 0;
}
