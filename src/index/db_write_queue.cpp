/*
 * Parks coroutines on raw waiters until an event is set, a write is settled or the queue has room
 * or items. Each wait takes its waiter off the list again whether it resumes normally or by an
 * exception. In the queue a wake-up is no promise, so put and get test the state again before they
 * act.
 */
#include "index/db_write_queue.hpp"

namespace zembra::db_detail {

rt::awaitable<bool> LoopEvent::wait(std::optional<rt::Duration> limit) {
  co_await rt::checkpoint();
  if (set_) co_return true;
  auto w = rt::detail::make_waiter();
  park(w);
  bool woke = false;
  try {
    // (no co_await inside ?: — g++ 12 miscompiles it)
    if (limit)
      woke = co_await rt::detail::wait_on(w, *limit);
    else
      woke = co_await rt::detail::wait_on(w);
  } catch (...) {
    unpark(w);
    throw;
  }
  unpark(w);
  // An event set between the time-out and this line still counts as true.
  co_return woke || set_;
}

rt::awaitable<std::optional<bool>> WriteFuture::wait(std::optional<rt::Duration> limit) {
  co_await rt::checkpoint();
  if (!done()) {
    auto w = rt::detail::make_waiter();
    waiters_.push_back(w);
    bool woke = false;
    try {
      // (no co_await inside ?: — g++ 12 miscompiles it)
      if (limit)
        woke = co_await rt::detail::wait_on(w, *limit);
      else
        woke = co_await rt::detail::wait_on(w);
    } catch (...) {
      std::erase(waiters_, w);
      cancel();
      throw;
    }
    std::erase(waiters_, w);
    // An outcome that landed just as the time ran out is kept; otherwise cancelling marks the
    // future done, and a later set_result would throw.
    if (!woke && !done()) {
      cancel();
      co_return std::nullopt;
    }
  }
  if (state_ == State::cancelled) throw rt::Cancelled{};
  if (state_ == State::error) std::rethrow_exception(error_);
  co_return value_;
}

const ItemPtr& sentinel() {
  static const ItemPtr s = std::make_shared<const WriteItem>(WriteItem{"", {}, nullptr, 0, false});
  return s;
}

rt::awaitable<bool> WriteQueue::put(ItemPtr item, LoopEvent* stop, std::optional<rt::Duration> limit) {
  // Fixed once, so repeated wake-ups don't extend the limit.
  const auto deadline = limit ? rt::now() + *limit : rt::Clock::time_point::max();
  co_await rt::checkpoint();
  for (;;) {
    // Tested before room on every pass, so a set stop wins even when the queue has space.
    if (stop && stop->is_set()) co_return false;
    if (!full()) {
      push(std::move(item));
      co_return true;
    }
    // Reached only when full: a limit of 0 still succeeds if there is room.
    if (limit && rt::now() >= deadline) throw std::runtime_error("timed out waiting for room in the write queue");
    auto w = rt::detail::make_waiter();
    putters_.push_back(w);
    if (stop) stop->park(w);
    try {
      if (limit)
        co_await rt::detail::wait_on(w, deadline - rt::now());
      else
        co_await rt::detail::wait_on(w);
    } catch (...) {
      std::erase(putters_, w);
      if (stop) stop->unpark(w);
      throw;
    }
    std::erase(putters_, w);
    if (stop) stop->unpark(w);
  }
}

rt::awaitable<ItemPtr> WriteQueue::get() {
  co_await rt::checkpoint();
  // Another getter may have emptied the queue before this one resumes.
  while (items_.empty()) {
    auto w = rt::detail::make_waiter();
    getters_.push_back(w);
    try {
      co_await rt::detail::wait_on(w);
    } catch (...) {
      std::erase(getters_, w);
      throw;
    }
    std::erase(getters_, w);
  }
  co_return pop();
}

}  // namespace zembra::db_detail
