// The summary database's loop-side primitives: a completion handle for one write, an event whose
// waiters can also wait on something else, and the bounded write queue between the handle's
// callers and its writer task. Not for other modules: use db.hpp.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/db.hpp"
#include "platform/rt.hpp"

namespace zembra::db_detail {

// Level-triggered event; a raw waiter can be parked on it together with
// another line (a put that races the shut-down signal).
class LoopEvent {
 public:
  void set() {
    if (set_) return;
    set_ = true;
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) w->fire();
  }
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  void park(const rt::detail::WaiterPtr& w) { waiters_.push_back(w); }
  void unpark(const rt::detail::WaiterPtr& w) { std::erase(waiters_, w); }
  // Waits until set; with a limit, returns false when the time ran out first.
  rt::awaitable<bool> wait(std::optional<rt::Duration> limit = std::nullopt);

 private:
  bool set_ = false;
  std::vector<rt::detail::WaiterPtr> waiters_;
};

// The future of one write: completed with a flag or an error, or cancelled by
// its waiter.
class WriteFuture {
 public:
  bool done() const { return state_ != State::pending; }
  bool cancelled() const { return state_ == State::cancelled; }
  void set_result(bool v) {
    if (done()) throw std::logic_error("future already done");
    value_ = v;
    finish(State::result);
  }
  void set_exception(std::exception_ptr e) {
    if (done()) throw std::logic_error("future already done");
    error_ = std::move(e);
    finish(State::error);
  }
  void cancel() {
    if (!done()) finish(State::cancelled);
  }
  // The outcome. A waiter that is cancelled cancels the future; with a limit
  // that runs out, the future is cancelled and nullopt returned.
  rt::awaitable<std::optional<bool>> wait(std::optional<rt::Duration> limit = std::nullopt);

 private:
  enum class State { pending, result, error, cancelled };
  void finish(State s) {
    state_ = s;
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) w->fire();
  }
  State state_ = State::pending;
  bool value_ = false;
  std::exception_ptr error_;
  std::vector<rt::detail::WaiterPtr> waiters_;
};
using FuturePtr = std::shared_ptr<WriteFuture>;

// One queued write. Immutable once made.
struct WriteItem {
  const std::string sql;
  const Params params;
  const FuturePtr future;  // null for a write nobody waits for
  const long long max_retries;
  const bool raise_on_lock_timeout;
};
using ItemPtr = std::shared_ptr<const WriteItem>;

// The stop marker: recognised by identity, never by content.
const ItemPtr& sentinel();

// FIFO of write items and the stop marker. Capacity <= 0: no bound.
class WriteQueue {
 public:
  explicit WriteQueue(long long maxsize) : maxsize_(maxsize) {}

  std::size_t size() const { return items_.size(); }
  bool full() const { return maxsize_ > 0 && static_cast<long long>(items_.size()) >= maxsize_; }

  bool put_nowait(ItemPtr item) {
    if (full()) return false;
    push(std::move(item));
    return true;
  }

  // Puts the item, waiting for room, unless `stop` is (or becomes) set first:
  // then nothing is put and false is returned. With a limit that runs out,
  // throws std::runtime_error.
  rt::awaitable<bool> put(ItemPtr item, LoopEvent* stop, std::optional<rt::Duration> limit = std::nullopt);

  rt::awaitable<ItemPtr> get();

  std::optional<ItemPtr> get_nowait() {
    if (items_.empty()) return std::nullopt;
    return pop();
  }

  // Bookkeeping only: nothing waits on these marks.
  void task_done() {
    if (unfinished_ == 0) throw std::logic_error("task_done() called too many times");
    --unfinished_;
  }

 private:
  void push(ItemPtr item) {
    items_.push_back(std::move(item));
    ++unfinished_;
    rt::detail::wake_first(getters_);
  }
  ItemPtr pop() {
    ItemPtr v = std::move(items_.front());
    items_.pop_front();
    rt::detail::wake_first(putters_);
    if (!items_.empty()) rt::detail::wake_first(getters_);
    return v;
  }

  long long maxsize_;
  std::deque<ItemPtr> items_;
  std::size_t unfinished_ = 0;
  std::deque<rt::detail::WaiterPtr> getters_;
  std::deque<rt::detail::WaiterPtr> putters_;
};

}  // namespace zembra::db_detail
