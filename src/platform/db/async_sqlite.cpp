/*
 * Gives coroutines on an event loop access to SQLite without blocking that loop. Each connection
 * has one worker thread with a queue; call() wraps a function of the database handle as a job,
 * runs it there and posts the result back to the loop, where the awaiting coroutine resumes. Jobs
 * run in the order they were queued, and the handle stays on that thread while it lives.
 * Destroying or closing a connection only asks the worker to stop: it first finishes what is
 * queued, then closes a handle still open and ends.
 */
#include "platform/db/async_sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/text/pytext.hpp"

namespace async_sqlite {

// ---------------------------------------------------------------------------
// Values, rows, parameters

std::string Value::repr() const {
  // The case numbers are positions in the variant, so its alternatives cannot be reordered without
  // changing this switch.
  switch (v_.index()) {
    case 0:
      return "None";
    case 1:
      return std::to_string(std::get<1>(v_));
    case 2:
      return pytext::py_float_str(std::get<2>(v_));
    case 3:
      return pytext::py_repr(std::get<3>(v_));
    default: {
      // Python's bytes repr: b'...' with \\, \', \t, \n, \r and \xhh escapes.
      std::string out = "b'";
      for (std::uint8_t c : std::get<4>(v_)) {
        if (c == '\\' || c == '\'') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          // Printable ASCII goes through unchanged; any other byte takes two hex digits, so 0x7f
          // becomes \x7f.
          out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + "'";
    }
  }
}

// For columns that must exist: throws std::out_of_range where get() returns null. The reference
// points into the row and lasts no longer than its entry.
const Value& Row::operator[](std::string_view column) const {
  if (const Value* v = get(column)) return *v;
  throw std::out_of_range("no column named " + std::string(column));
}

const Value* Row::get(std::string_view column) const {
  for (const auto& [name, value] : entries_)
    if (name == column) return &value;
  return nullptr;
}

// Keeps names unique: a repeated name takes the new value but stays in its first place. A result
// with two columns of the same name therefore ends up with one entry, holding the later column's
// value.
void Row::set(std::string column, Value value) {
  for (auto& [name, v] : entries_)
    if (name == column) {
      v = std::move(value);
      return;
    }
  entries_.emplace_back(std::move(column), std::move(value));
}

Params Params::named(Named entries) {
  Params p;
  p.kind_ = Kind::named;
  p.named_ = std::move(entries);
  return p;
}

// ---------------------------------------------------------------------------
// Errors

bool is_operational_code(int primary_code) {
  switch (primary_code) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

void throw_for(int extended_code, const std::string& message) {
  // The low byte of an extended code is its primary code: 517 (a busy snapshot) gives 5,
  // SQLITE_BUSY, and is operational. Negative codes mark errors raised here and not by SQLite, so
  // they stay plain Errors.
  if (extended_code >= 0 && is_operational_code(extended_code & 0xff)) throw OperationalError(message, extended_code);
  throw Error(message, extended_code);
}

namespace {

// Call it right after the failing call, since SQLite keeps only the latest error of a handle. The
// message is copied before the throw, because finalizing the statement during unwinding may
// replace it.
[[noreturn]] void throw_db(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw_for(code, msg);
}

[[noreturn]] void throw_usage(const std::string& message) { throw Error(message, -1); }

// Whether the text after the first statement holds anything but blanks, ';'
// and comments (one statement per call, as the callers expect).
bool has_more_sql(const char* tail) {
  const char* p = tail;
  while (*p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      // An unclosed comment runs to the end of the text, as SQLite reads it, so nothing more
      // follows.
      if (!end) return false;
      p = end + 2;
    } else {
      return true;
    }
  }
  return false;
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy text and blobs at once, so the
// value need not outlive this call.
void bind_value(sqlite3* db, sqlite3_stmt* st, int i, const Value& v) {
  int rc;
  if (v.is_null())
    rc = sqlite3_bind_null(st, i);
  else if (v.is_int())
    rc = sqlite3_bind_int64(st, i, v.as_int());
  else if (v.is_real())
    rc = sqlite3_bind_double(st, i, v.as_real());
  else if (v.is_text())
    rc = sqlite3_bind_text64(st, i, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else
    rc = sqlite3_bind_blob64(st, i, v.as_blob().data(), v.as_blob().size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_db(db, rc);
}

// Named values are looked up for each parameter of the statement, so names it does not use are
// ignored; positional values must match the count exactly.
void bind_params(sqlite3* db, sqlite3_stmt* st, const Params& params) {
  const int wanted = sqlite3_bind_parameter_count(st);
  if (params.is_named()) {
    const auto& named = params.named_values();
    for (int i = 1; i <= wanted; ++i) {
      const char* name = sqlite3_bind_parameter_name(st, i);
      if (!name)
        throw_usage("Binding " + std::to_string(i) +
                    " has no name, but you supplied a dictionary (which has only names).");
      std::string_view key(name + 1);  // without the :, @ or $ prefix
      const Value* found = nullptr;
      for (const auto& [k, v] : named)
        if (k == key) found = &v;  // a repeated name: the last value counts
      if (!found) throw_usage("You did not supply a value for binding parameter " + std::string(name) + ".");
      bind_value(db, st, i, *found);
    }
    return;
  }
  const auto& values = params.positional();
  if (static_cast<int>(values.size()) != wanted)
    throw_usage("Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                ", and there are " + std::to_string(values.size()) + " supplied.");
  for (int i = 0; i < wanted; ++i) bind_value(db, st, i + 1, values[i]);
}

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The text must be fetched before its length, because fetching may convert the value and the
      // length then refers to the converted form. Using the length keeps NUL characters inside the
      // text.
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return Value(Blob(p, p + n));
    }
    default:
      return Value();
  }
}

// Finalizes on every way out of run_statement, including a throw while binding; finalizing a null
// statement does nothing.
struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { sqlite3_finalize(st); }
};

// Runs one statement on the worker thread; collects rows when `rows` is given.
void run_statement(sqlite3* db, const std::string& sql, const Params& params, std::vector<Row>* rows,
                   std::size_t limit) {
  // The handle is null once closed, or when opening failed.
  if (!db) throw_usage("Cannot operate on a closed database.");
  StmtGuard g;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &g.st, &tail);
  if (rc != SQLITE_OK) throw_db(db, rc);
  if (tail && has_more_sql(tail)) throw_usage("You can only execute one statement at a time.");
  if (!g.st) return;  // blank text or only a comment: nothing to run
  bind_params(db, g.st, params);
  const int ncols = sqlite3_column_count(g.st);
  for (;;) {
    rc = sqlite3_step(g.st);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_db(db, rc);
    // Without a row list the statement is still stepped to its end, so its rows are passed over
    // but its work is completed.
    if (!rows) continue;
    Row row;
    for (int i = 0; i < ncols; ++i) {
      const char* name = sqlite3_column_name(g.st, i);
      row.set(name ? name : "", column_value(g.st, i));
    }
    rows->push_back(std::move(row));
    // A limit of 0 means no limit. With a limit of 2 the function returns after the second row and
    // never steps to a third.
    if (limit && rows->size() >= limit) return;
  }
}

void exec_simple(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    // SQLite allocated this text, so its own function must free it, after the copy above.
    sqlite3_free(err);
    throw_for(sqlite3_extended_errcode(db), msg);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The worker thread

struct Connection::Worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool exited = false;  // the thread has ended; later calls run where they are made

  sqlite3* db = nullptr;  // touched only on the worker thread
  std::atomic<bool> in_tx{false};
  std::atomic<bool> closed{false};

  // Each job is run exactly once: by the worker, or here when the worker has ended. Both the push
  // and the check of exited happen under one lock, so no job lands in a queue that nobody reads.
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(m);
      if (!exited) {
        jobs.push_back(std::move(job));
        cv.notify_one();
        return;
      }
    }
    // The thread has ended and the handle is gone: the call only reports the
    // closed connection, so it may run here.
    job();
  }

  // Returns at once without waiting for the thread. Jobs already queued still run, because run()
  // leaves only when the queue is empty.
  void stop() {
    {
      std::lock_guard lk(m);
      stopping = true;
    }
    cv.notify_one();
  }

  // Thread body: runs jobs in order until stopped and idle, then closes the
  // handle if a caller never did.
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) {
          // Closing may take a while, so it runs without the lock and post() is not held up. That
          // is why the queue must be looked at again before leaving.
          lk.unlock();
          if (db) {
            sqlite3_close_v2(db);
            db = nullptr;
          }
          closed = true;
          lk.lock();
          if (!jobs.empty()) continue;  // calls that came meanwhile still get their answer
          // Set under the same lock as the last look at the queue: a later post() sees it and runs
          // its job itself.
          exited = true;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs outside the lock, so further calls can be queued while a long statement is working.
      job();
    }
  }

  void refresh_state() {
    // Autocommit is off exactly while a transaction is open, however it was begun, so a BEGIN
    // passed to execute() counts too.
    in_tx = db != nullptr && sqlite3_get_autocommit(db) == 0;
    closed = db == nullptr;
  }
};

namespace {

using WorkerPtr = std::shared_ptr<Connection::Worker>;

// Where a call's result waits for its coroutine. Both value and error are written and read on the
// loop, never on the worker thread, so they need no lock. The optional spares R a default
// constructor; for void a bool stands in its place.
template <class R>
struct CallState {
  rt::detail::WaiterPtr waiter;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};

// Runs fn(db) on the connection's worker thread and resumes on the loop with
// its result. A cancelled awaiter resumes at once; the call still runs, in
// order, and its result is dropped.
template <class R, class F>
rt::awaitable<R> call(WorkerPtr w, F fn) {
  co_await rt::checkpoint();
  auto st = std::make_shared<CallState<R>>();
  st->waiter = rt::detail::make_waiter();
  // The job carries a plain pointer, since a shared one in the worker's own queue would form a
  // cycle. While the job runs, the thread's reference keeps the worker alive, or this coroutine's
  // when the job runs in place.
  Connection::Worker* raw = w.get();
  w->post([st, raw, fn = std::move(fn)]() mutable {
    std::exception_ptr err;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    try {
      if constexpr (std::is_void_v<R>) {
        fn(raw->db);
        value = true;
      } else {
        value.emplace(fn(raw->db));
      }
    } catch (...) {
      // An exception must not leave the job, or it would end the process from the worker thread;
      // it travels to the loop and is rethrown in the awaiting coroutine.
      err = std::current_exception();
    }
    // Comes before the result is posted, so a resumed caller already sees the transaction state
    // its own call left behind.
    raw->refresh_state();
    asio::post(rt::io(), [st = std::move(st), value = std::move(value), err]() mutable {
      st->value = std::move(value);
      st->error = err;
      st->waiter->fire();
    });
  });
  co_await rt::detail::wait_on(st->waiter);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

}  // namespace

// Starts the worker first and opens the file as its first job. If opening fails or the wait is
// cancelled, conn is destroyed and the worker stops; a handle that was opened after all is closed
// by run().
rt::awaitable<std::unique_ptr<Connection>> Connection::open(std::string name, OpenOptions options) {
  auto w = std::make_shared<Worker>();
  // The thread keeps the worker alive until it has closed the handle.
  std::thread([w] { w->run(); }).detach();
  std::unique_ptr<Connection> conn(new Connection(w));  // its destructor stops the thread on every way out
  auto do_open = [name = std::move(name), options](sqlite3*& db) {
    // NOMUTEX turns off SQLite's own locking of the connection, which holds only as long as the
    // handle is used by one thread at a time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    // SQLite would block for good on a FIFO and follow a link anywhere: only a
    // regular file (or none yet) is opened.
    const std::string& file = options.uri ? options.check_path : name;
    if (!file.empty() && file != ":memory:") {
      struct stat sb {};
      // lstat looks at a link itself and not at its target, so a link fails the test; a missing
      // file passes, as SQLite may create it.
      if (::lstat(file.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
        throw_for(SQLITE_CANTOPEN, "unable to open database file");
      flags |= SQLITE_OPEN_NOFOLLOW;
    }
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
      int code = handle ? sqlite3_extended_errcode(handle) : rc;
      std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
      // A failed open can still return a handle, which has to be closed. Its code and message are
      // read first, and db stays null.
      sqlite3_close_v2(handle);
      throw_for(code, msg);
    }
    sqlite3_extended_result_codes(handle, 1);
    // A statement that meets another connection's lock waits up to this long, holding up the
    // worker thread but not the loop.
    sqlite3_busy_timeout(handle, options.busy_timeout_ms);
    db = handle;
  };
  co_await call<void>(w, std::move(do_open));
  co_return conn;
}

// Does not wait for the worker, so the file may still be open for a moment after the connection is
// gone.
Connection::~Connection() {
  if (worker_) worker_->stop();
}

rt::awaitable<void> Connection::execute(std::string sql, Params params) {
  // The text and parameters move into the job, because it may still be running after a cancelled
  // awaiter has gone.
  auto fn = [sql = std::move(sql), params = std::move(params)](sqlite3*& db) {
    run_statement(db, sql, params, nullptr, 0);
  };
  co_await call<void>(worker_, std::move(fn));
}

rt::awaitable<std::vector<Row>> Connection::query(std::string sql, Params params, std::size_t limit) {
  auto fn = [sql = std::move(sql), params = std::move(params), limit](sqlite3*& db) {
    std::vector<Row> rows;
    run_statement(db, sql, params, &rows, limit);
    return rows;
  };
  co_return co_await call<std::vector<Row>>(worker_, std::move(fn));
}

// Begin, statement and commit form a single job, so no other call on this connection can slip in
// between. Errors come back in the outcome: began false means the begin failed, began true with an
// error means the statement or the commit did. Nothing is rolled back here, so after an error the
// caller must look at in_transaction() and roll back if it is still open.
rt::awaitable<Connection::TransactionOutcome> Connection::run_transaction(std::string begin, std::string sql,
                                                                         Params params) {
  auto fn = [begin = std::move(begin), sql = std::move(sql), params = std::move(params)](sqlite3*& db) {
    TransactionOutcome out;
    try {
      run_statement(db, begin, Params(), nullptr, 0);
      out.began = true;
      run_statement(db, sql, params, nullptr, 0);
      // Skipped when the statement itself ended the transaction, as a COMMIT without one is an
      // error in SQLite.
      if (sqlite3_get_autocommit(db) == 0) exec_simple(db, "COMMIT");
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  };
  co_return co_await call<TransactionOutcome>(worker_, std::move(fn));
}

// Does nothing when no transaction is open; rollback() behaves the same way. On a closed
// connection both throw.
rt::awaitable<void> Connection::commit() {
  auto fn = [](sqlite3*& db) {
    if (!db) throw_usage("Cannot operate on a closed database.");
    if (sqlite3_get_autocommit(db) == 0) exec_simple(db, "COMMIT");
  };
  co_await call<void>(worker_, std::move(fn));
}

rt::awaitable<void> Connection::rollback() {
  auto fn = [](sqlite3*& db) {
    if (!db) throw_usage("Cannot operate on a closed database.");
    if (sqlite3_get_autocommit(db) == 0) exec_simple(db, "ROLLBACK");
  };
  co_await call<void>(worker_, std::move(fn));
}

rt::awaitable<void> Connection::close() {
  auto fn = [](sqlite3*& db) {
    // Closing twice is harmless: the second call finds no handle and succeeds.
    if (!db) return;
    sqlite3* handle = db;
    db = nullptr;
    int rc = sqlite3_close_v2(handle);
    if (rc != SQLITE_OK) throw_for(rc, sqlite3_errstr(rc));
  };
  WorkerPtr w = worker_;
  // Stops the worker on every way out, cancellation and errors included. The close job is queued
  // by the time a wait for it can be cancelled, so it still runs before the thread ends. Later
  // calls then run in place and report the closed database.
  struct StopAtEnd {
    WorkerPtr w;
    ~StopAtEnd() { w->stop(); }
  } stop_at_end{w};
  co_await call<void>(w, std::move(fn));
}

// Tells the state after the last finished job; calls still waiting in the queue are not reflected.
bool Connection::in_transaction() const { return worker_->in_tx.load(); }
bool Connection::closed() const { return worker_->closed.load(); }

}  // namespace async_sqlite
