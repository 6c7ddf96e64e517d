// The one event loop: a single-threaded asio::io_context, task handles with
// asyncio-like cancellation, and the small set of awaitable primitives the
// program is built on. Coroutines are plain asio::awaitable<T>.
//
// Cancellation model
// - Task::cancel() emits a terminal cancellation on the task's slot. The
//   operation being awaited aborts and surfaces as rt::Cancelled, which is
//   deliberately NOT a std::exception: `catch (const std::exception&)` never
//   swallows it, and every `catch (...)` must rethrow it first.
// - One request gives one Cancelled. When it is delivered the task's asio
//   cancellation state is cleared, so clean-up code can still co_await.
// - A request made while the task awaits something that cannot be cancelled
//   stays pending and is delivered by the next rt awaitable (or
//   rt::checkpoint()). A task that ends with a request still pending ends
//   cancelled.
// - Raw asio operations awaited with asio::use_awaitable throw
//   std::system_error(operation_aborted) when cancelled; wrap them in
//   rt::guarded(...) to get rt::Cancelled and the reset.
//
// Compiler pitfall (g++ 12): inside a coroutine, a lambda with by-value
// captures of non-trivial types, a braced aggregate temporary, or a
// conditional (?:) yielding a temporary, written directly in a co_await
// expression is destroyed twice (a double free). Name it first:
//     auto work = [path] { return load(path); };
//     auto text = co_await rt::run_blocking(std::move(work));
// A braced std::vector in a co_await expression fails to compile ("array used
// as initializer"); name it too.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

template <class T>
using awaitable = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The single loop every coroutine, timer, pipe and socket runs on.
asio::io_context& io();
// Monotonic now, for deadlines.
Clock::time_point now();
// Seconds given as a double (Python-style time-outs) to a Duration.
Duration from_seconds(double seconds);

// The cancellation exception. Not derived from std::exception on purpose.
struct Cancelled {
  const char* what() const noexcept { return "cancelled"; }
};

// True for rt::Cancelled and for std::system_error carrying operation_aborted.
bool is_cancellation(std::exception_ptr error);
bool is_aborted(const std::error_code& ec);

// Delivers a pending cancellation request of the running task: clears it and
// throws Cancelled. Does nothing when none is pending.
awaitable<void> checkpoint();
// Clears the running task's cancellation state and throws Cancelled. For code
// that received operation_aborted as an error code.
awaitable<void> raise_cancelled();

// Awaits `op` and turns an asio abort (std::system_error operation_aborted)
// into rt::Cancelled, clearing the delivered request. A request already
// pending is delivered before `op` starts.
template <class T>
awaitable<T> guarded(awaitable<T> op);

namespace detail {
struct TaskState;

// A one-shot wake-up on the loop: fire() wakes the awaiting coroutine. Built on
// a steady_timer so that the awaiter's cancellation slot works natively.
struct Waiter {
  explicit Waiter(asio::io_context& ctx);
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  void fire();
  asio::steady_timer timer;
  bool fired = false;
};
using WaiterPtr = std::shared_ptr<Waiter>;
WaiterPtr make_waiter();
// Suspends until w->fire() (true) or until the timer's expiry passes (false).
// Throws Cancelled when the awaiting task is cancelled first.
awaitable<bool> wait_on(WaiterPtr w);
// Same, with a time limit.
awaitable<bool> wait_on(WaiterPtr w, Duration limit);
// Fires the first waiter in line that has not fired yet (dropping those that
// have) and returns true; false when no one is waiting.
bool wake_first(std::deque<WaiterPtr>& waiters);

asio::thread_pool& blocking_pool();
}  // namespace detail

// Handle to a spawned task. Copies share the task (it is itself the shared
// handle); a default-constructed handle is empty. `task->x()` works as well as
// `task.x()`, so TaskPtr reads naturally where code treats it as a pointer.
class Task {
 public:
  using DoneCallback = std::function<void(const Task&)>;

  Task() = default;
  Task(std::nullptr_t) {}

  const std::string& name() const;
  bool done() const;
  // Ended by cancellation (only true once done).
  bool cancelled() const;
  // Requests cancellation. Idempotent while pending; false when already done.
  bool cancel() const;
  // The error the task ended with (null when it succeeded or was cancelled).
  std::exception_ptr error() const;
  // Runs on the loop once the task is done, also when added after that.
  void add_done_callback(DoneCallback fn) const;
  void add_done_callback(std::function<void()> fn) const;

  explicit operator bool() const { return state_ != nullptr; }
  const Task* operator->() const { return this; }
  void reset() { state_.reset(); }
  const void* id() const { return state_.get(); }

  friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }
  friend bool operator==(const Task& a, std::nullptr_t) { return a.state_ == nullptr; }
  friend bool operator<(const Task& a, const Task& b) { return a.state_ < b.state_; }

 private:
  friend Task spawn(awaitable<void> body, std::string name);
  friend struct detail::TaskState;
  friend awaitable<void> join(Task task);
  friend awaitable<bool> wait_done(Task task, Duration limit);
  friend awaitable<Task> current_task();
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};
using TaskPtr = Task;

// Starts `body` as a task. The body first runs from a later turn of the loop
// (never inline); a task cancelled before that ends without running it.
Task spawn(awaitable<void> body, std::string name = {});

// Starts the coroutine that `fn()` returns as a task, keeping `fn` itself (a
// lambda and its captures) alive in the task's frame for as long as the body
// runs. Prefer it to `spawn([&]() -> awaitable<void> {...}(), ...)`, where the
// closure dies at the end of the statement while the body still uses it.
template <class F>
  requires std::is_invocable_r_v<awaitable<void>, F&>
Task spawn(F fn, std::string name = {}) {
  auto keep_alive = [](F f) -> awaitable<void> { co_await f(); };
  return spawn(keep_alive(std::move(fn)), std::move(name));
}

// Waits for the task and rethrows its error, or Cancelled when it was
// cancelled. Cancelling the waiter does not cancel the task.
awaitable<void> join(Task task);
// Waits at most `limit`; returns whether the task is done. Never cancels it.
awaitable<bool> wait_done(Task task, Duration limit);
// Waits at most `limit` for all of them; returns whether all are done.
awaitable<bool> wait_all_done(std::vector<Task> tasks, Duration limit);
template <class Range>
awaitable<bool> wait_all_done(const Range& tasks, Duration limit) {
  return wait_all_done(std::vector<Task>(std::begin(tasks), std::end(tasks)), limit);
}

awaitable<void> sleep(Duration d);

// The task whose coroutine is running this call (empty outside rt tasks), for
// "do not wait for yourself" checks.
awaitable<Task> current_task();

// Runs `op` as its own task and waits for it: cancelling the waiter leaves the
// operation running (asyncio.shield).
template <class T>
awaitable<T> shield(awaitable<T> op, std::string name = "shield");

// Posts fn to the loop; safe from any thread.
void post_to_loop(std::function<void()> fn);

// Runs fn on a bounded worker pool and resumes on the loop with its result or
// exception. If the awaiter is cancelled it resumes at once with Cancelled and
// the late result is dropped. fn must not touch loop-owned state.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn);

// Runs the loop until `op` finishes and returns its value (rethrows its
// error). For main() and tests; may be called repeatedly, not re-entered.
template <class T>
T run_until_complete(awaitable<T> op);

// A pending text answer (the input box's future). Shared; compare by pointer.
class InputFuture : public std::enable_shared_from_this<InputFuture> {
 public:
  InputFuture();
  InputFuture(const InputFuture&) = delete;
  InputFuture& operator=(const InputFuture&) = delete;

  // Both are no-ops when already done.
  void set_result(std::string text);
  void cancel();
  bool done() const { return done_; }
  bool cancelled() const { return done_ && cancelled_; }
  // The text when done and not cancelled.
  const std::optional<std::string>& result() const { return result_; }
  // Ends with the text, or Cancelled on cancel() or when the waiter is cancelled.
  awaitable<std::string> wait();

 private:
  bool done_ = false;
  bool cancelled_ = false;
  std::optional<std::string> result_;
  std::vector<detail::WaiterPtr> waiters_;
};
using InputFuturePtr = std::shared_ptr<InputFuture>;
InputFuturePtr make_input_future();

// FIFO mutex; waiting is cancellable; ownership is a movable RAII guard.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const { return locked_; }

 private:
  void release();
  bool locked_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

// Level-triggered event (asyncio.Event).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  awaitable<void> wait();

 private:
  bool set_ = false;
  std::vector<detail::WaiterPtr> waiters_;
};

// Counting semaphore with FIFO waiters.
class Semaphore {
 public:
  explicit Semaphore(std::size_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  awaitable<void> acquire();
  bool try_acquire();
  void release();
  std::size_t available() const { return count_; }

 private:
  std::size_t count_;
  std::deque<detail::WaiterPtr> waiters_;
};

// Unbounded FIFO queue; pop() waits for an item and is cancellable.
template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void push(T value) {
    items_.push_back(std::move(value));
    wake_one();
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  awaitable<T> pop() {
    co_await checkpoint();
    while (items_.empty()) {
      auto w = detail::make_waiter();
      waiters_.push_back(w);
      bool woke = false;
      std::exception_ptr err;
      try {
        woke = co_await detail::wait_on(w);
      } catch (...) {
        err = std::current_exception();
      }
      if (!woke) {
        std::erase(waiters_, w);
        if (err) std::rethrow_exception(err);
      }
    }
    T v = std::move(items_.front());
    items_.pop_front();
    // Another item may be waiting for another waiter.
    if (!items_.empty()) wake_one();
    co_return v;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  void wake_one() { detail::wake_first(waiters_); }
  std::deque<T> items_;
  std::deque<detail::WaiterPtr> waiters_;
};

// ---------------------------------------------------------------------------
// Template definitions.

template <class T>
awaitable<T> guarded(awaitable<T> op) {
  co_await checkpoint();  // a request that arrived meanwhile is not lost
  bool aborted = false;
  try {
    co_return co_await std::move(op);
  } catch (const std::system_error& e) {
    if (!is_aborted(e.code())) throw;
    aborted = true;
  }
  (void)aborted;
  co_await raise_cancelled();
  throw Cancelled{};  // not reached
}

template <class T>
awaitable<T> shield(awaitable<T> op, std::string name) {
  if constexpr (std::is_void_v<T>) {
    Task t = spawn(std::move(op), std::move(name));
    co_await join(t);
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    Task t = spawn(
        [](awaitable<T> o, std::shared_ptr<std::optional<T>> s) -> awaitable<void> {
          s->emplace(co_await std::move(o));
        }(std::move(op), slot),
        std::move(name));
    co_await join(t);
    co_return std::move(**slot);
  }
}

namespace detail {
template <class R>
struct BlockingState {
  WaiterPtr waiter;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};
}  // namespace detail

template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  co_await checkpoint();
  auto st = std::make_shared<detail::BlockingState<R>>();
  st->waiter = detail::make_waiter();
  asio::post(detail::blocking_pool(), [st, fn = std::move(fn)]() mutable {
    std::exception_ptr err;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value = true;
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      err = std::current_exception();
    }
    // Only the loop touches the shared state (and destroys its timer).
    asio::post(io(), [st = std::move(st), value = std::move(value), err]() mutable {
      st->value = std::move(value);
      st->error = err;
      st->waiter->fire();
    });
  });
  co_await detail::wait_on(st->waiter);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

namespace detail {
// Drives the loop until *finished; throws if the loop runs out of work first.
void run_loop_until(const bool& finished);
}  // namespace detail

template <class T>
T run_until_complete(awaitable<T> op) {
  auto finished = std::make_shared<bool>(false);
  auto error = std::make_shared<std::exception_ptr>();
  if constexpr (std::is_void_v<T>) {
    Task t = spawn(std::move(op), "run_until_complete");
    t.add_done_callback([finished, error](const Task& done) {
      *finished = true;
      if (done.cancelled())
        *error = std::make_exception_ptr(Cancelled{});
      else
        *error = done.error();
    });
    detail::run_loop_until(*finished);
    if (*error) std::rethrow_exception(*error);
  } else {
    auto value = std::make_shared<std::optional<T>>();
    Task t = spawn(
        [](awaitable<T> o, std::shared_ptr<std::optional<T>> v) -> awaitable<void> {
          v->emplace(co_await std::move(o));
        }(std::move(op), value),
        "run_until_complete");
    t.add_done_callback([finished, error](const Task& done) {
      *finished = true;
      if (done.cancelled())
        *error = std::make_exception_ptr(Cancelled{});
      else
        *error = done.error();
    });
    detail::run_loop_until(*finished);
    if (*error) std::rethrow_exception(*error);
    return std::move(**value);
  }
}

}  // namespace rt

template <>
struct std::hash<rt::Task> {
  std::size_t operator()(const rt::Task& t) const noexcept {
    return std::hash<const void*>()(t.id());
  }
};
