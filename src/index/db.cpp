/*
 * Manages one SQLite database handle for file and folder summaries, covering path resolution,
 * opening, schema creation, reads and an orderly close. DB is a thin front whose calls go to a
 * shared State, which holds the connections, the writer task, its queue and the closed flag. The
 * first read creates the tables through a writable connection, then opens a read connection that
 * later reads reuse. State binds to the first event-loop thread that uses it and rejects calls
 * from another. Both enqueue calls need a running writer, so start_writer() comes first, and
 * close() is final for the handle.
 */
#include "index/db.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "foundation/logger.hpp"
#include "index/db_internal.hpp"
#include "index/db_state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace db_detail {
namespace {

std::mt19937_64& rng() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Expands a leading "~" or "~name" as a shell would. For "~svc/x" the slash is at index 4, so the
// user is the 3 characters after the tilde. An empty user means the current one, taken from HOME
// first and from the password database only when HOME is unset or empty.
std::string expand_user(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  auto slash = p.find('/');
  std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* h = std::getenv("HOME")) home = h;
    if (home.empty())
      if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  }
  if (home.empty()) return p;  // unknown user: left as it is
  // Drops the slash so that the join below does not double it; a home of "/" is kept whole, and
  // normalise() later collapses the resulting "//x".
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return slash == std::string::npos ? home : home + p.substr(slash);
}

// Repeated separators and "." segments removed, no trailing separator; ".."
// kept; not made absolute.
std::string normalise(const std::string& p) {
  std::string out;
  const bool absolute = !p.empty() && p[0] == '/';
  std::size_t i = 0;
  // The bound is inclusive so that the last segment, which no slash ends, is handled like the
  // others. "/a//./b/" yields the segments "", "a", "", ".", "b", "", of which only "a" and "b"
  // are kept, giving "/a/b".
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += seg;
    }
    i = j + 1;
  }
  if (absolute) out = "/" + out;
  return out.empty() ? "." : out;
}

bool unreserved(unsigned char c, std::string_view extra) {
  return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_encode(std::string_view s, std::string_view safe, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The range test comes first so that every byte of a multi-byte UTF-8 character is escaped,
    // whatever the locale says about letters: the bytes C3 A9 become "%C3%A9".
    if (c < 0x80 && unreserved(c, safe)) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Undoes query-string encoding: "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after it
// is copied through unchanged instead of failing.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

bool is_operational(const std::exception_ptr& e) {
  // Rethrowing is the way to learn the type behind an exception_ptr, so `e` must not be null here
  // or in error_repr().
  try {
    std::rethrow_exception(e);
  } catch (const async_sqlite::OperationalError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The printable form of an error: its class name and its message quoted.
std::string error_repr(const std::exception_ptr& e) {
  auto form = [](const char* name, const std::exception& x) {
    return std::string(name) + "(" + pytext::py_repr(x.what()) + ")";
  };
  // The first matching handler wins, so specific types have to stay ahead of their bases:
  // OperationalError before Error, and std::exception last. A new error type placed too low would
  // be logged under a broader name.
  try {
    std::rethrow_exception(e);
  } catch (const DBClosedError& x) {
    return form("DBClosedError", x);
  } catch (const DBWriterNotRunningError& x) {
    return form("DBWriterNotRunningError", x);
  } catch (const DBLockTimeoutError& x) {
    return form("DBLockTimeoutError", x);
  } catch (const ConnUnhealthyError& x) {
    return form("ConnUnhealthyError", x);
  } catch (const DBFlushTimeoutError& x) {
    return form("DBFlushTimeoutError", x);
  } catch (const DBError& x) {
    return form("DBError", x);
  } catch (const async_sqlite::OperationalError& x) {
    return form("OperationalError", x);
  } catch (const async_sqlite::Error& x) {
    return form("SQLiteError", x);
  } catch (const std::invalid_argument& x) {
    return form("ValueError", x);
  } catch (const std::exception& x) {
    return form("RuntimeError", x);
  } catch (...) {
    return "UnknownError()";
  }
}

// The multi-line report of an error for log lines: kind, message and causes.
std::string trace(const std::exception_ptr& e) { return "Traceback: " + describe_error_chain(e); }

// Draws from lo up to but not including hi. An empty or reversed range returns lo, because the
// distribution requires ordered bounds.
double uniform(double lo, double hi) {
  if (!(hi > lo)) return lo;
  return std::uniform_real_distribution<double>(lo, hi)(rng());
}

// Expects text already passed through lower(); the fragments are lower case and the search is
// case-sensitive.
bool is_lock_error_message(const std::string& msg_lower) {
  static const char* const kLockErrorSubstrings[] = {"database is locked", "database is busy",
                                                     "database schema is locked"};
  for (const char* s : kLockErrorSubstrings)
    if (msg_lower.find(s) != std::string::npos) return true;
  return false;
}

// Exponential backoff in seconds with up to one `base` of random jitter, capped at 2 with the
// jitter included. With base 0.08, attempt 3 gives 0.64 to 0.72, while attempt 5 would start at
// 2.56 and so gives 2.
double compute_backoff_delay(double base, long long attempt) {
  const double exp = base * std::pow(2.0, static_cast<double>(attempt));
  const double jitter = uniform(0.0, base);
  const double sum = exp + jitter;
  return sum < 2.0 ? sum : 2.0;
}

// Renders parameters for log lines. Blobs appear only as their byte count, other values in their
// repr form, and at most 50 entries are shown: 53 positional values end in " ... +3 more". Any
// failure while formatting yields a placeholder, so logging a query cannot raise a new error.
std::string sanitize_params(const Params& params) {
  auto value_form = [](const DBValue& v) {
    if (v.is_blob()) return pytext::py_repr("<bytes:" + std::to_string(v.as_blob().size()) + ">");
    return v.repr();
  };
  auto suffix = [](std::size_t n) { return n > 50 ? " ... +" + std::to_string(n - 50) + " more" : std::string(); };
  try {
    if (params.absent()) return "None";
    std::string out;
    if (params.is_named()) {
      // Later duplicates replace the value at the first key's place.
      std::vector<std::pair<std::string, std::string>> shown;
      const auto& named = params.named_values();
      for (std::size_t i = 0; i < named.size() && i < 50; ++i) {
        auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& e) { return e.first == named[i].first; });
        if (it != shown.end())
          it->second = value_form(named[i].second);
        else
          shown.emplace_back(named[i].first, value_form(named[i].second));
      }
      out = "{";
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i) out += ", ";
        out += pytext::py_repr(shown[i].first) + ": " + shown[i].second;
      }
      // The suffix counts the pairs as given, so repeated names count here even though they were
      // merged in the shown part.
      return out + "}" + suffix(named.size());
    }
    const auto& values = params.positional();
    out = "[";
    for (std::size_t i = 0; i < values.size() && i < 50; ++i) {
      if (i) out += ", ";
      out += value_form(values[i]);
    }
    return out + "]" + suffix(values.size());
  } catch (...) {
    return "<unprintable-params>";
  }
}

std::string build_ro_uri(const std::string& path) {
  std::string base;
  if (path.starts_with("file:")) {
    base = path;
  } else {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
      std::error_code ec;
      std::string cwd = fs::current_path(ec).string();
      // A working folder of "/" counts as empty so the result does not start with two slashes,
      // which would read as an authority. A path of "." leaves a trailing slash that the next line
      // removes.
      abs = (cwd == "/" ? "" : cwd) + "/" + (path == "." ? std::string() : path);
      if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    }
    base = "file://" + percent_encode(abs, "-._~/", false);
  }
  // Split by the generic syntax: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
  std::string scheme, authority, upath, query, fragment;
  bool has_authority = false;
  std::string rest = base;
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    scheme = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    has_authority = true;
    auto end = rest.find('/', 2);
    authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    upath = end == std::string::npos ? std::string() : rest.substr(end);
  } else {
    upath = rest;
  }
  // Form-decoded pairs, in order; a repeated name keeps its first place and its last value.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t i = 0;
  // A non-empty query is walked one "&" at a time; empty parts, as in "a=1&&b=2", are skipped, and
  // a name without "=" gets an empty value.
  while (i <= query.size() && !query.empty()) {
    auto amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + i, amp - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string name = form_decode(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
      if (it != pairs.end())
        it->second = value;
      else
        pairs.emplace_back(name, value);
    }
    i = amp + 1;
  }
  auto mode = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "mode"; });
  if (mode != pairs.end())
    mode->second = "ro";
  else
    pairs.emplace_back("mode", "ro");
  std::string new_query;
  for (const auto& [n, v] : pairs) {
    if (!new_query.empty()) new_query += '&';
    new_query += percent_encode(n, "_.-~", true) + "=" + percent_encode(v, "_.-~", true);
  }
  std::string out = scheme + ":";
  if (has_authority) out += "//" + authority;
  out += upath + "?" + new_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// ---------------------------------------------------------------------------
// The handle's state: connections, schema, reads and the close. The write path
// is in db_writer.cpp.

void State::bind_loop(bool best_effort) {
  // Ties the handle to the loop thread of its first use. Off the loop, an unbound handle is
  // tolerated only with best_effort, which close() uses; a handle already bound throws in either
  // case.
  const bool running = rt::io().get_executor().running_in_this_thread();
  if (!running) {
    if (loop)
      throw std::runtime_error(
          "DB lifecycle step called without a running event loop, but this DB is already bound to an event loop. "
          "Call close() from the same async context that created/used the DB.");
    if (best_effort) return;
    throw std::runtime_error("no running event loop");
  }
  const auto me = std::this_thread::get_id();
  if (!loop) {
    loop = me;
    return;
  }
  if (*loop != me)
    throw std::runtime_error(
        "DB instance used from a different event loop. Create one DB instance per event loop/thread/process.");
}

void State::check_open() const {
  if (closed) throw DBClosedError("DB is closed; create a new instance to use the database.");
}

// Guards the enqueue calls. The flag alone is not enough, since the task may have ended by itself
// while writer_running is still true; that case is logged with its cause and raised as the same
// error type.
void State::require_writer() const {
  if (!writer_running || !queue || !writer_conn || !writer_task)
    throw DBWriterNotRunningError(
        "Writer is not running. Call 'await db.start_writer()' before enqueueing writes.");
  if (writer_task.done()) {
    // A cancelled task is reported like one that ended without an error: its
    // cancellation belongs to the writer, not to the caller of this guard.
    if (auto err = writer_task.error())
      logger->error("Writer task has terminated with error: {}", error_repr(err));
    else
      logger->error("Writer task has terminated unexpectedly.");
    throw DBWriterNotRunningError(
        "Writer task is not running (terminated). Call 'await db.start_writer()' to restart.");
  }
}

std::string State::resolve_path(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
  std::string p = pytext::py_strip(*raw);
  // In-memory names and URIs skip tilde expansion, normalising and folder creation, since they are
  // not plain file paths.
  if (p == ":memory:" || p.starts_with("file:")) return p;
  std::string expanded = normalise(expand_user(p));
  const fs::path parent = fs::path(expanded).parent_path();
  if (!parent.empty()) {
    std::error_code ec;  // a folder that cannot be made is reported by the open
    fs::create_directories(parent, ec);
  }
  return expanded;
}

// Path resolution touches the disk and may query the user database, so it runs on a worker thread.
// The lambda takes a copy of the path and does not touch State from there.
awaitable<std::string> State::db_path() {
  auto work = [raw = path] { return resolve_path(raw); };
  co_return co_await rt::run_blocking(std::move(work));
}

// busy_timeout, synchronous and foreign_keys are per-connection settings, so each open has to
// repeat them. The journal mode is stored in the database file and changing it needs write access,
// which is why read-only opens pass set_wal as false.
awaitable<void> State::apply_pragmas(Connection& conn, bool set_wal) {
  if (set_wal) co_await conn.execute("PRAGMA journal_mode=WAL;");
  co_await conn.execute("PRAGMA synchronous=NORMAL;");
  co_await conn.execute("PRAGMA busy_timeout=" + std::to_string(DEFAULT_BUSY_TIMEOUT_MS) + ";");
  co_await conn.execute("PRAGMA foreign_keys=ON;");
}

// Pragmas on a fresh connection; on an ordinary failure the connection is
// closed and the error raised again (or the close's own error).
awaitable<ConnPtr> State::finish_open(ConnPtr conn, bool set_wal) {
  // C++ forbids co_await inside a catch handler, so the error is parked here and the close runs
  // after the try block. Other functions below use the same pattern.
  std::exception_ptr err;
  try {
    co_await apply_pragmas(*conn, set_wal);
    co_return conn;
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  co_await conn->close();
  std::rethrow_exception(err);
}

// One warning per failed open, so an unusable file (not a database, a
// special file, held locked) is named in the log; the error still passes on.
awaitable<ConnPtr> State::logged_open(std::string name, std::string target, async_sqlite::OpenOptions opts, bool set_wal) {
  std::exception_ptr err;
  try {
    ConnPtr conn = co_await Connection::open(std::move(target), opts);
    co_return co_await finish_open(std::move(conn), set_wal);
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  // Logs `name`, the resolved path, because `target` may be the percent-encoded read-only URI.
  logger->warn("Cannot open the summary database {}: {}", name, error_message(err));
  std::rethrow_exception(err);
}

awaitable<ConnPtr> State::open_rw_connection(bool set_wal) {
  std::string name = co_await db_path();
  async_sqlite::OpenOptions opts;
  opts.busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS;
  co_return co_await logged_open(name, name, opts, set_wal);
}

awaitable<ConnPtr> State::open_ro_connection_if_possible() {
  std::string name = co_await db_path();
  auto probe = [name] {
    std::error_code ec;
    return fs::exists(fs::path(name), ec);
  };
  const bool exists = co_await rt::run_blocking(std::move(probe));
  // A read-only open cannot create a file, so a missing database falls back to a writable
  // connection. Names such as ":memory:" are probed as ordinary file names and so normally take
  // this branch too.
  if (!exists) co_return co_await open_rw_connection(false);
  async_sqlite::OpenOptions opts;
  opts.uri = true;
  opts.busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS;
  opts.check_path = name;
  co_return co_await logged_open(name, build_ro_uri(name), opts, false);
}

// Closes the connection held in the given member and clears that member on every outcome. An
// ordinary close error is logged and swallowed so that the caller can carry on with its remaining
// steps; a cancellation still passes on.
awaitable<void> State::close_conn_field(ConnPtr State::*field, const char* what) {
  ConnPtr conn = this->*field;
  if (!conn) co_return;
  try {
    co_await conn->close();
  } catch (const rt::Cancelled&) {
    this->*field = nullptr;
    throw;
  } catch (...) {
    logger->critical("Failed to close {} connection:\n{}", what, trace(std::current_exception()));
  }
  this->*field = nullptr;
}

awaitable<void> State::close_writer_conn() { return close_conn_field(&State::writer_conn, "writer"); }

awaitable<void> State::close_read_conn() { return close_conn_field(&State::read_conn, "read"); }

// Returns true when the connection is left with no open transaction and false when its state is
// unknown; callers turn false into ConnUnhealthyError.
awaitable<bool> State::safe_rollback(Connection& conn) {
  std::string msg;
  try {
    co_await conn.rollback();
    co_return true;
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
    msg = "unknown error";
  }
  // SQLite reports an error when there is nothing to roll back. That is the wanted end state, so
  // it counts as success.
  if (lower(msg).find("no transaction") != std::string::npos) co_return true;
  logger->warn("Rollback failed: {}. Connection may be unhealthy.", msg);
  co_return false;
}

// Creates both tables and commits them together. IF NOT EXISTS makes a repeat harmless, which the
// retry loop relies on. If the rollback after a failure fails too, the original error travels
// along as the cause.
awaitable<void> State::init_db_once(Connection& conn) {
  std::exception_ptr err;
  try {
    co_await conn.execute(
        "CREATE TABLE IF NOT EXISTS file_summaries (rel_path TEXT PRIMARY KEY, data_json TEXT NOT NULL, "
        "short_summary TEXT NOT NULL, checksum TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, "
        "mtime_ns INTEGER NOT NULL DEFAULT 0, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);");
    co_await conn.execute(
        "CREATE TABLE IF NOT EXISTS folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT NULL, "
        "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);");
    co_await conn.commit();
    co_return;
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  if (!co_await safe_rollback(conn))
    throw ConnUnhealthyError("Rollback failed after schema init error; connection may be poisoned.", err);
  std::rethrow_exception(err);
}

awaitable<void> State::init_db_with_retries(Connection& conn, long long max_retries) {
  // Drawn once per call, so that several processes waiting on the same lock do not retry in step.
  const double base = uniform(0.05, 0.1);
  {
    // The result is carried out in a flag because a throw inside the try block would be swallowed
    // by its own catch-all, which is there to ignore failures of the transaction check.
    bool unhealthy = false;
    try {
      if (conn.in_transaction()) {
        logger->warn("Connection already in a transaction; rolling back defensively (schema init).");
        unhealthy = !co_await safe_rollback(conn);
      }
    } catch (const rt::Cancelled&) {
      throw;
    } catch (...) {
    }
    if (unhealthy)
      throw ConnUnhealthyError("Defensive rollback failed during schema init; connection may be poisoned.");
  }
  // max_retries counts the repeats after the first try: with 3 there are attempts 0 to 3, with
  // sleeps after 0, 1 and 2, and a failure of attempt 3 raises the lock timeout.
  for (long long attempt = 0; attempt <= max_retries; ++attempt) {
    std::exception_ptr err;
    try {
      co_await init_db_once(conn);
      co_return;
    } catch (const rt::Cancelled&) {
      throw;
    } catch (...) {
      err = std::current_exception();
    }
    if (is_operational(err)) {
      const std::string text = error_message(err);
      // Only lock contention is worth waiting for; any other operational error goes straight to
      // the caller.
      if (!is_lock_error_message(lower(text))) std::rethrow_exception(err);
      if (attempt < max_retries) {
        const double delay = compute_backoff_delay(base, attempt);
        logger->debug("Schema init lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, max_retries, delay, text);
        co_await rt::sleep(rt::from_seconds(delay));
        continue;
      }
      throw DBLockTimeoutError("Schema init lock timeout after " + std::to_string(max_retries) + " retries", err);
    }
    if (!co_await safe_rollback(conn))
      throw ConnUnhealthyError("Rollback failed during schema init; connection may be poisoned.", err);
    std::rethrow_exception(err);
  }
}

// Concurrent callers queue on init_lock and find the flag set once the first has finished. The
// flag is set only after success, so a failed attempt is tried again by the next caller.
awaitable<void> State::ensure_schema_exists(Connection& conn) {
  auto guard = co_await init_lock.lock();
  if (schema_initialized) co_return;
  co_await init_db_with_retries(conn, DEFAULT_SCHEMA_INIT_MAX_RETRIES);
  schema_initialized = true;
  logger->debug("Schema ensured (tables exist).");
}

awaitable<void> State::ensure_read_conn() {
  if (read_conn) co_return;
  auto guard = co_await read_conn_lock.lock();
  // Tested again because another coroutine may have opened the connection while this one waited
  // for the lock.
  if (read_conn) co_return;
  if (!schema_initialized) {
    // The tables must exist before the read connection opens, as a read-only connection cannot
    // create them. The writer's connection is reused when there is one; otherwise a temporary
    // writable one does the work and is closed again.
    if (ConnPtr w = writer_conn) {
      co_await ensure_schema_exists(*w);
    } else {
      ConnPtr temp = co_await open_rw_connection(true);
      std::exception_ptr err;
      try {
        co_await ensure_schema_exists(*temp);
      } catch (...) {
        err = std::current_exception();  // a cancellation too: the connection is closed first
      }
      try {
        co_await temp->close();
      } catch (const rt::Cancelled&) {
        throw;
      } catch (...) {
        logger->warn("Failed to close temp schema-init connection:\n{}", trace(std::current_exception()));
      }
      if (err) std::rethrow_exception(err);
    }
  }
  read_conn = co_await open_ro_connection_if_possible();
}

awaitable<std::vector<DBRow>> State::read(std::string sql, Params params, std::size_t limit) {
  check_open();
  bind_loop();
  // One query at a time runs on the shared read connection. close() takes the same lock before
  // closing it, so the connection is not closed in the middle of a query.
  auto guard = co_await read_op_lock.lock();
  co_await ensure_read_conn();
  ConnPtr conn = read_conn;
  if (params.absent()) params = Params(std::vector<DBValue>{});
  co_return co_await conn->query(std::move(sql), std::move(params), limit);
}

awaitable<void> State::close() {
  auto guard = co_await lifecycle_lock.lock();
  if (closed) co_return;
  // Runs before any state changes, so a close rejected for coming from the wrong thread leaves the
  // handle open and can be repeated from the right one.
  bind_loop(true);
  // Set before the first wait below, so new calls fail in check_open() while the pending writes
  // are being wound up. It stays set even if a later step throws, and a second close() then
  // returns at once.
  closed = true;
  shutting_down = true;
  shutdown_event.set();
  std::exception_ptr err;
  auto cancelled_by_close = std::make_exception_ptr(DBClosedError("DB closed; pending writes cancelled."));
  try {
    co_await wait_pending_puts(5.0);
    if (writer_running) co_await stop_writer_task_and_drain(cancelled_by_close);
    co_await close_writer_conn();
    {
      auto read_guard = co_await read_op_lock.lock();
      co_await close_read_conn();
    }
  } catch (...) {
    err = std::current_exception();
  }
  // Reached on success and failure alike, so an error above does not leave a writer marked as
  // running; the error is raised only after this reset.
  writer_task = nullptr;
  writer_running = false;
  queue = nullptr;
  shutting_down = false;
  if (err) std::rethrow_exception(err);
}

}  // namespace db_detail

// ---------------------------------------------------------------------------
// DB

namespace {
std::shared_ptr<db_detail::State> make_state(std::optional<std::string> path, DB::Options options) {
  auto st = std::make_shared<db_detail::State>();
  st->path = std::move(path);
  st->max_queue_size = options.max_queue_size;
  st->logger = options.logger ? options.logger : logger::get("zembra.db");
  // A new handle has no puts under way, so the event starts out set.
  st->pending_puts_drained.set();
  return st;
}
}  // namespace

// Construction only fills in the state and opens nothing. A missing path is therefore not reported
// here but as std::invalid_argument from resolve_path(), when a connection is first opened.
DB::DB() : state_(make_state(std::nullopt, {})) {}
DB::DB(std::string path, Options options) : state_(make_state(std::move(path), std::move(options))) {}
// A null pointer is mapped to a missing path because building a std::string from null is
// undefined.
DB::DB(const char* path, Options options)
    : state_(make_state(path ? std::optional<std::string>(path) : std::nullopt, std::move(options))) {}
DB::DB(const std::filesystem::path& path, Options options) : state_(make_state(path.string(), std::move(options))) {}
DB::DB(std::nullopt_t, Options options) : state_(make_state(std::nullopt, std::move(options))) {}
// The source is left without a state, which the destructor allows for but the other methods do
// not, so a moved-from handle must not be used for database calls.
DB::DB(DB&&) noexcept = default;

// A destructor cannot await the close, so it only notes the omission in the log; the try block
// keeps a logging failure from escaping.
DB::~DB() {
  try {
    if (state_ && !state_->closed) state_->logger->debug("DB.__del__ called while not closed; no cleanup performed.");
  } catch (...) {
  }
}

rt::awaitable<void> DB::start_writer() {
  // The local copy keeps the State alive across suspensions even if the DB object is destroyed
  // meanwhile. The other coroutines of DB do the same.
  auto st = state_;
  co_await st->start_writer();
}

rt::awaitable<void> DB::stop_writer() {
  auto st = state_;
  co_await st->stop_writer();
}

// Queues a write without reporting its outcome. Errors raised here are logged instead of thrown,
// database errors as warnings and others as errors with a trace; only a cancellation reaches the
// caller.
rt::awaitable<void> DB::enqueue(std::string sql, Params params) {
  auto st = state_;
  std::string warn;
  std::string unexpected;
  try {
    st->check_open();
    st->bind_loop();
    st->require_writer();
    // The null future means nobody waits for the result. The remaining values are 10 retries and
    // no raising on error.
    auto item = std::make_shared<const db_detail::WriteItem>(
        db_detail::WriteItem{std::move(sql), std::move(params), nullptr, 10, false});
    co_await st->put_write_item(std::move(item));
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const DBError& e) {
    warn = e.what();
  } catch (...) {
    unexpected = db_detail::trace(std::current_exception());
  }
  if (!warn.empty()) st->logger->warn("enqueue(): write failed fast: {}", warn);
  if (!unexpected.empty()) st->logger->error("enqueue(): unexpected error:\n{}", unexpected);
}

// Unlike enqueue(), lets guard errors reach the caller, then suspends until the item's future is
// resolved and returns its result. A negative max_retries is treated as 0.
rt::awaitable<bool> DB::enqueue_and_wait(std::string sql, Params params, long long max_retries, bool raise_on_error) {
  auto st = state_;
  st->check_open();
  st->bind_loop();
  st->require_writer();
  auto future = std::make_shared<db_detail::WriteFuture>();
  auto item = std::make_shared<const db_detail::WriteItem>(
      db_detail::WriteItem{std::move(sql), std::move(params), future, std::max(0LL, max_retries), raise_on_error});
  co_await st->put_write_item(std::move(item));
  co_return *co_await future->wait();
}

rt::awaitable<bool> DB::flush(std::optional<double> timeout, long long max_retries, bool raise_on_error) {
  auto st = state_;
  co_return co_await st->flush(timeout, max_retries, raise_on_error);
}

rt::awaitable<std::optional<DBRow>> DB::fetch_one(std::string sql, Params params) {
  auto st = state_;
  // The limit of 1 keeps the query from collecting rows that would be thrown away.
  auto rows = co_await st->read(std::move(sql), std::move(params), 1);
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

rt::awaitable<std::vector<DBRow>> DB::fetch_all(std::string sql, Params params) {
  auto st = state_;
  co_return co_await st->read(std::move(sql), std::move(params), 0);
}

rt::awaitable<void> DB::close() {
  auto st = state_;
  co_await st->close();
}

// Flushes if the writer is running, then closes whatever the flush did. Without a writer the
// result is true. A flush error is raised after the close, but an error from the close itself
// takes precedence.
rt::awaitable<bool> DB::flush_and_close(std::optional<double> timeout, long long max_retries, bool raise_on_error) {
  auto st = state_;
  bool result = true;
  std::exception_ptr err;
  try {
    if (st->writer_running) result = co_await st->flush(timeout, max_retries, raise_on_error);
  } catch (...) {
    err = std::current_exception();  // a cancellation too: the close still runs
  }
  co_await st->close();
  if (err) std::rethrow_exception(err);
  co_return result;
}

const std::optional<std::string>& DB::path() const { return state_->path; }
bool DB::closed() const { return state_->closed; }

// ---------------------------------------------------------------------------
// Test access

namespace db_detail {
rt::Task Access::writer_task(DB& db) { return db.state_->writer_task; }
bool Access::writer_running(DB& db) { return db.state_->writer_running; }
bool Access::shutting_down(DB& db) { return db.state_->shutting_down; }
bool Access::shutdown_event_set(DB& db) { return db.state_->shutdown_event.is_set(); }
bool Access::schema_initialized(DB& db) { return db.state_->schema_initialized; }
bool Access::has_writer_conn(DB& db) { return db.state_->writer_conn != nullptr; }
bool Access::has_read_conn(DB& db) { return db.state_->read_conn != nullptr; }
bool Access::has_queue(DB& db) { return db.state_->queue != nullptr; }
std::size_t Access::queue_size(DB& db) { return db.state_->queue ? db.state_->queue->size() : 0; }
long long Access::pending_puts(DB& db) { return db.state_->pending_puts; }
bool Access::pending_puts_drained(DB& db) { return db.state_->pending_puts_drained.is_set(); }
// Resolves on the calling thread, without the worker, and so may create the parent folder there.
std::string Access::db_path(DB& db) { return State::resolve_path(db.state_->path); }
// Needs a writer connection to be present, as the pointer is dereferenced unchecked;
// break_writer_conn() has the same precondition.
rt::awaitable<bool> Access::safe_rollback_on_writer(DB& db) {
  auto st = db.state_;
  auto conn = st->writer_conn;
  co_return co_await st->safe_rollback(*conn);
}
// Closes the connection but leaves the member set, so has_writer_conn() still returns true and the
// next use meets a closed connection.
rt::awaitable<void> Access::break_writer_conn(DB& db) {
  auto conn = db.state_->writer_conn;
  co_await conn->close();
}
}  // namespace db_detail

}  // namespace zembra
