/*
 * Keeps one process-wide atomic count of watches, capped at share(), while each Held tallies its
 * own so its destructor returns exactly what is left.
 */
#include "platform/files/inotify_budget.hpp"

#include <atomic>
#include <fstream>

namespace platform::inotify_budget {

namespace {

std::atomic<std::size_t>& in_use() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

std::size_t share() {
  static const std::size_t quarter = [] {
    std::size_t limit = 8192;  // the kernel's smallest default
    // If this cannot be opened, limit stays 8192 and the share is 2048.
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    in >> limit;
    return limit / 4;
  }();
  return quarter;
}

Held::~Held() { in_use().fetch_sub(count_); }

bool Held::take() {
  std::size_t used = in_use().load();
  do {
    // A failed exchange reloads used, so the cap is checked afresh on every retry.
    if (used >= share()) return false;
  } while (!in_use().compare_exchange_weak(used, used + 1));
  ++count_;
  return true;
}

void Held::give() {
  // Without this, a surplus call would wrap count_ below zero.
  if (count_ == 0) return;
  --count_;
  in_use().fetch_sub(1);
}

}  // namespace platform::inotify_budget
