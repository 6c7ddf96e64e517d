/*
 * Runs an SQLite database behind a coroutine interface in which one writer task performs the
 * queued writes one by one, while reads go through a second connection. A write becomes an item in
 * a FIFO queue; the writer runs it in its own transaction, retries lock errors, replaces a broken
 * connection and reports the outcome through the item's future, if it has one. DB is a thin shell
 * over the shared State. Writes need start_writer() first, reads open what they need themselves,
 * and close() is final. C++ forbids co_await inside a catch handler, so errors are often stored
 * and acted on after it.
 */
#include "db.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "db_internal.hpp"
#include "logger.hpp"
#include "platform/pytext.hpp"

namespace zembra {

namespace fs = std::filesystem;
using async_sqlite::Connection;
using rt::awaitable;

namespace db_detail {
namespace {

using ConnPtr = std::shared_ptr<Connection>;

// ---------------------------------------------------------------------------
// Loop-side primitives: a completion handle for one write, an event whose
// waiters can also wait on something else, and the bounded write queue.

// Level-triggered event; a raw waiter can be parked on it together with
// another line (a put that races the shut-down signal).
class LoopEvent {
 public:
  // The waiters are moved out before the first one is fired, so a waiter that parks itself again
  // while being woken goes into a fresh list and does not disturb the loop. The flag is set before
  // that, so whoever wakes up already sees the event as set.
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
  awaitable<bool> wait(std::optional<rt::Duration> limit = std::nullopt) {
    // A waiter is parked only when the event is not set yet, and it is removed on both ways out.
    // An entry left behind would be fired by a later set() although nobody waits on it.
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
    // Both halves count. `woke` covers an event that was set and cleared again before this
    // coroutine resumed, and `set_` covers an event set at the very moment the time ran out.
    co_return woke || set_;
  }

 private:
  bool set_ = false;
  std::vector<rt::detail::WaiterPtr> waiters_;
};

// The future of one write: completed with a flag or an error, or cancelled by
// its waiter.
class WriteFuture {
 public:
  // A future leaves `pending` exactly once, for a result, an error or a cancellation, and all
  // three count as done. Setting a second outcome throws std::logic_error, so code that may come
  // after a cancellation has to ask done() first, as settle() and fail() do.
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
  // Gives up the answer, not the write. The item stays in the queue and the writer still runs its
  // statement; the outcome then finds the future done and is not delivered to it.
  void cancel() {
    if (!done()) finish(State::cancelled);
  }
  // The outcome. A waiter that is cancelled cancels the future; with a limit
  // that runs out, the future is cancelled and nullopt returned.
  awaitable<std::optional<bool>> wait(std::optional<rt::Duration> limit = std::nullopt) {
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
      // A result that arrives together with the end of the limit still wins, because done() is
      // looked at as well as `woke`. Only a future that is still pending is cancelled here, and
      // nullopt tells the caller that the time ran out.
      if (!woke && !done()) {
        cancel();
        co_return std::nullopt;
      }
    }
    if (state_ == State::cancelled) throw rt::Cancelled{};
    if (state_ == State::error) std::rethrow_exception(error_);
    co_return value_;
  }

 private:
  enum class State { pending, result, error, cancelled };
  void finish(State s) {
    // The state changes before the waiters are fired, since a resumed waiter reads it to choose
    // between value, error and cancellation.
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
  // Counts the retries after the first attempt: 10 allows up to 11 attempts.
  const long long max_retries;
  // Chooses what a waiting caller gets when the lock retries are used up: DBLockTimeoutError when
  // true, a plain false otherwise. It has no effect on an item without a future.
  const bool raise_on_lock_timeout;
};
using ItemPtr = std::shared_ptr<const WriteItem>;

// The stop marker: recognised by identity, never by content.
const ItemPtr& sentinel() {
  // One marker serves all queues in the process. Comparing pointers keeps a real write with an
  // empty statement from being taken for the stop request.
  static const ItemPtr s = std::make_shared<const WriteItem>(WriteItem{"", {}, nullptr, 0, false});
  return s;
}

// FIFO of write items and the stop marker. Capacity <= 0: no bound.
class WriteQueue {
 public:
  // The limit is fixed for the life of the queue. With 2, the third put waits until an item is
  // taken; with 0, full() is false at every size.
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
  awaitable<bool> put(ItemPtr item, LoopEvent* stop, std::optional<rt::Duration> limit = std::nullopt) {
    // The deadline is fixed once, before the loop. A putter that is woken but finds the slot taken
    // by another one waits only for the remaining time, not for a new full limit.
    const auto deadline = limit ? rt::now() + *limit : rt::Clock::time_point::max();
    co_await rt::checkpoint();
    for (;;) {
      // The stop signal is tested before the room, so nothing enters the queue after the signal
      // even when there is space. The whole test is repeated after each wake-up, because a wake-up
      // may mean room, the stop signal or the end of the limit.
      if (stop && stop->is_set()) co_return false;
      if (!full()) {
        push(std::move(item));
        co_return true;
      }
      if (limit && rt::now() >= deadline) throw std::runtime_error("timed out waiting for room in the write queue");
      auto w = rt::detail::make_waiter();
      putters_.push_back(w);
      // The same waiter is parked in two places, so whichever fires first resumes the put. It must
      // therefore be taken out of both lists afterwards, also when the wait throws.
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

  awaitable<ItemPtr> get() {
    co_await rt::checkpoint();
    // A loop and not a single test: between the wake-up and the moment this coroutine runs,
    // get_nowait() or another getter may have emptied the queue again.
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
  // Requires a non-empty queue; both callers test that first. Taking an item frees one slot, so
  // one putter is woken. When items remain, a waiting getter is woken as well, so it does not
  // sleep beside a queue that still holds work.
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

// ---------------------------------------------------------------------------
// Small helpers

bool is_operational(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const async_sqlite::OperationalError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The printable form of an error: its class name and its message quoted.
std::string error_repr(const std::exception_ptr& e) {
  auto form = [](const char* name, const std::exception& x) {
    return std::string(name) + "(" + pytext::py_repr(x.what()) + ")";
  };
  // Handlers are tried from top to bottom and the first match wins, so a base class must stay
  // below the classes derived from it or it would hide their names in the log.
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

// Seeded once from std::random_device, so two processes that compete for the same database do not
// go through the same sequence of retry delays.
std::mt19937_64& rng() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}
double uniform(double lo, double hi) {
  // An empty or reversed range, or a NaN bound, gives `lo` without touching the generator, since
  // the standard distribution requires an ordered range.
  if (!(hi > lo)) return lo;
  return std::uniform_real_distribution<double>(lo, hi)(rng());
}

// Expands a leading "~" or "~name". For "~/a.db" the slash is at 1, so the user part is empty and
// HOME is used, with the password database as the fallback when HOME is unset or empty. For
// "~name/a.db" the part between the tilde and the slash is looked up as a user. A tilde anywhere
// else in the path is an ordinary character.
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
  // Avoids a double slash when the rest, which starts with "/", is appended. The root folder "/"
  // keeps its only character; the "//a.db" it leads to is reduced by normalise().
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return slash == std::string::npos ? home : home + p.substr(slash);
}

// Repeated separators and "." segments removed, no trailing separator; ".."
// kept; not made absolute.
std::string normalise(const std::string& p) {
  // Works segment by segment: "/a//b/./" yields "", "a", "", "b", "." and "", of which "a" and "b"
  // survive, and the leading slash is put back at the end to give "/a/b". An empty path becomes
  // ".". A ".." stays because dropping it together with the folder before it could name a
  // different place when that folder is a symbolic link.
  std::string out;
  const bool absolute = !p.empty() && p[0] == '/';
  std::size_t i = 0;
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
    // Bytes from 0x80 up are encoded before std::isalnum can judge them by locale, so each byte of
    // a UTF-8 character gets its own escape. A space is 0x20, giving hex[2] and hex[0], thus
    // "%20", or "+" in form style. In form style a real plus sign must stay out of `safe`, so that
    // it becomes "%2B" and is not read back as a space.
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

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // An escape is decoded only when two hex digits follow: "%41" becomes "A", while "%4" at the
      // end of the text or "%zz" is kept as written. The index moves on by two here and by one
      // more in the loop header.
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

// Expects text that is already in lower case, and the fragments in the table must be lower case
// too. A match makes an error count as temporary contention, which the retry loops wait out; other
// operational errors are passed on at once.
bool is_lock_error_message(const std::string& msg_lower) {
  static const char* const kLockErrorSubstrings[] = {"database is locked", "database is busy",
                                                     "database schema is locked"};
  for (const char* s : kLockErrorSubstrings)
    if (msg_lower.find(s) != std::string::npos) return true;
  return false;
}

double compute_backoff_delay(double base, long long attempt) {
  // Doubles per attempt, adds a random part of at most one `base`, and caps the sum at 2 seconds.
  // With a base of 0.08, attempt 0 waits 0.08 to 0.16 s and attempt 3 waits 0.64 to 0.72 s, while
  // attempt 5 would give 2.56 s and is cut to 2. The random part keeps competing processes from
  // retrying in step.
  const double exp = base * std::pow(2.0, static_cast<double>(attempt));
  const double jitter = uniform(0.0, base);
  const double sum = exp + jitter;
  return sum < 2.0 ? sum : 2.0;
}

// Renders parameters for a log line. A blob appears only by its size and at most 50 entries are
// looked at; 53 values end in " ... +3 more". Any failure gives a fixed text, so reporting a
// failed write cannot itself raise a second error.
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
      // A relative path is joined to the current folder. When that folder is "/", it counts as
      // empty so that the result does not start with two slashes; "." and an empty path mean the
      // folder itself, whose trailing slash goes on the next line.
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
  // The fragment is cut off before the query is looked for, because a question mark after "#"
  // belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    // Remembers that "//" was present even when the authority is empty. In "///tmp/a.db" the next
    // slash is at index 2, so the authority is empty and the path is "/tmp/a.db"; the flag lets
    // the URI be rebuilt with its three slashes.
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
  // The bound includes query.size() so that the last pair, which has no "&" after it, is handled;
  // `i` then becomes size + 1 and ends the loop. Empty pieces, as in "a=1&&b=2", are skipped.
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
// The handle's state. DB holds it through a shared pointer so that the writer
// task and any operation in progress keep it alive.

struct State : std::enable_shared_from_this<State> {
  std::optional<std::string> path;
  std::optional<long long> max_queue_size;
  std::shared_ptr<spdlog::logger> logger;
  // The thread of first use stands for the event loop. Later calls from another thread are
  // refused, which is what lets most of the fields here be read and changed without a mutex.
  std::optional<std::thread::id> loop;
  bool closed = false;
  // Refuses new puts under lifecycle_lock, while `shutdown_event` wakes puts that already wait for
  // room and makes the writer fail what it takes. stop_writer() resets this flag but leaves the
  // event set until the next start; in between, `writer_running` turns writes away.
  bool shutting_down = false;
  std::shared_ptr<WriteQueue> queue;
  rt::Task writer_task;
  ConnPtr writer_conn;
  ConnPtr read_conn;
  // The locks nest in the order lifecycle_lock, read_op_lock, read_conn_lock, init_lock; taking
  // them the other way round could deadlock. The writer task must not take lifecycle_lock, because
  // a stop holds it while waiting for that task to end.
  rt::AsyncMutex init_lock;
  rt::AsyncMutex lifecycle_lock;
  rt::AsyncMutex read_conn_lock;
  rt::AsyncMutex read_op_lock;
  LoopEvent shutdown_event;
  rt::AsyncMutex pending_puts_lock;
  // Number of puts that were accepted but have not finished entering the queue. A shut-down waits
  // for zero before it drains, since an item arriving after the drain would find no one to answer
  // it.
  long long pending_puts = 0;
  LoopEvent pending_puts_drained;
  bool schema_initialized = false;
  bool writer_running = false;

  // -- guards ---------------------------------------------------------------

  void bind_loop(bool best_effort = false) {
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

  void check_open() const {
    if (closed) throw DBClosedError("DB is closed; create a new instance to use the database.");
  }

  // Fails before anything is queued. put_write_item() looks at the flags but not at the task, so
  // without the check for an ended task a caller could wait on a future that no writer will
  // complete.
  void require_writer() const {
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

  // -- connections ------------------------------------------------------------

  static std::string resolve_path(const std::optional<std::string>& raw) {
    if (!raw || raw->empty()) throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
    std::string p = pytext::py_strip(*raw);
    // In-memory names and URIs are passed through untouched: expanding or normalising them would
    // change their meaning, and no folder is made for them.
    if (p == ":memory:" || p.starts_with("file:")) return p;
    std::string expanded = normalise(expand_user(p));
    const fs::path parent = fs::path(expanded).parent_path();
    if (!parent.empty()) {
      std::error_code ec;  // a folder that cannot be made is reported by the open
      fs::create_directories(parent, ec);
    }
    return expanded;
  }

  awaitable<std::string> db_path() {
    // The work may touch the disk and the user database, so it goes through run_blocking(). It
    // captures a copy of the path and not the State, which belongs to the loop's thread.
    auto work = [raw = path] { return resolve_path(raw); };
    co_return co_await rt::run_blocking(std::move(work));
  }

  awaitable<void> apply_pragmas(Connection& conn, bool set_wal) {
    // WAL mode is stored in the database file itself, so it is set on the connections meant for
    // writing or schema work and left out for readers. The three settings below belong to the
    // connection and are lost with it, so each new connection needs them again.
    if (set_wal) co_await conn.execute("PRAGMA journal_mode=WAL;");
    co_await conn.execute("PRAGMA synchronous=NORMAL;");
    co_await conn.execute("PRAGMA busy_timeout=" + std::to_string(DEFAULT_BUSY_TIMEOUT_MS) + ";");
    co_await conn.execute("PRAGMA foreign_keys=ON;");
  }

  // Pragmas on a fresh connection; on an ordinary failure the connection is
  // closed and the error raised again (or the close's own error).
  awaitable<ConnPtr> finish_open(ConnPtr conn, bool set_wal) {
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
  awaitable<ConnPtr> logged_open(std::string name, std::string target, async_sqlite::OpenOptions opts, bool set_wal) {
    std::exception_ptr err;
    try {
      ConnPtr conn = co_await Connection::open(std::move(target), opts);
      co_return co_await finish_open(std::move(conn), set_wal);
    } catch (const rt::Cancelled&) {
      // A cancelled open says nothing about the file, so it passes without the warning below.
      throw;
    } catch (...) {
      err = std::current_exception();
    }
    logger->warn("Cannot open the summary database {}: {}", name, error_message(err));
    std::rethrow_exception(err);
  }

  awaitable<ConnPtr> open_rw_connection(bool set_wal) {
    std::string name = co_await db_path();
    async_sqlite::OpenOptions opts;
    opts.busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS;
    co_return co_await logged_open(name, name, opts, set_wal);
  }

  awaitable<ConnPtr> open_ro_connection_if_possible() {
    std::string name = co_await db_path();
    auto probe = [name] {
      std::error_code ec;
      return fs::exists(fs::path(name), ec);
    };
    const bool exists = co_await rt::run_blocking(std::move(probe));
    // A read-only open cannot create a database, so a missing file falls back to an ordinary
    // connection. WAL is not requested for it.
    if (!exists) co_return co_await open_rw_connection(false);
    async_sqlite::OpenOptions opts;
    // Needed for SQLite to read the name as a URI; without it "?mode=ro" would be part of a file
    // name.
    opts.uri = true;
    opts.busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS;
    opts.check_path = name;
    co_return co_await logged_open(name, build_ro_uri(name), opts, false);
  }

  // Closes the connection behind the given member and empties the member on each way out, so a
  // failed close is not tried again and a shut-down can go on. An ordinary failure is only logged,
  // whereas a cancellation is passed on. `what` is a bare pointer kept across a suspension, so
  // pass a string literal.
  awaitable<void> close_conn_field(ConnPtr State::*field, const char* what) {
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
  awaitable<void> close_writer_conn() { return close_conn_field(&State::writer_conn, "writer"); }
  awaitable<void> close_read_conn() { return close_conn_field(&State::read_conn, "read"); }

  // -- lock errors and rollback -------------------------------------------

  awaitable<bool> safe_rollback(Connection& conn) {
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
    // SQLite also reports an error when there is nothing to roll back. That is the state wanted
    // here, so it counts as success. False means the connection may still hold a transaction, and
    // the code that runs writes or the schema then raises ConnUnhealthyError.
    if (lower(msg).find("no transaction") != std::string::npos) co_return true;
    logger->warn("Rollback failed: {}. Connection may be unhealthy.", msg);
    co_return false;
  }

  // -- schema ----------------------------------------------------------------

  awaitable<void> init_db_once(Connection& conn) {
    std::exception_ptr err;
    try {
      // IF NOT EXISTS makes a repeat after a lock error harmless, but it also leaves an existing
      // table as it is: a column added to this text does not appear in databases that already have
      // the table.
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

  awaitable<void> init_db_with_retries(Connection& conn, long long max_retries) {
    // Each call draws its own base between 0.05 and 0.1 seconds, which spreads out processes that
    // start on the same file together.
    const double base = uniform(0.05, 0.1);
    {
      bool unhealthy = false;
      try {
        // A transaction left open would swallow the table creation or make it fail, so it is ended
        // first. An error from the question itself is ignored, but a rollback that fails is not.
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
        // Only contention is worth waiting for; another operational error, such as a file that
        // cannot be written, would come back on each attempt.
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

  awaitable<void> ensure_schema_exists(Connection& conn) {
    auto guard = co_await init_lock.lock();
    // Looked at under the lock, so of several callers that arrive together one creates the tables
    // and the others find the work done. The flag is raised only after success, which leaves a
    // failed attempt to be repeated by the next caller.
    if (schema_initialized) co_return;
    co_await init_db_with_retries(conn, DEFAULT_SCHEMA_INIT_MAX_RETRIES);
    schema_initialized = true;
    logger->debug("Schema ensured (tables exist).");
  }

  // -- reads -----------------------------------------------------------------

  awaitable<void> ensure_read_conn() {
    if (read_conn) co_return;
    auto guard = co_await read_conn_lock.lock();
    // Tested again under the lock: while this caller waited, another may have opened the
    // connection, and a second open would replace and drop it.
    if (read_conn) co_return;
    // The tables must exist before the read connection is opened, because a read-only one can
    // create neither them nor the file. The writer's connection is used when there is one;
    // otherwise a temporary one does the work and is closed again, also after an error, before
    // that error is passed on.
    if (!schema_initialized) {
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

  awaitable<std::vector<DBRow>> read(std::string sql, Params params, std::size_t limit) {
    check_open();
    bind_loop();
    // One query at a time uses the read connection. close() takes the same lock before closing it,
    // so a query that is running finishes first.
    auto guard = co_await read_op_lock.lock();
    co_await ensure_read_conn();
    ConnPtr conn = read_conn;
    if (params.absent()) params = Params(std::vector<DBValue>{});
    co_return co_await conn->query(std::move(sql), std::move(params), limit);
  }

  // -- write execution ---------------------------------------------------------

  awaitable<bool> execute_with_retries(ConnPtr conn, ItemPtr item) {
    const std::string& sql = item->sql;
    const Params params = item->params.absent() ? Params(std::vector<DBValue>{}) : item->params;
    const double base = uniform(0.05, 0.1);
    {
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
    for (long long attempt = 0; attempt <= item->max_retries; ++attempt) {
      // "BEGIN IMMEDIATE;", the statement and the commit, in one trip to the
      // connection's thread; `began` tells whether the BEGIN went through.
      auto outcome = co_await conn->run_transaction("BEGIN IMMEDIATE;", sql, params);
      if (!outcome.error) co_return true;
      const bool began = outcome.began;
      std::exception_ptr err = outcome.error;
      const bool operational = is_operational(err);
      const char* what = operational ? "OperationalError" : "exception";
      // The transaction is open when BEGIN succeeded, so it has to be rolled back before the next
      // attempt; otherwise that attempt's BEGIN would fail inside it. When BEGIN itself failed
      // there is normally nothing to undo, and the connection is asked to make sure.
      if (began) {
        if (!co_await safe_rollback(*conn))
          throw ConnUnhealthyError(std::string("Rollback failed after ") + what + "; connection may be poisoned.", err);
      } else {
        bool unhealthy = false;
        try {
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
      if (!is_lock_error_message(lower(text))) std::rethrow_exception(err);
      if (attempt < item->max_retries) {
        // With 10 retries and a base of 0.08 s, the delays double from 0.08 to 1.28 s and then
        // stay at 2 s five times, about 12.5 s in all before the random parts. The busy timeout
        // inside each attempt comes on top.
        const double delay = compute_backoff_delay(base, attempt);
        logger->debug("Lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, item->max_retries, delay, text);
        co_await rt::sleep(rt::from_seconds(delay));
        continue;
      }
      // Nobody is waiting for this item, so the log line is the only trace that the write was
      // given up.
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

  void log_permanent_write_failure(const std::string& sql, const Params& params, const std::exception_ptr& exc) {
    logger->error("Permanent write failure: sql={} params={} error={}", pytext::py_repr(sql), sanitize_params(params),
                  error_repr(exc));
  }

  // -- queue and puts ----------------------------------------------------------

  void create_new_writer_queue() {
    const long long maxsize = max_queue_size.value_or(0);
    queue = std::make_shared<WriteQueue>(maxsize);
  }

  awaitable<void> pending_puts_inc() {
    auto guard = co_await pending_puts_lock.lock();
    ++pending_puts;
    if (pending_puts == 1) pending_puts_drained.clear();
  }

  awaitable<void> pending_puts_dec() {
    auto guard = co_await pending_puts_lock.lock();
    if (pending_puts > 0) --pending_puts;
    if (pending_puts == 0) pending_puts_drained.set();
  }

  awaitable<void> wait_pending_puts(std::optional<double> timeout) {
    // Without a limit this waits as long as it takes. With one, running out only causes a warning,
    // so a stuck put delays a shut-down but cannot block it.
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

  awaitable<void> put_write_item(ItemPtr item) {
    std::shared_ptr<WriteQueue> q;
    {
      // The checks and the count happen under one lock. A stop that takes the lock afterwards sees
      // this put in the count, and a put that comes after the stop sees the flags, so none slips
      // between the two. The lock is released before the wait for room: a full queue would
      // otherwise keep stop_writer() and close() from starting.
      auto guard = co_await lifecycle_lock.lock();
      if (closed) throw DBClosedError("DB is closed.");
      if (shutting_down) throw DBWriterNotRunningError("Writer is shutting down; no new writes accepted.");
      if (!queue || !writer_running) throw DBWriterNotRunningError("Writer not available for writes.");
      q = queue;
      try {
        const std::size_t qsize = q->size();
        if (qsize >= static_cast<std::size_t>(LARGE_QUEUE_WARN_THRESHOLD))
          logger->warn("Write queue depth high: {}", qsize);
      } catch (...) {
      }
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
      err = std::current_exception();
    }
    co_await pending_puts_dec();
    if (err) std::rethrow_exception(err);
  }

  // -- writer ----------------------------------------------------------------

  static void settle(const ItemPtr& item, bool ok) {
    if (item->future && !item->future->done()) item->future->set_result(ok);
  }
  // Returns whether the error reached a future. False means nobody was told, and handle_item()
  // then writes the failure to the log instead.
  static bool fail(const ItemPtr& item, std::exception_ptr e) {
    if (item->future && !item->future->done()) {
      item->future->set_exception(std::move(e));
      return true;
    }
    return false;
  }

  awaitable<ConnPtr> reconnect_writer_connection(ConnPtr old_conn) {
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
    if (err) {
      try {
        co_await new_conn->close();
      } catch (const rt::Cancelled&) {
        throw;
      } catch (...) {
      }
      std::rethrow_exception(err);
    }
    // Replaced only once the new connection is open and the schema is ensured. The caller's own
    // copy changes through the return value, and both must name the same connection, since a
    // shut-down closes the one in the field.
    writer_conn = new_conn;
    co_return new_conn;
  }

  // Runs one taken write item; false when the loop must end.
  awaitable<bool> handle_item(ConnPtr& conn, const ItemPtr& item) {
    // An item taken after the shut-down signal is failed and not run. The writer then ends, and
    // what is still queued is left to the drain.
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
    try {
      std::rethrow_exception(err);
    } catch (const ConnUnhealthyError&) {
      unhealthy = true;
    } catch (const DBLockTimeoutError& e) {
      // The transaction was rolled back and the connection still works, so this item alone fails
      // and the loop goes on with the next one.
      if (!fail(item, err)) logger->error("Writer lock timeout (swallowed): {}", e.what());
      co_return true;
    } catch (...) {
      if (!fail(item, err)) log_permanent_write_failure(item->sql, item->params, err);
      co_return true;
    }
    if (unhealthy) {
      if (shutdown_event.is_set()) {
        fail(item, std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down.")));
        co_return false;
      }
      logger->error("Writer connection unhealthy: {}. Reconnecting...", error_message(err));
      std::exception_ptr rerun_err;
      try {
        // The item gets one more run on the fresh connection, with its full number of lock
        // retries. If the reconnect or this run fails, the error goes to the waiter or the log;
        // there is no second reconnect for the same item.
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

  awaitable<void> writer_loop() {
    ConnPtr conn = writer_conn;
    std::shared_ptr<WriteQueue> taken_from;
    for (;;) {
      ItemPtr item;
      try {
        // The queue is remembered with the item because close() clears the field; task_done() has
        // to reach the queue the item came from.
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
          // An unexpected error costs one item, not the writer: it is logged and the loop
          // continues.
          logger->critical("Writer loop internal error:\n{}", trace(std::current_exception()));
        }
      }
      try {
        taken_from->task_done();
      } catch (...) {
      }
      if (!go_on || cancelled) co_return;
    }
  }

  awaitable<void> start_writer() {
    auto guard = co_await lifecycle_lock.lock();
    check_open();
    bind_loop();
    if (writer_running) {
      // `writer_running` says that a start succeeded, not that the task is still alive. Only a
      // live task makes this call a no-op; an ended one has its leftover items failed and its
      // connection closed before the new run begins.
      if (!writer_task || !writer_task.done()) {
        logger->debug("start_writer(): writer already running; no-op.");
        co_return;
      }
      // The task has died: wind that run up so the writer can start again.
      logger->warn("start_writer(): writer task had ended; restarting the writer.");
      auto stopped = std::make_exception_ptr(DBWriterNotRunningError("Writer stopped; pending writes cancelled."));
      co_await stop_writer_task_and_drain(stopped);
      co_await close_writer_conn();
      writer_task = nullptr;
      writer_running = false;
    }
    create_new_writer_queue();
    writer_conn = co_await open_rw_connection(true);
    std::exception_ptr err;
    try {
      // The schema comes before the task, so the writer's first item already finds its tables. The
      // shut-down event is cleared before the spawn as well, since a writer that saw it set would
      // fail its first item and end.
      co_await ensure_schema_exists(*writer_conn);
      shutting_down = false;
      shutdown_event.clear();
      // The task holds its own reference, so the State outlives a DB object that is destroyed
      // while the writer still runs.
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
    // Puts the handle back to "not running" after a failed start, so writes are refused and a
    // later start_writer() can try again from the beginning.
    writer_running = false;
    writer_task = nullptr;
    shutting_down = true;
    shutdown_event.set();
    co_await close_writer_conn();
    std::rethrow_exception(err);
  }

  // -- shut-down -----------------------------------------------------------------

  awaitable<void> drain_queue_resolve_futures(std::exception_ptr exc) {
    if (!queue) co_return;
    std::shared_ptr<WriteQueue> q = queue;
    long long count = 0;
    std::exception_ptr err;
    // Empties the queue without waiting and gives each waiter the same error. Items nobody waits
    // for vanish with no message of their own, only in the count logged below.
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

  // Ends the writer in steps: the stop marker, up to 10 s for the task to finish, a cancellation
  // with another wait of up to 10 s, and then the drain. The caller picks the error for the
  // leftover items, which is how stopping and closing give different reasons.
  awaitable<void> stop_writer_task_and_drain(std::exception_ptr shutdown_exc) {
    if (!queue) co_return;
    std::exception_ptr err;
    try {
      if (!queue->put_nowait(sentinel())) {
        try {
          // A full queue gets one second to make room. No stop event is passed: during a stop or a
          // close it is already set, and the put would return at once without placing the marker.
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
    // Runs even when the steps above failed, so that waiters of queued items get an answer. It
    // comes after the wait for the task, so the writer and the drain do not normally take items
    // side by side. An error from the earlier steps keeps priority over a cancellation here.
    try {
      co_await drain_queue_resolve_futures(shutdown_exc);
    } catch (const rt::Cancelled&) {
      if (!err) err = std::current_exception();
    } catch (...) {
      logger->error("Failed while draining write queue during shutdown: {}", trace(std::current_exception()));
    }
    if (err) std::rethrow_exception(err);
  }

  awaitable<void> stop_writer() {
    auto guard = co_await lifecycle_lock.lock();
    check_open();
    bind_loop();
    if (!writer_running) {
      logger->debug("stop_writer(): writer not running; no-op.");
      co_return;
    }
    // The order matters: refuse new puts, wake the parked ones, wait for them to leave, and only
    // then stop the writer and drain. Queued writes are not carried out, so a caller that needs
    // them stored calls flush() first.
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
    // Unlike close(), a stop leaves the handle usable: reads go on and start_writer() may be
    // called again.
    shutting_down = false;
    if (err) std::rethrow_exception(err);
    logger->debug("stop_writer(): writer stopped; writer connection closed; read connection kept open.");
  }

  awaitable<void> close() {
    auto guard = co_await lifecycle_lock.lock();
    if (closed) co_return;
    bind_loop(true);
    // Set before the first wait of the shut-down, so calls that arrive meanwhile are refused. With
    // three writes queued behind a running one, the writer fails the next with
    // DBWriterNotRunningError, and the drain gives the other two DBClosedError.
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
    // The fields are reset even after an error, which is raised only then. Since `closed` stays
    // true, a second close() returns at once and does not repeat the failed step.
    writer_task = nullptr;
    writer_running = false;
    queue = nullptr;
    shutting_down = false;
    if (err) std::rethrow_exception(err);
  }

  // -- submission ------------------------------------------------------------

  awaitable<bool> flush(std::optional<double> timeout, long long max_retries, bool raise_on_error) {
    check_open();
    bind_loop();
    require_writer();
    // Sends a harmless statement through the same queue as a barrier. The queue is FIFO and has
    // one writer, so when the barrier completes, each write queued before it has been dealt with.
    // That includes failed ones: success here does not mean that they were all stored.
    auto future = std::make_shared<WriteFuture>();
    auto barrier = std::make_shared<const WriteItem>(
        WriteItem{"SELECT 1;", Params(), future, std::max(0LL, max_retries), raise_on_error});
    co_await put_write_item(barrier);
    if (!timeout) co_return *co_await future->wait();
    // The limit covers the wait for the barrier, not the time needed to get it into a full queue.
    // A negative limit counts as zero. After a timeout the barrier stays queued, but its future is
    // cancelled and the outcome is dropped.
    if (auto ok = co_await future->wait(rt::from_seconds(std::max(0.0, *timeout)))) co_return *ok;
    if (!raise_on_error) co_return false;
    throw DBFlushTimeoutError(fmt::format("flush() timed out after {:.3f}s while waiting for queued writes to drain.",
                                          *timeout),
                              std::make_exception_ptr(std::runtime_error("TimeoutError")));
  }
};

}  // namespace db_detail

using db_detail::State;

// ---------------------------------------------------------------------------
// DB

namespace {
std::shared_ptr<State> make_state(std::optional<std::string> path, DB::Options options) {
  auto st = std::make_shared<State>();
  st->path = std::move(path);
  st->max_queue_size = options.max_queue_size;
  st->logger = options.logger ? options.logger : logger::get("zembra.db");
  // No put is pending at first, so the event must start as set; otherwise a shut-down without any
  // earlier write would wait its full 5 seconds.
  st->pending_puts_drained.set();
  return st;
}
}  // namespace

// No constructor touches the disk. A missing path, a null pointer included, is stored as nullopt
// and reported by the first step that opens a connection; building a std::string from a null
// pointer would be undefined.
DB::DB() : state_(make_state(std::nullopt, {})) {}
DB::DB(std::string path, Options options) : state_(make_state(std::move(path), std::move(options))) {}
DB::DB(const char* path, Options options)
    : state_(make_state(path ? std::optional<std::string>(path) : std::nullopt, std::move(options))) {}
DB::DB(const std::filesystem::path& path, Options options) : state_(make_state(path.string(), std::move(options))) {}
DB::DB(std::nullopt_t, Options options) : state_(make_state(std::nullopt, std::move(options))) {}
// The moved-from object has no State left and may only be destroyed or assigned to; the null test
// in the destructor is there for it.
DB::DB(DB&&) noexcept = default;

// A destructor cannot await, so the writer and the connections are not shut down here; call
// close() before letting go of the object. The catch is there because an exception leaving a
// destructor ends the program.
DB::~DB() {
  try {
    if (state_ && !state_->closed) state_->logger->debug("DB.__del__ called while not closed; no cleanup performed.");
  } catch (...) {
  }
}

awaitable<void> DB::start_writer() {
  // The local copy lives in the coroutine's frame and keeps the State alive if the DB object is
  // moved or destroyed while this call is suspended. The other coroutines of DB do the same.
  auto st = state_;
  co_await st->start_writer();
}

awaitable<void> DB::stop_writer() {
  auto st = state_;
  co_await st->stop_writer();
}

// Queues a write without reporting its fate to the caller. Refusals and unexpected errors go to
// the log and only a cancellation is thrown. The call can still suspend, because a bounded queue
// may be full. Lock errors are retried 10 times.
awaitable<void> DB::enqueue(std::string sql, Params params) {
  auto st = state_;
  std::string warn;
  std::string unexpected;
  try {
    st->check_open();
    st->bind_loop();
    st->require_writer();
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

awaitable<bool> DB::enqueue_and_wait(std::string sql, Params params, long long max_retries, bool raise_on_error) {
  auto st = state_;
  st->check_open();
  st->bind_loop();
  st->require_writer();
  auto future = std::make_shared<db_detail::WriteFuture>();
  // A negative retry count is raised to 0, since the retry loop would otherwise not run the
  // statement even once. False is returned only when the lock retries ran out and `raise_on_error`
  // is off; other failures are thrown.
  auto item = std::make_shared<const db_detail::WriteItem>(
      db_detail::WriteItem{std::move(sql), std::move(params), future, std::max(0LL, max_retries), raise_on_error});
  co_await st->put_write_item(std::move(item));
  // The dereference relies on wait() without a limit: nullopt is its answer to a limit that ran
  // out.
  co_return *co_await future->wait();
}

awaitable<bool> DB::flush(std::optional<double> timeout, long long max_retries, bool raise_on_error) {
  auto st = state_;
  co_return co_await st->flush(timeout, max_retries, raise_on_error);
}

awaitable<std::optional<DBRow>> DB::fetch_one(std::string sql, Params params) {
  auto st = state_;
  // The row limit of 1 keeps a query with many matches from loading rows that would be thrown
  // away; fetch_all() passes 0 for no limit.
  auto rows = co_await st->read(std::move(sql), std::move(params), 1);
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

awaitable<std::vector<DBRow>> DB::fetch_all(std::string sql, Params params) {
  auto st = state_;
  co_return co_await st->read(std::move(sql), std::move(params), 0);
}

awaitable<void> DB::close() {
  auto st = state_;
  co_await st->close();
}

// The way to end a session without giving up the queued writes: close() alone would fail them.
// Without a running writer there is nothing to flush and the result is true. An error from the
// flush is raised after the close; if the close throws, its error is the one the caller sees.
awaitable<bool> DB::flush_and_close(std::optional<double> timeout, long long max_retries, bool raise_on_error) {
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

// Gives the path as it was passed in, before "~" is expanded or the text is normalised. The
// reference points into the State.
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
// Resolves on the calling thread and, like a real open, creates missing parent folders of a plain
// path.
std::string Access::db_path(DB& db) { return State::resolve_path(db.state_->path); }
// Needs an open writer connection, since the pointer is used without a test.
rt::awaitable<bool> Access::safe_rollback_on_writer(DB& db) {
  auto st = db.state_;
  auto conn = st->writer_conn;
  co_return co_await st->safe_rollback(*conn);
}
// Closes the connection but leaves it in place as the writer's, so the next write meets a dead
// connection and the error handling can be exercised.
rt::awaitable<void> Access::break_writer_conn(DB& db) {
  auto conn = db.state_->writer_conn;
  co_await conn->close();
}
}  // namespace db_detail

}  // namespace zembra
