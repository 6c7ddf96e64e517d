#pragma once

// A thread that keeps exchanging two names with renameat2(RENAME_EXCHANGE) until destroyed: used to
// race a folder against a link leading out of a project while a tool writes below the folder.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zembra::testkit {

class SwapRacer {
 public:
  SwapRacer(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0 &&
            swaps_.fetch_add(1) == 0) {
          std::lock_guard lock(mutex_);
          swapped_.notify_all();
        }
        // A short rest lets each arrangement be seen by the other side, as with a real attacker.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  SwapRacer(const SwapRacer&) = delete;
  SwapRacer& operator=(const SwapRacer&) = delete;
  ~SwapRacer() { stop(); }

  // Stops the thread and, when the names were left exchanged, swaps them back.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    if (swaps_.load() % 2 == 1) ::syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }
  long swaps() const { return swaps_.load(); }
  // Waits until the names have been exchanged once, so that a race run after it really races
  // (a new thread may get its first slice late on a busy machine). False when that did not
  // happen within `limit`, a safety net only.
  bool wait_for_first_swap(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return swapped_.wait_for(lock, limit, [this] { return swaps_.load() > 0; });
  }

 private:
  std::filesystem::path a_, b_;
  std::mutex mutex_;
  std::condition_variable swapped_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace zembra::testkit
