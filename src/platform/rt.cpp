#include "platform/rt.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace rt {

asio::io_context& io() {
  // Never destroyed: worker threads and late callbacks may still post to it
  // while the program exits.
  static asio::io_context* ctx = new asio::io_context(1);
  return *ctx;
}

Clock::time_point now() { return Clock::now(); }

Duration from_seconds(double seconds) {
  if (!(seconds > 0)) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

bool is_aborted(const std::error_code& ec) {
  return ec == asio::error::operation_aborted;
}

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const std::system_error& e) {
    return is_aborted(e.code());
  } catch (...) {
    return false;
  }
}

awaitable<void> checkpoint() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    cs.clear();
    throw Cancelled{};
  }
}

awaitable<void> raise_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  cs.clear();
  throw Cancelled{};
}

namespace detail {

Waiter::Waiter(asio::io_context& ctx) : timer(ctx, Clock::time_point::max()) {}

void Waiter::fire() {
  if (fired) return;
  fired = true;
  timer.cancel();
}

WaiterPtr make_waiter() { return std::make_shared<Waiter>(io()); }

awaitable<bool> wait_on(WaiterPtr w) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    cs.clear();
    throw Cancelled{};
  }
  if (w->fired) co_return true;
  std::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken by fire(): a cancel that raced with the wake-up stays pending and is
  // delivered by the next await, so nothing handed over here is lost.
  if (w->fired) co_return true;
  if (ec == asio::error::operation_aborted) {
    cs.clear();
    throw Cancelled{};
  }
  co_return false;
}

awaitable<bool> wait_on(WaiterPtr w, Duration limit) {
  if (!w->fired) w->timer.expires_after(limit);
  co_return co_await wait_on(std::move(w));
}

bool wake_first(std::deque<WaiterPtr>& waiters) {
  while (!waiters.empty()) {
    auto w = waiters.front();
    waiters.pop_front();
    if (!w->fired) {
      w->fire();
      return true;
    }
  }
  return false;
}

// Joins the line and waits to be woken; a waiter cancelled first takes itself
// out of the line again.
template <class Line>
awaitable<void> wait_in_line(Line& waiters) {
  auto w = make_waiter();
  waiters.push_back(w);
  try {
    co_await wait_on(w);
  } catch (...) {
    std::erase(waiters, w);
    throw;
  }
}

asio::thread_pool& blocking_pool() {
  // Never joined: a worker stuck in a blocking call must not hold up exit.
  static asio::thread_pool* pool = [] {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    return new asio::thread_pool(n);
  }();
  return *pool;
}

struct TaskState;
// Tasks whose body has started and not finished; few at any time.
std::vector<TaskState*>& running_tasks() {
  static std::vector<TaskState*> tasks;
  return tasks;
}

struct TaskState : std::enable_shared_from_this<TaskState> {
  explicit TaskState(std::string n) : name(std::move(n)) {}

  std::string name;
  bool started = false;
  bool done = false;
  bool cancelled = false;
  bool cancel_before_start = false;
  std::exception_ptr error;
  asio::cancellation_signal signal;
  std::vector<Task::DoneCallback> callbacks;
  std::vector<WaiterPtr> waiters;
  // Identifies the running coroutine's cancellation state as this task's.
  asio::cancellation_slot inner_slot;

  void finish(std::exception_ptr e) {
    if (done) return;
    done = true;
    std::erase(running_tasks(), this);
    if (is_cancellation(e))
      cancelled = true;
    else
      error = e;
    auto self = shared_from_this();
    // Callbacks first, so that e.g. a task set has dropped the task before
    // any joiner resumes.
    for (auto& cb : callbacks)
      asio::post(io(), [cb = std::move(cb), self] { cb(Task(self)); });
    callbacks.clear();
    for (auto& w : waiters) w->fire();
    waiters.clear();
  }
};

void run_loop_until(const bool& finished) {
  auto& ctx = io();
  if (ctx.stopped()) ctx.restart();
  while (!finished) {
    if (ctx.run_one() == 0) {
      // Out of work or stopped from inside: the awaited coroutine can never
      // finish now. Leave the loop restartable for the next caller.
      ctx.restart();
      if (!finished)
        throw std::logic_error("rt::run_until_complete: the loop stopped before the coroutine finished");
    }
  }
}

namespace {

awaitable<void> task_main(std::shared_ptr<TaskState> st, awaitable<void> body) {
  // Delivery of a cancel is tracked by our own awaitables; asio's own check
  // would otherwise throw again on every later co_await of clean-up code.
  co_await asio::this_coro::throw_if_cancelled(false);
  st->inner_slot = (co_await asio::this_coro::cancellation_state).slot();
  running_tasks().push_back(st.get());
  co_await std::move(body);
  // A request that was never delivered still ends the task as cancelled.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw Cancelled{};
}

}  // namespace
}  // namespace detail

const std::string& Task::name() const { return state_->name; }
bool Task::done() const { return state_ && state_->done; }
bool Task::cancelled() const { return state_ && state_->done && state_->cancelled; }
std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

bool Task::cancel() const {
  if (!state_ || state_->done) return false;
  if (!state_->started) {
    state_->cancel_before_start = true;
    return true;
  }
  state_->signal.emit(asio::cancellation_type::terminal);
  return true;
}

void Task::add_done_callback(DoneCallback fn) const {
  if (!state_) return;
  if (state_->done) {
    asio::post(io(), [fn = std::move(fn), s = state_] { fn(Task(s)); });
    return;
  }
  state_->callbacks.push_back(std::move(fn));
}

void Task::add_done_callback(std::function<void()> fn) const {
  add_done_callback(DoneCallback([fn = std::move(fn)](const Task&) { fn(); }));
}

Task spawn(awaitable<void> body, std::string name) {
  auto st = std::make_shared<detail::TaskState>(std::move(name));
  asio::post(io(), [st, body = std::move(body)]() mutable {
    if (st->cancel_before_start) {
      st->finish(std::make_exception_ptr(Cancelled{}));
      return;
    }
    st->started = true;
    asio::co_spawn(io(), detail::task_main(st, std::move(body)),
                   asio::bind_cancellation_slot(st->signal.slot(),
                                                [st](std::exception_ptr e) { st->finish(e); }));
  });
  return Task(st);
}

awaitable<void> join(Task task) {
  if (!task) throw std::invalid_argument("rt::join: empty task");
  auto st = task.state_;
  if (!st->done) {
    auto w = detail::make_waiter();
    st->waiters.push_back(w);
    try {
      co_await detail::wait_on(w);
    } catch (...) {
      std::erase(st->waiters, w);
      throw;
    }
  } else {
    co_await checkpoint();
  }
  if (st->cancelled) throw Cancelled{};
  if (st->error) std::rethrow_exception(st->error);
}

awaitable<bool> wait_done(Task task, Duration limit) {
  if (!task) co_return true;
  auto st = task.state_;
  co_await checkpoint();
  if (st->done) co_return true;
  auto w = detail::make_waiter();
  st->waiters.push_back(w);
  bool ok = false;
  try {
    ok = co_await detail::wait_on(w, limit);
  } catch (...) {
    std::erase(st->waiters, w);
    throw;
  }
  if (!ok) std::erase(st->waiters, w);
  co_return st->done;
}

awaitable<bool> wait_all_done(std::vector<Task> tasks, Duration limit) {
  auto deadline = now() + limit;
  co_await checkpoint();
  for (auto& t : tasks) {
    if (!t || t.done()) continue;
    auto left = deadline - now();
    if (left <= Duration::zero()) co_return false;
    if (!co_await wait_done(t, left)) co_return false;
  }
  co_return std::all_of(tasks.begin(), tasks.end(), [](const Task& t) { return !t || t.done(); });
}

awaitable<void> sleep(Duration d) {
  co_await checkpoint();
  asio::steady_timer timer(io(), d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_await raise_cancelled();
}

awaitable<Task> current_task() {
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected())
    for (auto* st : detail::running_tasks())
      if (st->inner_slot == slot) co_return Task(st->shared_from_this());
  co_return Task();
}

void post_to_loop(std::function<void()> fn) { asio::post(io(), std::move(fn)); }

// ---------------------------------------------------------------------------

InputFuture::InputFuture() = default;

InputFuturePtr make_input_future() { return std::make_shared<InputFuture>(); }

void InputFuture::set_result(std::string text) {
  if (done_) return;
  done_ = true;
  result_ = std::move(text);
  for (auto& w : waiters_) w->fire();
  waiters_.clear();
}

void InputFuture::cancel() {
  if (done_) return;
  done_ = true;
  cancelled_ = true;
  for (auto& w : waiters_) w->fire();
  waiters_.clear();
}

awaitable<std::string> InputFuture::wait() {
  auto self = shared_from_this();
  if (!done_) {
    auto w = detail::make_waiter();
    waiters_.push_back(w);
    try {
      co_await detail::wait_on(w);
    } catch (...) {
      std::erase(self->waiters_, w);
      throw;
    }
  } else {
    co_await checkpoint();
  }
  if (cancelled_) throw Cancelled{};
  co_return *result_;
}

// ---------------------------------------------------------------------------

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_) std::exchange(m_, nullptr)->release();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await checkpoint();
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  co_await detail::wait_in_line(waiters_);
  // release() handed the lock over to us (locked_ stayed true).
  co_return Guard(this);
}

void AsyncMutex::release() {
  // Hand the lock straight to the first waiter, keeping FIFO order and
  // preventing a newcomer from slipping in before it resumes.
  if (detail::wake_first(waiters_)) return;
  locked_ = false;
}

// ---------------------------------------------------------------------------

void Event::set() {
  if (set_) return;
  set_ = true;
  for (auto& w : waiters_) w->fire();
  waiters_.clear();
}

awaitable<void> Event::wait() {
  co_await checkpoint();
  if (set_) co_return;
  co_await detail::wait_in_line(waiters_);
}

// ---------------------------------------------------------------------------

bool Semaphore::try_acquire() {
  if (count_ == 0 || !waiters_.empty()) return false;
  --count_;
  return true;
}

awaitable<void> Semaphore::acquire() {
  co_await checkpoint();
  if (try_acquire()) co_return;
  co_await detail::wait_in_line(waiters_);
  // release() handed a unit straight to us.
}

void Semaphore::release() {
  if (detail::wake_first(waiters_)) return;
  ++count_;
}

}  // namespace rt
