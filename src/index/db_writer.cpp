// The write path of the summary database handle: writes are queued by their callers and run one
// by one by the writer task on the writer connection; a stop winds the task up and fails what is
// still queued.

#include <algorithm>

#include "index/db_internal.hpp"
#include "index/db_state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::db_detail {

// Runs one item as a transaction of its own. It returns true after the commit, and false when the
// lock retries run out on an item that has no future or does not ask for an error. Everything else
// is thrown. ConnUnhealthyError means that a rollback failed and the connection's state is
// unknown; handle_item answers it with a reconnect.
awaitable<bool> State::execute_with_retries(ConnPtr conn, ItemPtr item) {
  const std::string& sql = item->sql;
  const Params params = item->params.absent() ? Params(std::vector<DBValue>{}) : item->params;
  const double base = uniform(0.05, 0.1);
  {
    // The flag carries the result out of the try block, because a ConnUnhealthyError thrown inside
    // it would be swallowed by the catch-all below.
    bool unhealthy = false;
    try {
      if (conn->in_transaction()) {
        logger->warn("Writer connection was already in a transaction; rolling back defensively.");
        unhealthy = !co_await safe_rollback(*conn);
      }
    } catch (const rt::Cancelled&) {
      throw;
    } catch (...) {
    }
    if (unhealthy) throw ConnUnhealthyError("Defensive rollback failed; connection may be poisoned.");
  }
  // The bound is inclusive, since the first try is not a retry: max_retries 0 gives one attempt, 3
  // gives up to four.
  for (long long attempt = 0; attempt <= item->max_retries; ++attempt) {
    // "BEGIN IMMEDIATE;", the statement and the commit, in one trip to the
    // connection's thread; `began` tells whether the BEGIN went through.
    auto outcome = co_await conn->run_transaction("BEGIN IMMEDIATE;", sql, params);
    if (!outcome.error) co_return true;
    const bool began = outcome.began;
    std::exception_ptr err = outcome.error;
    const bool operational = is_operational(err);
    const char* what = operational ? "OperationalError" : "exception";
    // Once BEGIN went through, the failed statement or commit may leave the transaction open, and
    // the next BEGIN on this connection would then fail. So the rollback comes before any decision
    // about retrying.
    if (began) {
      if (!co_await safe_rollback(*conn))
        throw ConnUnhealthyError(std::string("Rollback failed after ") + what + "; connection may be poisoned.", err);
    } else {
      bool unhealthy = false;
      try {
        // BEGIN itself failed, so a rollback is due only if the connection still reports a
        // transaction. An error of this check is dropped in favour of the original one in err.
        if (conn->in_transaction()) unhealthy = !co_await safe_rollback(*conn);
      } catch (const rt::Cancelled&) {
        throw;
      } catch (...) {
      }
      if (unhealthy)
        throw ConnUnhealthyError(
            std::string("Rollback failed (in_transaction) after ") + what + "; connection may be poisoned.", err);
    }
    if (!operational) std::rethrow_exception(err);
    const std::string text = error_message(err);
    // Only an operational error whose text reads as a lock conflict is worth repeating. Others,
    // such as a constraint violation, leave on the first attempt, after the rollback above.
    if (!is_lock_error_message(lower(text))) std::rethrow_exception(err);
    // The last attempt does not sleep: with max_retries 2, attempts 0 and 1 back off and attempt 2
    // falls through to the timeout handling.
    if (attempt < item->max_retries) {
      const double delay = compute_backoff_delay(base, attempt);
      logger->debug("Lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, item->max_retries, delay, text);
      co_await rt::sleep(rt::from_seconds(delay));
      continue;
    }
    // Nobody waits on an item without a future, so the log line is the only trace of the lost
    // write. With a future, the result is either false or the error, as the item asked.
    if (!item->future) {
      logger->warn("Lock timeout after {} retries for SQL: {}", item->max_retries, pytext::py_repr(sql));
      co_return false;
    }
    if (!item->raise_on_lock_timeout) co_return false;
    throw DBLockTimeoutError("Lock timeout after " + std::to_string(item->max_retries) +
                                 " retries for SQL: " + pytext::py_repr(sql),
                             err);
  }
  co_return false;  // only when max_retries is negative
}

void State::log_permanent_write_failure(const std::string& sql, const Params& params, const std::exception_ptr& exc) {
  logger->error("Permanent write failure: sql={} params={} error={}", pytext::py_repr(sql), sanitize_params(params),
                error_repr(exc));
}

void State::create_new_writer_queue() {
  // Each start gets a fresh queue, so nothing left in an earlier run's queue reaches the new
  // writer.
  const long long maxsize = max_queue_size.value_or(0);
  queue = std::make_shared<WriteQueue>(maxsize);
}

// pending_puts counts the callers that put_write_item has admitted but that have not finished
// their put. The counter and its event change under one lock, so the event is set exactly when the
// count falls to zero and cleared when it leaves zero.
awaitable<void> State::pending_puts_inc() {
  auto guard = co_await pending_puts_lock.lock();
  ++pending_puts;
  if (pending_puts == 1) pending_puts_drained.clear();
}

awaitable<void> State::pending_puts_dec() {
  auto guard = co_await pending_puts_lock.lock();
  if (pending_puts > 0) --pending_puts;
  if (pending_puts == 0) pending_puts_drained.set();
}

// Running out of time is logged, not thrown, so a stop goes ahead even with a put still pending.
// Without a timeout the wait has no limit.
awaitable<void> State::wait_pending_puts(std::optional<double> timeout) {
  if (!timeout) {
    co_await pending_puts_drained.wait();
    co_return;
  }
  const bool drained = co_await pending_puts_drained.wait(rt::from_seconds(*timeout));
  if (!drained)
    logger->warn(
        "Timed out waiting for pending queue puts to finish (pending={}); proceeding with shutdown.",
        pending_puts);
}

// The state checks and the counting happen under lifecycle_lock, the put itself outside it. A put
// into a full queue may wait, and holding the lock meanwhile would keep stop_writer from setting
// the very signal that ends that wait.
awaitable<void> State::put_write_item(ItemPtr item) {
  std::shared_ptr<WriteQueue> q;
  {
    auto guard = co_await lifecycle_lock.lock();
    if (closed) throw DBClosedError("DB is closed.");
    if (shutting_down) throw DBWriterNotRunningError("Writer is shutting down; no new writes accepted.");
    if (!queue || !writer_running) throw DBWriterNotRunningError("Writer not available for writes.");
    // A pointer of its own keeps this call on the queue it was admitted to, even if a later start
    // replaces the member.
    q = queue;
    try {
      const std::size_t qsize = q->size();
      if (qsize >= static_cast<std::size_t>(LARGE_QUEUE_WARN_THRESHOLD))
        logger->warn("Write queue depth high: {}", qsize);
    } catch (...) {
    }
    // Counting before the lock is released closes a gap: stop_writer takes the same lock first, so
    // each put admitted earlier is already visible to its wait_pending_puts.
    co_await pending_puts_inc();
  }
  // Counted: from here the count is released on every way out.
  std::exception_ptr err;
  try {
    if (shutdown_event.is_set())
      throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
    // The put races the shut-down signal: whichever comes first wins, and a
    // put that loses leaves nothing in the queue.
    if (!co_await q->put(std::move(item), &shutdown_event))
      throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
  } catch (...) {
    // The error is stored because co_await is not allowed inside a catch handler, and the count
    // has to be released with one.
    err = std::current_exception();
  }
  co_await pending_puts_dec();
  if (err) std::rethrow_exception(err);
}

void State::settle(const ItemPtr& item, bool ok) {
  if (item->future && !item->future->done()) item->future->set_result(ok);
}

// Tells whether the error reached a waiter. On false, which means no future or one already done,
// handle_item logs the error in the places where it would otherwise vanish.
bool State::fail(const ItemPtr& item, std::exception_ptr e) {
  if (item->future && !item->future->done()) {
    item->future->set_exception(std::move(e));
    return true;
  }
  return false;
}

// Closes the old connection, opens a new one and checks its schema. writer_conn changes only after
// the schema step succeeded, so a connection that is only half set up never becomes the writer's.
awaitable<ConnPtr> State::reconnect_writer_connection(ConnPtr old_conn) {
  if (shutdown_event.is_set()) throw DBWriterNotRunningError("Writer is shutting down; reconnect aborted.");
  try {
    co_await old_conn->close();
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    logger->warn("Failed to close unhealthy writer connection:\n{}", trace(std::current_exception()));
  }
  ConnPtr new_conn = co_await open_rw_connection(true);
  std::exception_ptr err;
  try {
    co_await ensure_schema_exists(*new_conn);
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  // The new connection is closed before the schema error goes on, or it would stay open with no
  // owner. An error of that close is dropped so that the caller sees the first cause.
  if (err) {
    try {
      co_await new_conn->close();
    } catch (const rt::Cancelled&) {
      throw;
    } catch (...) {
    }
    std::rethrow_exception(err);
  }
  writer_conn = new_conn;
  co_return new_conn;
}

// Runs one taken write item; false when the loop must end.
awaitable<bool> State::handle_item(ConnPtr& conn, const ItemPtr& item) {
  // Once a stop is signalled, a taken item is refused rather than run. False ends the loop, and
  // what is still queued is left to drain_queue_resolve_futures.
  if (shutdown_event.is_set()) {
    fail(item, std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down.")));
    co_return false;
  }
  std::exception_ptr err;
  try {
    const bool ok = co_await execute_with_retries(conn, item);
    settle(item, ok);
    co_return true;
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  bool unhealthy = false;
  // Rethrowing sorts the stored error by type. The unhealthy case only sets a flag, because the
  // reconnect needs co_await, which a handler cannot use. The other cases return true: one failed
  // write does not end the writer.
  try {
    std::rethrow_exception(err);
  } catch (const ConnUnhealthyError&) {
    unhealthy = true;
  } catch (const DBLockTimeoutError& e) {
    if (!fail(item, err)) logger->error("Writer lock timeout (swallowed): {}", e.what());
    co_return true;
  } catch (...) {
    if (!fail(item, err)) log_permanent_write_failure(item->sql, item->params, err);
    co_return true;
  }
  if (unhealthy) {
    // The signal is checked again since the failed run may have lasted through several back-offs,
    // and a stop may have begun meanwhile.
    if (shutdown_event.is_set()) {
      fail(item, std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down.")));
      co_return false;
    }
    logger->error("Writer connection unhealthy: {}. Reconnecting...", error_message(err));
    std::exception_ptr rerun_err;
    try {
      // The item gets one rerun, with its full number of retries. If that also ends in
      // ConnUnhealthyError, the item fails without a second reconnect. conn refers to the loop's
      // own variable, so later items use the new connection too.
      conn = co_await reconnect_writer_connection(conn);
      const bool ok = co_await execute_with_retries(conn, item);
      settle(item, ok);
    } catch (const rt::Cancelled&) {
      throw;
    } catch (...) {
      rerun_err = std::current_exception();
    }
    if (rerun_err && !fail(item, rerun_err)) log_permanent_write_failure(item->sql, item->params, rerun_err);
  }
  co_return true;
}

// One item is finished before the next is taken, so writes never overlap on the connection; flush
// relies on this.
awaitable<void> State::writer_loop() {
  ConnPtr conn = writer_conn;
  std::shared_ptr<WriteQueue> taken_from;
  for (;;) {
    ItemPtr item;
    try {
      // The queue is remembered per pass so that task_done below goes to the queue the item came
      // from.
      taken_from = queue;
      item = co_await taken_from->get();
    } catch (const rt::Cancelled&) {
      co_return;  // nothing taken, nothing to mark
    }
    bool go_on = true;
    bool cancelled = false;
    if (item == sentinel()) {
      go_on = false;
    } else {
      try {
        go_on = co_await handle_item(conn, item);
      } catch (const rt::Cancelled&) {
        cancelled = true;
        // Stopped in the middle of this write: its waiter must not wait for
        // good, and the write may or may not have reached the file.
        fail(item, std::make_exception_ptr(DBWriterNotRunningError(
                       "Writer stopped while this write was running; it may not have been stored.")));
      } catch (...) {
        // go_on is still true here, so an unexpected error costs one item and the loop carries on.
        logger->critical("Writer loop internal error:\n{}", trace(std::current_exception()));
      }
    }
    // Each element taken is marked done once, the sentinel and a cancelled write included, which
    // keeps the queue's count of unfinished work right.
    try {
      taken_from->task_done();
    } catch (...) {
    }
    if (!go_on || cancelled) co_return;
  }
}

// Holds lifecycle_lock throughout, so starts, stops and the admission of writes exclude each
// other. With a live writer it does nothing. Otherwise the queue, connection and schema must be
// ready before the task is spawned.
awaitable<void> State::start_writer() {
  auto guard = co_await lifecycle_lock.lock();
  check_open();
  bind_loop();
  if (writer_running) {
    if (!writer_task || !writer_task.done()) {
      logger->debug("start_writer(): writer already running; no-op.");
      co_return;
    }
    // The task has died: wind that run up so the writer can start again.
    logger->warn("start_writer(): writer task had ended; restarting the writer.");
    auto stopped = std::make_exception_ptr(DBWriterNotRunningError("Writer stopped; pending writes cancelled."));
    // Fails whatever the dead task left queued, so those waiters are released before the queue is
    // replaced.
    co_await stop_writer_task_and_drain(stopped);
    co_await close_writer_conn();
    writer_task = nullptr;
    writer_running = false;
  }
  create_new_writer_queue();
  writer_conn = co_await open_rw_connection(true);
  std::exception_ptr err;
  try {
    co_await ensure_schema_exists(*writer_conn);
    // Both signals are cleared before the spawn: with shutdown_event still set, handle_item would
    // refuse the first write and end the loop.
    shutting_down = false;
    shutdown_event.clear();
    auto self = shared_from_this();
    writer_task = rt::spawn([self]() -> awaitable<void> { co_await self->writer_loop(); }, "zembra.db.writer");
    writer_running = true;
    logger->debug("start_writer(): writer started.");
    co_return;
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  // A failed start goes back to the stopped state before the error is passed on. A later
  // start_writer can try again, as it clears both signals itself.
  writer_running = false;
  writer_task = nullptr;
  shutting_down = true;
  shutdown_event.set();
  co_await close_writer_conn();
  std::rethrow_exception(err);
}

// Empties the queue without waiting and gives each waiter the same error. Leftover sentinels are
// dropped but counted, so two writes and one sentinel are logged as 3.
awaitable<void> State::drain_queue_resolve_futures(std::exception_ptr exc) {
  if (!queue) co_return;
  std::shared_ptr<WriteQueue> q = queue;
  long long count = 0;
  std::exception_ptr err;
  while (auto element = q->get_nowait()) {
    try {
      if (*element != sentinel()) fail(*element, exc);
    } catch (...) {
      err = std::current_exception();
    }
    try {
      q->task_done();
    } catch (...) {
    }
    ++count;
    if (err) break;
  }
  if (count != 0) logger->debug("Drained {} queued write items during shutdown.", count);
  if (err) std::rethrow_exception(err);
}

// The sentinel wakes a writer that is waiting on an empty queue. The task then gets ten seconds to
// end before it is cancelled. The drain comes last, so that it does not normally compete with the
// writer for items, and it runs even when an earlier step threw.
awaitable<void> State::stop_writer_task_and_drain(std::exception_ptr shutdown_exc) {
  if (!queue) co_return;
  std::exception_ptr err;
  try {
    // A full queue refuses the immediate put, so the sentinel waits up to one second for room.
    // Failing that, the wait and the cancellation below still end the task.
    if (!queue->put_nowait(sentinel())) {
      try {
        co_await queue->put(sentinel(), nullptr, rt::from_seconds(1.0));
      } catch (const rt::Cancelled&) {
        throw;
      } catch (...) {
        logger->warn("Failed to enqueue sentinel promptly; proceeding to cancel writer task.");
      }
    }
    if (rt::Task task = writer_task) {
      if (!co_await rt::wait_done(task, rt::from_seconds(10.0))) {
        logger->warn("Writer task timed out during shutdown; cancelling...");
        task.cancel();
        // The writer absorbs its cancellation, so this wait is short.
        co_await rt::wait_done(task, rt::from_seconds(10.0));
        if (auto e = task.error()) logger->error("Writer task error after cancel: {}", trace(e));
      } else if (auto e = task.error()) {
        logger->error("Writer task error during shutdown: {}", trace(e));
      }
    }
  } catch (...) {
    err = std::current_exception();
  }
  try {
    co_await drain_queue_resolve_futures(shutdown_exc);
  } catch (const rt::Cancelled&) {
    if (!err) err = std::current_exception();
  } catch (...) {
    logger->error("Failed while draining write queue during shutdown: {}", trace(std::current_exception()));
  }
  if (err) std::rethrow_exception(err);
}

// The order matters. The signals go first, so new writes are refused and waiting puts give up;
// then the admitted puts finish, the task ends and the queue is drained. The connection is closed
// last, when the writer should no longer be using it.
awaitable<void> State::stop_writer() {
  auto guard = co_await lifecycle_lock.lock();
  check_open();
  bind_loop();
  if (!writer_running) {
    logger->debug("stop_writer(): writer not running; no-op.");
    co_return;
  }
  shutting_down = true;
  shutdown_event.set();
  co_await wait_pending_puts(5.0);
  std::exception_ptr err;
  auto stopped = std::make_exception_ptr(DBWriterNotRunningError("Writer stopped; pending writes cancelled."));
  try {
    co_await stop_writer_task_and_drain(stopped);
  } catch (...) {
    err = std::current_exception();
  }
  co_await close_writer_conn();
  writer_task = nullptr;
  writer_running = false;
  // shutdown_event stays set until the next start. Writes are still refused in between, because
  // writer_running is false.
  shutting_down = false;
  if (err) std::rethrow_exception(err);
  logger->debug("stop_writer(): writer stopped; writer connection closed; read connection kept open.");
}

// Queues a harmless statement as a barrier behind the earlier writes and waits for its result.
// True means that the barrier itself committed; an earlier write that failed reports only to its
// own waiter or the log.
awaitable<bool> State::flush(std::optional<double> timeout, long long max_retries, bool raise_on_error) {
  check_open();
  bind_loop();
  require_writer();
  auto future = std::make_shared<WriteFuture>();
  auto barrier = std::make_shared<const WriteItem>(
      WriteItem{"SELECT 1;", Params(), future, std::max(0LL, max_retries), raise_on_error});
  co_await put_write_item(barrier);
  // The timeout covers only this wait, not the put above, which can block on a full queue. A
  // negative value counts as zero, and after a timeout the barrier stays queued.
  if (!timeout) co_return *co_await future->wait();
  if (auto ok = co_await future->wait(rt::from_seconds(std::max(0.0, *timeout)))) co_return *ok;
  if (!raise_on_error) co_return false;
  throw DBFlushTimeoutError(fmt::format("flush() timed out after {:.3f}s while waiting for queued writes to drain.",
                                        *timeout),
                            std::make_exception_ptr(std::runtime_error("TimeoutError")));
}

}  // namespace zembra::db_detail
