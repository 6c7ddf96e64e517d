// An asynchronous connection on the SQLite C API: every connection owns one
// worker thread that makes all of its SQLite calls, and the event loop awaits
// each call. The loop never waits on the disk; the calls of one connection run
// one at a time, in the order they were made.
//
// Connections are in autocommit mode: nothing begins, commits or rolls back a
// transaction unless the caller sends the statement. Rows come back as ordered
// column-name -> value records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rt.hpp"

namespace async_sqlite {

using Blob = std::vector<std::uint8_t>;

// One SQLite value: NULL, integer, real, text or blob. Any integer type and
// bool convert to the integer kind (bool as 0/1, as SQLite stores it).
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, char>)
  Value(I v) : v_(static_cast<std::int64_t>(v)) {}
  template <class F>
    requires std::is_floating_point_v<F>
  Value(F v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_int() const { return v_.index() == 1; }
  bool is_real() const { return v_.index() == 2; }
  bool is_text() const { return v_.index() == 3; }
  bool is_blob() const { return v_.index() == 4; }

  // Each throws std::bad_variant_access when the value is of another kind.
  std::int64_t as_int() const { return std::get<1>(v_); }
  double as_real() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  const Blob& as_blob() const { return std::get<4>(v_); }

  // Python-style printable form: None, 42, 1.5, 'text' (quoted), b'..' for blobs.
  std::string repr() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

// A result row: the result columns in order, keyed by the names SQLite gives
// them (the alias where the query sets one). A name that occurs twice keeps
// its first place and the later value.
class Row {
 public:
  using Entry = std::pair<std::string, Value>;

  // Throws std::out_of_range when the row has no such column.
  const Value& operator[](std::string_view column) const;
  // Null when the row has no such column.
  const Value* get(std::string_view column) const;
  bool contains(std::string_view column) const { return get(column) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Adds a column, or replaces the value of one already present.
  void set(std::string column, Value value);

 private:
  std::vector<Entry> entries_;
};

// Parameters of one statement: absent, a sequence bound in order to positional
// placeholders, or a map bound to named placeholders (:name, @name, $name).
class Params {
 public:
  using Named = std::vector<std::pair<std::string, Value>>;

  Params() = default;
  Params(std::nullptr_t) {}
  Params(std::initializer_list<Value> values) : kind_(Kind::positional), positional_(values) {}
  Params(std::vector<Value> values) : kind_(Kind::positional), positional_(std::move(values)) {}
  static Params named(Named entries);

  bool absent() const { return kind_ == Kind::absent; }
  bool is_named() const { return kind_ == Kind::named; }
  const std::vector<Value>& positional() const { return positional_; }
  const Named& named_values() const { return named_; }

 private:
  enum class Kind { absent, positional, named };
  Kind kind_ = Kind::absent;
  std::vector<Value> positional_;
  Named named_;
};

// Every failure carries SQLite's message text (what()) and result code.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // The extended result code (-1 for failures of this layer, such as a closed
  // connection or a wrong number of parameters).
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// SQLite failures at run time: SQLITE_ERROR, PERM, ABORT, BUSY, LOCKED,
// READONLY, INTERRUPT, IOERR, FULL, CANTOPEN, PROTOCOL, EMPTY, SCHEMA. A
// constraint violation, a corrupt or non-database file and misuse are plain
// Errors.
class OperationalError : public Error {
 public:
  using Error::Error;
};

// Throws OperationalError or Error for a failed SQLite call.
[[noreturn]] void throw_for(int extended_code, const std::string& message);
bool is_operational_code(int primary_code);

struct OpenOptions {
  // Read the name as a "file:" URI (mode=ro and the other SQLite URI parameters).
  bool uri = false;
  // The busy wait in force until the caller sets its own with a pragma.
  int busy_timeout_ms = 200;
  // With `uri`: the file the URI names, vetted like a plain name is (it must be
  // a regular file, not a link, or be missing).
  std::string check_path;
};

class Connection {
 public:
  // Opens (creating a missing file unless the URI says mode=ro) on a new worker
  // thread. A failed open leaves no thread and no handle behind.
  static rt::awaitable<std::unique_ptr<Connection>> open(std::string name, OpenOptions options = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection not closed is closed by its worker thread, which then ends;
  // the destructor does not wait for it.
  ~Connection();

  // Runs one statement to its end; rows it yields are dropped.
  rt::awaitable<void> execute(std::string sql, Params params = {});
  // Runs one statement and returns at most `limit` rows (0: all of them); rows
  // beyond the limit are not read.
  rt::awaitable<std::vector<Row>> query(std::string sql, Params params = {}, std::size_t limit = 0);
  // Runs `begin`, then `sql`, then a commit, in one call on the worker thread
  // (one round trip instead of three). Never throws for SQLite: the outcome
  // tells whether `begin` succeeded and holds the first error.
  struct TransactionOutcome {
    bool began = false;
    std::exception_ptr error;
  };
  rt::awaitable<TransactionOutcome> run_transaction(std::string begin, std::string sql, Params params);
  // Commits the open transaction; with none open it does nothing.
  rt::awaitable<void> commit();
  // Rolls back the open transaction; with none open it does nothing.
  rt::awaitable<void> rollback();
  // Closes the handle and ends the worker thread. Later calls fail with Error.
  rt::awaitable<void> close();
  // True while a transaction is open (as of the last finished call).
  bool in_transaction() const;
  bool closed() const;

  struct Worker;

 private:
  explicit Connection(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
  std::shared_ptr<Worker> worker_;
};

}  // namespace async_sqlite
