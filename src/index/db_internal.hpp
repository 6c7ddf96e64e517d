// Internals of the summary database handle that its tests look at. Not for
// other modules: use db.hpp.
#pragma once

#include <cstddef>
#include <string>

#include "index/db.hpp"

namespace zembra::db_detail {

// Whether a lower-cased SQLite message reports a lock held elsewhere.
bool is_lock_error_message(const std::string& msg_lower);
// Pause before the next attempt: base * 2^attempt plus jitter in [0, base], at most 2.0 s.
double compute_backoff_delay(double base, long long attempt);
// The loggable form of a statement's parameters (byte strings as their length,
// at most 50 items per collection).
std::string sanitize_params(const Params& params);
// A "file:" URI with mode=ro for a database path.
std::string build_ro_uri(const std::string& path);

struct Access {
  static rt::Task writer_task(DB& db);
  static bool writer_running(DB& db);
  static bool shutting_down(DB& db);
  static bool shutdown_event_set(DB& db);
  static bool schema_initialized(DB& db);
  static bool has_writer_conn(DB& db);
  static bool has_read_conn(DB& db);
  static bool has_queue(DB& db);
  static std::size_t queue_size(DB& db);
  static long long pending_puts(DB& db);
  static bool pending_puts_drained(DB& db);
  // The name SQLite opens (folders created), as the handle resolves it.
  static std::string db_path(DB& db);
  // Rolls the writer connection back as the write path does after a failure.
  static rt::awaitable<bool> safe_rollback_on_writer(DB& db);
  // Closes the writer connection behind the writer's back, so its next
  // statement and rollback fail (a poisoned connection).
  static rt::awaitable<void> break_writer_conn(DB& db);
};

}  // namespace zembra::db_detail
