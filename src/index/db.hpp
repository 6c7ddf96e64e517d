// The summary database: an asynchronous handle on one SQLite file that keeps
// the model-written summaries of the project's files and folders.
//
// Writes go through a first-in, first-out queue into one background writer
// task, which runs each write as an immediate transaction of its own on the
// handle's single read-write connection and retries lock conflicts with
// back-off. Reads run on a separate read connection opened on the first read
// (read-only when the file already exists) and never retry. Every SQLite call
// runs on the worker thread of its connection; the loop only awaits it.
//
// Typical use
//   Writers (file and folder summaries):
//     DB db(path);
//     co_await db.start_writer();
//     auto rows = co_await db.fetch_all("SELECT rel_path FROM file_summaries");
//     Params params{rel, text};  // g++ 12: name a braced list before co_await (see rt.hpp)
//     co_await db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?) "
//                         "ON CONFLICT(rel_path) DO UPDATE SET summary=excluded.summary, "
//                         "updated_at=CURRENT_TIMESTAMP", std::move(params));
//     co_await db.flush_and_close();
//   Readers (loaders, tree builder):
//     DB db(path);
//     auto rows = co_await db.scope([&](DB& d) { return d.fetch_all(sql, params); });
//
// Rules of use: a handle is used from the event loop thread that first used it
// (one handle per loop, thread or process) and never shared between threads.
// Several processes may use the same file at once. A closed handle is never
// reopened; make a new one.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "foundation/exceptions.hpp"
#include "platform/db/async_sqlite.hpp"
#include "platform/rt.hpp"

namespace zembra {

// SQLite busy time-out set on every connection, in milliseconds.
inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 200;
// Write-queue depth from which each put logs "Write queue depth high: N".
inline constexpr int LARGE_QUEUE_WARN_THRESHOLD = 1000;
// Retries of schema creation after lock errors.
inline constexpr int DEFAULT_SCHEMA_INIT_MAX_RETRIES = 10;

// Parameters of one statement: absent ({} or nullptr), a sequence for positional
// placeholders ({"a.py", 3}), or Params::named({{"p", "a.py"}}) for :p.
using Params = async_sqlite::Params;
// A value as SQLite returns it: NULL, integer, real, text or blob; no conversion.
using DBValue = async_sqlite::Value;
// One result row: column name -> value, in column order.
using DBRow = async_sqlite::Row;

// SQLite's own failures reach callers unchanged as these (the message is SQLite's).
using SQLiteError = async_sqlite::Error;
using SQLiteOperationalError = async_sqlite::OperationalError;

// The handle's own errors. All derive from DBError (a std::runtime_error); a
// cause, where there is one, is in ZembraError::cause().
class DBError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};
// An operation after close, and queued writes that a close cancels.
class DBClosedError : public DBError {
 public:
  using DBError::DBError;
};
// A write while the writer is not running, is stopping or has ended; queued
// writes that a writer stop cancels.
class DBWriterNotRunningError : public DBError {
 public:
  using DBError::DBError;
};
// SQLite still reports a lock after every retry.
class DBLockTimeoutError : public DBError {
 public:
  using DBError::DBError;
};
// A rollback failed, so the connection is taken as poisoned. The writer answers
// it with a reconnect; it reaches a waiter only when the re-run fails the same way.
class ConnUnhealthyError : public DBError {
 public:
  using DBError::DBError;
};
// flush() timed out before the writes ahead of its barrier were done.
class DBFlushTimeoutError : public DBError {
 public:
  using DBError::DBError;
};

namespace db_detail {
struct State;
struct Access;
}  // namespace db_detail

class DB {
 public:
  // Keyword-only construction arguments.
  struct Options {
    // Capacity of each write queue; absent or <= 0: no bound (producers then
    // never wait). A positive value makes enqueue wait for room.
    std::optional<long long> max_queue_size;
    // Destination of every log line; default: the logger "zembra.db".
    std::shared_ptr<spdlog::logger> logger;
  };

  // Opens nothing, touches no file and needs no running loop. A handle without
  // a path fails on its first connection with std::invalid_argument.
  DB();
  explicit DB(std::string path, Options options = {});
  explicit DB(const char* path, Options options = {});
  explicit DB(const std::filesystem::path& path, Options options = {});
  explicit DB(std::nullopt_t, Options options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  DB(DB&&) noexcept;
  DB& operator=(DB&&) = delete;
  // Logs at debug level when the handle was never closed; closes nothing.
  ~DB();

  // Start the background writer (idempotent): writer connection (WAL), schema,
  // fresh write queue, writer task. A writer whose task has died is wound up and
  // started again. Throws DBClosedError, SQLite's errors, DBLockTimeoutError.
  rt::awaitable<void> start_writer();

  // Stop writes only (idempotent). Stops the writer task and closes the writer
  // connection; queued writes fail with DBWriterNotRunningError "Writer stopped;
  // pending writes cancelled.". The read connection remains open (and reads
  // remain usable). Bounded: 5 s for puts in flight, 1 s for room for the stop
  // marker, 10 s for the writer task, then it is cancelled.
  rt::awaitable<void> stop_writer();

  // Queues a write and returns once it is queued; never throws (failures are
  // logged). Its outcome is logged by the writer when it fails.
  rt::awaitable<void> enqueue(std::string sql, Params params = {});

  // Queues a write and waits for it: true when committed; false when the lock
  // retries ran out and raise_on_error is false (DBLockTimeoutError otherwise).
  // Any other failure of the statement is thrown. A negative max_retries means 0.
  rt::awaitable<bool> enqueue_and_wait(std::string sql, Params params = {}, long long max_retries = 10,
                                       bool raise_on_error = false);

  // Barrier: true once every write queued before it has run. With a timeout
  // (seconds) that expires: false, or DBFlushTimeoutError when raise_on_error.
  // Errors that shut-down puts on the barrier are always thrown.
  rt::awaitable<bool> flush(std::optional<double> timeout = std::nullopt, long long max_retries = 10,
                            bool raise_on_error = false);

  // The first row of the query, or nullopt. Never retries; SQLite's errors pass
  // unchanged. The first read creates the folder, the file and both tables
  // when they are missing.
  rt::awaitable<std::optional<DBRow>> fetch_one(std::string sql, Params params = {});
  // All rows of the query, in order (empty when none).
  rt::awaitable<std::vector<DBRow>> fetch_all(std::string sql, Params params = {});

  // Full, idempotent, bounded shut-down: queued writes are not run (their
  // waiters get DBClosedError "DB closed; pending writes cancelled."), both
  // connections are closed. Every later operation throws DBClosedError.
  rt::awaitable<void> close();

  // flush(timeout, max_retries, raise_on_error) when the writer runs, then
  // close() in every case. Returns the flush's flag (true when no flush was
  // needed); a flush error propagates after the close.
  rt::awaitable<bool> flush_and_close(std::optional<double> timeout = std::nullopt, long long max_retries = 10,
                                      bool raise_on_error = false);

  // The asynchronous scope: runs body(*this) (a callable returning an
  // rt::awaitable<T>) and closes the handle however the body ends; the body's
  // error propagates after the close. Entering checks and opens nothing.
  template <class F>
  auto scope(F body) -> decltype(body(std::declval<DB&>()));

  // Asynchronous scope protocol, for callers that manage it themselves.
  DB& aenter() { return *this; }
  rt::awaitable<void> aexit() { co_await close(); }

  const std::optional<std::string>& path() const;
  bool closed() const;

 private:
  friend struct db_detail::Access;
  std::shared_ptr<db_detail::State> state_;
};

template <class F>
auto DB::scope(F body) -> decltype(body(std::declval<DB&>())) {
  using Result = typename decltype(body(std::declval<DB&>()))::value_type;
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    // The handle is closed on every way out, a cancellation included; the
    // error (or Cancelled) is rethrown after the close.
    try {
      co_await body(aenter());
    } catch (...) {
      error = std::current_exception();
    }
    co_await aexit();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(co_await body(aenter()));
    } catch (...) {
      error = std::current_exception();
    }
    co_await aexit();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace zembra
