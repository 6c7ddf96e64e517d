#pragma once

// Waiting in tests for something that should happen soon: a child's output, a file, a request at
// the stand-in, a line on the screen. A wait ends as soon as its condition holds, so its limit
// costs nothing when all is well and only bounds a failure; it must be long enough for a machine
// loaded by other builds and suites, where seconds are not enough.

#include <chrono>
#include <functional>
#include <thread>

#include "platform/rt.hpp"

namespace zembra::testkit {

inline constexpr std::chrono::seconds kConditionLimit{60};

// Polls `done` from this thread until it holds or `limit` passes; returns whether it holds. For
// conditions that another thread or process makes true.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kConditionLimit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The same inside a coroutine on the event loop: the loop runs on between the polls.
inline rt::awaitable<bool> co_wait_until(std::function<bool()> done,
                                         std::chrono::milliseconds limit = kConditionLimit,
                                         std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await rt::sleep(every);
  }
  co_return true;
}

// The same from outside the event loop: runs the loop between the polls.
inline bool drive_until(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = kConditionLimit,
                        std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    rt::run_until_complete(rt::sleep(every));
  }
  return true;
}

}  // namespace zembra::testkit
