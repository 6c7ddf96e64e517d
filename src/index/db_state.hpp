// The summary database handle's state, shared by the two files that implement it: db.cpp
// (connections, schema, reads, the close and the DB facade) and db_writer.cpp (the producers'
// side of the write queue, the writer task, its start and stop, and flush). Not for other
// modules: use db.hpp.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "index/db.hpp"
#include "index/db_write_queue.hpp"
#include "platform/db/async_sqlite.hpp"
#include "platform/rt.hpp"

namespace zembra::db_detail {

template <class T>
using awaitable = rt::awaitable<T>;
using Connection = async_sqlite::Connection;
using ConnPtr = std::shared_ptr<Connection>;

// Whether the error is SQLite's OperationalError.
bool is_operational(const std::exception_ptr& e);
std::string lower(std::string s);
// The printable form of an error: its class name and its message quoted.
std::string error_repr(const std::exception_ptr& e);
// The multi-line report of an error for log lines: kind, message and causes.
std::string trace(const std::exception_ptr& e);
// A number drawn evenly from [lo, hi); lo when the range is empty.
double uniform(double lo, double hi);

// The handle's state. DB holds it through a shared pointer so that the writer
// task and any operation in progress keep it alive.
struct State : std::enable_shared_from_this<State> {
  std::optional<std::string> path;
  std::optional<long long> max_queue_size;
  std::shared_ptr<spdlog::logger> logger;
  std::optional<std::thread::id> loop;
  bool closed = false;
  bool shutting_down = false;
  std::shared_ptr<WriteQueue> queue;
  rt::Task writer_task;
  ConnPtr writer_conn;
  ConnPtr read_conn;
  rt::AsyncMutex init_lock;
  rt::AsyncMutex lifecycle_lock;
  rt::AsyncMutex read_conn_lock;
  rt::AsyncMutex read_op_lock;
  LoopEvent shutdown_event;
  rt::AsyncMutex pending_puts_lock;
  long long pending_puts = 0;
  LoopEvent pending_puts_drained;
  bool schema_initialized = false;
  bool writer_running = false;


  // -- guards ---------------------------------------------------------------
  void bind_loop(bool best_effort = false);
  void check_open() const;
  void require_writer() const;

  // -- connections ------------------------------------------------------------
  static std::string resolve_path(const std::optional<std::string>& raw);
  awaitable<std::string> db_path();
  awaitable<void> apply_pragmas(Connection& conn, bool set_wal);
  awaitable<ConnPtr> finish_open(ConnPtr conn, bool set_wal);
  awaitable<ConnPtr> logged_open(std::string name, std::string target, async_sqlite::OpenOptions opts, bool set_wal);
  awaitable<ConnPtr> open_rw_connection(bool set_wal);
  awaitable<ConnPtr> open_ro_connection_if_possible();
  awaitable<void> close_conn_field(ConnPtr State::*field, const char* what);
  awaitable<void> close_writer_conn();
  awaitable<void> close_read_conn();

  // -- lock errors and rollback -------------------------------------------
  awaitable<bool> safe_rollback(Connection& conn);

  // -- schema ----------------------------------------------------------------
  awaitable<void> init_db_once(Connection& conn);
  awaitable<void> init_db_with_retries(Connection& conn, long long max_retries);
  awaitable<void> ensure_schema_exists(Connection& conn);

  // -- reads -----------------------------------------------------------------
  awaitable<void> ensure_read_conn();
  awaitable<std::vector<DBRow>> read(std::string sql, Params params, std::size_t limit);

  // -- write execution ---------------------------------------------------------
  awaitable<bool> execute_with_retries(ConnPtr conn, ItemPtr item);
  void log_permanent_write_failure(const std::string& sql, const Params& params, const std::exception_ptr& exc);

  // -- queue and puts ----------------------------------------------------------
  void create_new_writer_queue();
  awaitable<void> pending_puts_inc();
  awaitable<void> pending_puts_dec();
  awaitable<void> wait_pending_puts(std::optional<double> timeout);
  awaitable<void> put_write_item(ItemPtr item);

  // -- writer ----------------------------------------------------------------
  static void settle(const ItemPtr& item, bool ok);
  static bool fail(const ItemPtr& item, std::exception_ptr e);
  awaitable<ConnPtr> reconnect_writer_connection(ConnPtr old_conn);
  awaitable<bool> handle_item(ConnPtr& conn, const ItemPtr& item);
  awaitable<void> writer_loop();
  awaitable<void> start_writer();

  // -- shut-down -----------------------------------------------------------------
  awaitable<void> drain_queue_resolve_futures(std::exception_ptr exc);
  awaitable<void> stop_writer_task_and_drain(std::exception_ptr shutdown_exc);
  awaitable<void> stop_writer();
  awaitable<void> close();

  // -- submission ------------------------------------------------------------
  awaitable<bool> flush(std::optional<double> timeout, long long max_retries, bool raise_on_error);
};

}  // namespace zembra::db_detail
