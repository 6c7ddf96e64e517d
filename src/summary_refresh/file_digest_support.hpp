#pragma once

// What the file-summary modules share: their log, errors told apart and described, work in
// batches on worker threads with a progress line, and tasks waited for and cancelled together.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rt.hpp"

namespace spdlog {
class logger;
}

namespace zembra::file_digests {

// The file summaries write through the process-wide default logger.
std::shared_ptr<spdlog::logger> log();

// "<type>: <message>" and the causes below it, the nearest we have to a traceback.
std::string trace_text(const std::exception_ptr& error);
// A file that is missing, or larger than MAX_SUMMARY_FILE_BYTES.
bool is_not_found(const std::exception_ptr& error);
bool is_too_large(const std::exception_ptr& error);
// Rethrows a cancellation; any other error is left to the caller's handler.
void rethrow_if_cancelled(const std::exception_ptr& error);

std::string zero_padded(std::size_t value, std::size_t width);

// How far a long fact-gathering step has come, in the form of the summary lines: a line at most
// once a second from the step's first second on, and the final count once any line was shown.
// A quick step shows nothing.
class Progress {
 public:
  Progress(std::string label, std::size_t total)
      : label_(std::move(label)), total_(total), start_(Clock::now()), last_(start_) {}
  void advance(std::size_t files) {
    done_ += files;
    const auto now = Clock::now();
    if (done_ < total_ && now - start_ >= kEvery && now - last_ >= kEvery) {
      show();
      last_ = now;
    }
  }
  void finish() {
    if (shown_) show();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::seconds(1);
  void show();
  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

// The fact-gathering steps work through the file list in batches on worker threads, this many
// batches at a time: what is in flight stays small whatever the size of the project, and each
// batch costs one trip to a worker and back.
inline constexpr std::size_t kCheckBatchFiles = 64;
inline constexpr std::size_t kCountBatchFiles = 16;
std::size_t batches_in_flight();

// Cancels the tasks and waits until they have ended: a reset leaves no summary call of theirs
// running or about to start once the refresh has ended.
rt::awaitable<void> cancel_and_wait(const std::vector<rt::Task>& tasks);
// Waits until every task has ended, whatever each ended with. When the waiter is cancelled, the
// tasks are cancelled too, and the cancellation passes on once they have ended.
rt::awaitable<void> wait_all(const std::vector<rt::Task>& tasks);

// Runs `work(begin, end)` on worker threads over [0, total) in batches of `batch` items, at most
// batches_in_flight() at a time, and `done(result, begin, end)` on the loop as each batch ends.
// When the caller is cancelled the batches still queued never start; those already running end
// on their own and their results are dropped.
template <class Work, class Done>
rt::awaitable<void> run_batches(std::size_t total, std::size_t batch, Work work, Done done) {
  struct Shared {
    std::size_t next = 0;
    std::size_t total = 0;
    std::size_t batch = 0;
    Work work;
    Done done;
  };
  auto shared = std::make_shared<Shared>(Shared{0, total, batch, std::move(work), std::move(done)});
  std::vector<rt::Task> workers;
  const std::size_t count = std::min(batches_in_flight(), (total + batch - 1) / batch);
  for (std::size_t w = 0; w < count; ++w) {
    auto body = [shared]() -> rt::awaitable<void> {
      while (shared->next < shared->total) {
        const std::size_t begin = shared->next;
        const std::size_t end = std::min(begin + shared->batch, shared->total);
        shared->next = end;
        auto job = [shared, begin, end] { return shared->work(begin, end); };
        auto result = co_await rt::run_blocking(std::move(job));
        shared->done(std::move(result), begin, end);
      }
    };
    workers.push_back(rt::spawn(std::move(body), "file_facts"));
  }
  co_await wait_all(workers);
  for (const auto& w : workers)
    if (w.error()) std::rethrow_exception(w.error());
}


}  // namespace zembra::file_digests
