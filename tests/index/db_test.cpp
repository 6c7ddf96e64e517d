// The summary database handle against real SQLite files, the sqlite3 program
// holding locks, and a second process writing the same file.
#include "index/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "index/db_internal.hpp"
#include "platform/process/process.hpp"
#include "support/core_fixtures.hpp"
#include "support/child_stdin.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using rt::awaitable;
using testkit::RecordingSink;
using testkit::TempDir;
using Access = db_detail::Access;
namespace fs = std::filesystem;

// Drives one awaitable to its end on the calling thread and hands back its result or throws its
// error. The tests call it many times on one handle, with a writer task started in one call and
// used in the next, so those calls must share the thread: a handle used from a second thread is
// refused (see DifferentLoopThreadIsRefused).
template <class T>
T run(awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

// A handle with its own recorded logger.
struct LoggedDB {
  // The order of the three members matters. The constructor's initialisers run in declaration
  // order, and each takes the one before: the logger is built on the sink, the handle on the
  // logger. Destruction goes the other way, so the handle can still log while it is being
  // destroyed.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<spdlog::logger> logger;
  DB db;
  // max_queue_size bounds the write queue; left out, no limit is passed on.
  // BoundedQueuePutGivesUpAtShutdown passes 1 to make a put wait for room.
  explicit LoggedDB(const fs::path& path, std::optional<long long> max_queue_size = std::nullopt)
      : logger(make_logger(sink)), db(path, DB::Options{max_queue_size, logger}) {}
  // Static, so that a test can build the same logger for a DB it creates and destroys itself while
  // keeping hold of the sink.
  static std::shared_ptr<spdlog::logger> make_logger(std::shared_ptr<RecordingSink> s) {
    auto lg = std::make_shared<spdlog::logger>("zembra.db.test", s);
    // A spdlog logger starts at info level and would drop the debug lines that many tests check
    // and that retrying() waits for.
    lg->set_level(spdlog::level::debug);
    return lg;
  }
  std::vector<std::string> lines(spdlog::level::level_enum lvl) { return sink->lines(lvl); }
  // Matches a part of a line, for messages with a varying tail such as a delay. Where a test must
  // also prove that nothing else was logged, it compares lines() as a whole.
  bool logged(spdlog::level::level_enum lvl, std::string_view text) {
    for (const auto& l : sink->lines(lvl))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Reads a file with the plain C API (our handle not involved).
std::vector<std::string> sqlite_column(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // Opened read-only, so that checking a file can never create it: a missing file is an error
  // here, not a new empty database.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 usually hands out a connection even when it fails, and that has to be closed
    // too. Closing a null handle does nothing, so the call fits both cases.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  // Waits up to five seconds for a lock instead of failing at once, in case another connection is
  // still busy with the file.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close makes the pointer
    // invalid.
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(msg);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    // An SQL NULL comes back as a null pointer, from which no string may be built; it is listed as
    // the text NULL. Numbers arrive as text too, which is why callers compare a count with "3" or
    // "50".
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  // The statement has to go before the connection: sqlite3_close refuses to close while a prepared
  // statement is left.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Asks the shell whether it can find the program; exit status 0 means yes. The name is pasted into
// the command line as it is, so pass plain literals. Tests use it to skip themselves where the
// tool is not installed.
bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return testkit::system_null_stdin(cmd) == 0;
}

// The sqlite3 program holding a write lock on `file` until release(): it prints
// "locked" once the lock is held, then waits for a gate file that release()
// creates, so the lock lasts as long as the test needs, however slow the
// machine. `exclusive` takes an exclusive lock (which also keeps readers out
// of a rollback-journal file).
class LockHolder {
 public:
  // Returns only once the lock is held, so a test may rely on it from the next line on. Build it
  // after start_writer() when the writer's own schema creation must not meet the lock.
  explicit LockHolder(const fs::path& file, bool exclusive = false) : gate_(dir_ / "release") {
    // A shell loop that looks for the gate file every 10 ms. It runs inside the sqlite3 program,
    // which therefore stays in its open transaction until the file appears.
    const fs::path wait = dir_.write("wait.sh", "while [ ! -e '" + gate_.string() + "' ]; do sleep 0.01; done\n");
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would leave it until the
    // first write. The program works through the script in order: take the lock, print the word,
    // block in the shell command, and commit once that ends. The paths are put in single quotes,
    // so they must not contain one.
    const fs::path script = dir_.write("hold.sql", std::string(exclusive ? "BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;") +
                                                       "\n.print locked\n.shell sh '" + wait.string() + "'\nCOMMIT;\n");
    // The script is the program's standard input and the pipe carries its output, which is how the
    // word "locked" gets back here.
    pipe_ = testkit::popen_null_stdin("sqlite3 '" + file.string() + "' < '" + script.string() + "'");
    if (!pipe_) throw std::runtime_error("popen failed");
    char buf[64] = {};
    // fgets blocks until the program has printed a line or has ended. Ending without output gives
    // null, which counts as a failure just like a line without the word.
    if (!std::fgets(buf, sizeof buf, pipe_) || std::string(buf).find("locked") == std::string::npos) {
      // The destructor does not run for an object whose constructor throws, so the program has to
      // be ended by hand here.
      release();
      throw std::runtime_error("sqlite3 did not take the lock");
    }
  }
  ~LockHolder() { release(); }
  // Lets the lock go and waits for the program to end.
  void release() {
    // Makes a second call harmless: tests release the lock early and the destructor calls this
    // again. The pipe pointer is set to null as the pipe is closed.
    if (!pipe_) return;
    // Only the existence of the file counts, so it is created empty. It must come before pclose,
    // which waits for a program that is itself waiting for this file.
    std::ofstream(gate_).close();
    ::pclose(std::exchange(pipe_, nullptr));
  }

 private:
  // Declared before gate_, whose initialiser asks it for a path. It is also destroyed after the
  // destructor body has waited for the program, so the scripts stay in place while they are in
  // use.
  TempDir dir_;
  fs::path gate_;
  FILE* pipe_ = nullptr;
};

// A connection of this process holding the write lock on `file` until
// release(): the writer meets "database is locked" and retries meanwhile.
class HeldWriteLock {
 public:
  // Does the job of LockHolder without a second process, so a test using it needs no sqlite3
  // program. The lock is held when the constructor returns.
  explicit HeldWriteLock(const fs::path& file) {
    // The steps run from left to right and stop at the first failure. The timeout is set before
    // BEGIN IMMEDIATE so that this statement can wait up to five seconds for a writer that is just
    // finishing.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Copied before release() closes the connection that owns the text.
      std::string msg = sqlite3_errmsg(db_);
      release();
      throw std::runtime_error("cannot take the write lock: " + msg);
    }
  }
  // A copy would hold the same connection and close it a second time.
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  ~HeldWriteLock() { release(); }
  void release() {
    if (!db_) return;
    // Nothing was written in the transaction, so rolling back merely gives up the lock. If the
    // transaction never began, the statement fails and the result is ignored; the close still
    // follows.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(std::exchange(db_, nullptr));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Whether the writer has met a held lock and is retrying: it is inside a write then.
bool retrying(LoggedDB& h) { return h.logged(spdlog::level::debug, "Lock retry 1/"); }

// Lets the lock go once the handle's shut-down has begun, so that the write held on it ends
// during the shut-down and the writes behind it meet the shut-down.
rt::Task release_at_shutdown(LockHolder& lock, LoggedDB& h) {
  // The task keeps references to the lock and the handle, so the caller must join it before either
  // goes out of scope. Spawn it before awaiting stop_writer() or close(): these wait for the write
  // that is stuck on the lock, and nothing else would release it.
  return rt::spawn(
      [&lock, &h]() -> awaitable<void> {
        EXPECT_TRUE(co_await testkit::co_wait_until([&] { return Access::shutdown_event_set(h.db); }));
        // Blocks this thread, and the loop on it, until the sqlite3 program has ended. By the time
        // the writer gets to run again the lock is really gone.
        lock.release();
      },
      "release at shut-down");
}

std::string bytes_of(const fs::path& p) { return testkit::read_file(p); }

// ---------------------------------------------------------------------------
// Small helpers

TEST(DbHelpers, LockErrorMessages) {
  // Three phrases count as a lock error, wherever they stand in the message. A locked table is not
  // among them, though it reads much alike, so such an error is not taken for one worth retrying.
  struct Case {
    const char* msg;
    bool lock;
  } cases[] = {
      {"database is locked", true},
      {"error: database is busy (5)", true},
      {"x database schema is locked: main", true},
      {"", false},
      {"Database is locked", false},  // callers lower-case first
      {"database table is locked", false},
      {"no such table: t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db_detail::is_lock_error_message(c.msg), c.lock) << c.msg;
}

// The delay is the base doubled per attempt plus a random part of at most one base, with the sum
// capped at 2 seconds. Base 0.1 at attempt 4 gives 0.1 * 16 = 1.6, up to 1.7 with the random part;
// at attempt 5 it would be 3.2 and becomes 2.0. Attempt 2000 goes beyond the range of a double and
// must still end at the cap, and a base of zero stays zero.
TEST(DbHelpers, BackoffDelay) {
  struct Case {
    double base;
    long long attempt;
    double lo, hi;
  } cases[] = {
      {0.1, 0, 0.1, 0.2}, {0.1, 4, 1.6, 1.7}, {0.1, 5, 2.0, 2.0}, {0.05, 5, 1.6, 1.65},
      {0.0, 3, 0.0, 0.0}, {0.1, 2000, 2.0, 2.0},
  };
  for (const auto& c : cases)
    for (int i = 0; i < 50; ++i) {
      double d = db_detail::compute_backoff_delay(c.base, c.attempt);
      EXPECT_GE(d, c.lo) << c.base << " " << c.attempt;
      EXPECT_LE(d, c.hi) << c.base << " " << c.attempt;
    }
}

// Parameters are written for the log in Python's notation. No parameters and an empty list must
// stay distinct, a blob is shown by its size alone, and text with a single quote in it switches to
// double quotes. A name given twice keeps its first place but takes the last value, hence 3 for
// 'a' ahead of 'b'.
TEST(DbHelpers, SanitizedParams) {
  // One more than the 50 entries that are shown, so the suffix must count 1. The 120 named entries
  // likewise show k0 to k49 and leave 70.
  std::vector<DBValue> many(51, DBValue(1));
  Params::Named entries;
  for (int i = 0; i < 120; ++i) entries.emplace_back("k" + std::to_string(i), i);
  struct Case {
    Params params;
    std::string expected;
  } cases[] = {
      {Params(), "None"},
      {Params(std::vector<DBValue>{}), "[]"},
      {Params::named({}), "{}"},
      {Params{"a.py", 3}, "['a.py', 3]"},
      {Params{DBValue(async_sqlite::Blob{1, 2, 3})}, "['<bytes:3>']"},
      {Params{nullptr, 1.5, "it's"}, "[None, 1.5, \"it's\"]"},
      {Params::named({{"1", "x"}}), "{'1': 'x'}"},
      {Params::named({{"a", 1}, {"b", 2}, {"a", 3}}), "{'a': 3, 'b': 2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_detail::sanitize_params(c.params), c.expected);
  std::string fifty_one = db_detail::sanitize_params(Params(many));
  EXPECT_TRUE(fifty_one.ends_with("1] ... +1 more")) << fifty_one;
  std::string map = db_detail::sanitize_params(Params::named(entries));
  EXPECT_TRUE(map.ends_with("'k49': 49} ... +70 more")) << map;
  // Exactly at the limit: 50 values are shown in full, without a suffix.
  many.resize(50);
  EXPECT_TRUE(db_detail::sanitize_params(Params(many)).ends_with("1]"));
}

// A plain path is made absolute and percent-encoded. A file: URI keeps its path and other query
// fields, but its mode is replaced by ro, so a caller asking for rw still gets a read-only
// connection. A repeated field keeps its last value (a=1&a=2 becomes a=2), and one without a value
// gains an equals sign.
TEST(DbHelpers, ReadOnlyUri) {
  // Goes into the expected text unescaped, so the relative case holds for a working directory
  // whose name needs no percent-encoding.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/tmp/a b/s.db", "file:///tmp/a%20b/s.db?mode=ro"},
      {"rel/s.db", "file://" + cwd + "/rel/s.db?mode=ro"},
      {"file:/x/s.db?cache=shared&mode=rw", "file:/x/s.db?cache=shared&mode=ro"},
      {"file:///x/s.db", "file:///x/s.db?mode=ro"},
      {"file:s.db?a=1&a=2&b", "file:s.db?a=2&b=&mode=ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_detail::build_ro_uri(c.path), c.expected) << c.path;
}

TEST(DbHelpers, PathResolution) {
  TempDir dir;
  DB db((dir.path() / "a//./b/s.db").string());
  EXPECT_EQ(Access::db_path(db), (dir.path() / "a/b/s.db").string());
  // No operation has run yet: the constructor itself makes the parent folders, while the database
  // file waits for the first connection.
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b"));
  // Points the home directory at the temporary folder, so that resolving the tilde does not touch
  // the user's real one.
  testkit::ScopedEnv home("HOME", dir.path().string());
  // The blanks around the path must be trimmed first, or the tilde would not be its first
  // character.
  DB tilde(std::string("  ~/t/s.db  "));
  EXPECT_EQ(Access::db_path(tilde), (dir.path() / "t/s.db").string());
  // SQLite's name for an in-memory database has to pass through untouched, not be made absolute
  // like a relative path.
  DB mem(":memory:");
  EXPECT_EQ(Access::db_path(mem), ":memory:");
}

// ---------------------------------------------------------------------------
// Handle, guards and reads

TEST(DbHandle, NoPathFailsAtFirstConnection) {
  // The cast gives both list elements the same type; with a bare nullptr the type of the list
  // could not be deduced.
  for (auto* raw : {static_cast<const char*>(nullptr), ""}) {
    // Construction has to succeed; the missing path is reported by the first operation that needs
    // a connection.
    DB db(raw);
    try {
      run(db.fetch_all("SELECT 1"));
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DB path is None; pass a valid path to DB(path=...).");
    }
    // Closing must also work on a handle that never managed to connect.
    run(db.close());
  }
}

// Reading from a file that does not exist yet is enough to create folder, file and tables; no
// writer is started in this test.
TEST(DbHandle, FirstReadCreatesFolderFileAndSchema) {
  TempDir dir;
  const fs::path file = dir.path() / "new/deeper/summaries.db";
  LoggedDB h(file);
  auto rows = run(h.db.fetch_all("SELECT rel_path FROM file_summaries"));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(fs::is_regular_file(file));
  // The two sqlite_autoindex entries are indexes SQLite makes by itself for a uniqueness rule on a
  // table. A table or index added to the schema changes this list.
  EXPECT_EQ(sqlite_column(file, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"file_summaries", "folder_summaries", "sqlite_autoindex_file_summaries_1",
                                      "sqlite_autoindex_folder_summaries_1"}));
  // WAL mode is stored in the file, so a fresh connection of a plain reader sees it too.
  EXPECT_EQ(sqlite_column(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Compares the whole list, so one more debug line on the way to the first read would fail here.
  EXPECT_EQ(h.lines(spdlog::level::debug), std::vector<std::string>{"Schema ensured (tables exist)."});
  // The read connection is read-only now that the file exists.
  EXPECT_THROW(run(h.db.fetch_all("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', 'b')")),
               SQLiteOperationalError);
  // A failed read leaves the connection usable.
  EXPECT_THROW(run(h.db.fetch_one("SELEKT 1")), SQLiteOperationalError);
  // One column for each kind of value, to check that integer, text, null and real keep their types
  // on the way into a row.
  auto one = run(h.db.fetch_one("SELECT 7 AS n, 'x' AS t, NULL AS z, 2.5 AS r"));
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["n"], DBValue(7));
  EXPECT_EQ((*one)["t"], DBValue("x"));
  EXPECT_TRUE((*one)["z"].is_null());
  EXPECT_EQ((*one)["r"], DBValue(2.5));
  run(h.db.close());
}

// Writes go through the queue to the writer's connection and reads use another one, so the rows
// are certain to be visible only after the flush has waited for the queue.
TEST(DbHandle, ReadsAfterWrites) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  for (int i = 0; i < 5; ++i)
    run(h.db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)",
                     {"dir" + std::to_string(i), "summary " + std::to_string(i)}));
  EXPECT_TRUE(run(h.db.flush()));
  auto rows = run(h.db.fetch_all("SELECT rel_path, summary, updated_at FROM folder_summaries ORDER BY rel_path"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["rel_path"], DBValue("dir0"));
  EXPECT_EQ(rows[4]["summary"], DBValue("summary 4"));
  EXPECT_EQ(rows[0]["updated_at"].as_text().size(), 19u);  // YYYY-MM-DD HH:MM:SS
  auto named = run(h.db.fetch_one("SELECT summary FROM folder_summaries WHERE rel_path = :p",
                                  Params::named({{"p", "dir3"}})));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["summary"], DBValue("summary 3"));
  // No matching row gives an empty optional, not an error. The check is on the optional, not on
  // the selected value.
  EXPECT_FALSE(run(h.db.fetch_one("SELECT 1 FROM folder_summaries WHERE rel_path = ?", {"nope"})));
  // A placeholder without parameters is SQLite's error, passed on.
  EXPECT_THROW(run(h.db.fetch_all("SELECT * FROM folder_summaries WHERE rel_path = ?")), SQLiteError);
  // The schema was made once, by the writer; the read side made no second one.
  auto debug = h.lines(spdlog::level::debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), std::string("Schema ensured (tables exist).")), 1);
  EXPECT_TRUE(run(h.db.flush_and_close()));
  EXPECT_TRUE(h.db.closed());
}

// After close() the calls that return a result raise the same error, while enqueue(), which has
// nobody to tell, logs it, and flush_and_close() counts as done.
TEST(DbHandle, ClosedHandleRefusesEverything) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  run(h.db.close());
  run(h.db.close());  // idempotent
  // Takes the operation unstarted: the calls below merely create it, and the error must come when
  // it is run, inside this try block. An error thrown by the call itself would miss the handler.
  auto expect_closed = [](auto op) {
    try {
      run(std::move(op));
      ADD_FAILURE() << "no error";
    } catch (const DBClosedError& e) {
      EXPECT_STREQ(e.what(), "DB is closed; create a new instance to use the database.");
    }
  };
  expect_closed(h.db.fetch_all("SELECT 1"));
  expect_closed(h.db.fetch_one("SELECT 1"));
  expect_closed(h.db.enqueue_and_wait("SELECT 1"));
  expect_closed(h.db.flush());
  expect_closed(h.db.start_writer());
  expect_closed(h.db.stop_writer());
  run(h.db.enqueue("SELECT 1"));  // logs instead of raising
  EXPECT_TRUE(h.logged(spdlog::level::warn,
                       "enqueue(): write failed fast: DB is closed; create a new instance to use the database."));
  EXPECT_TRUE(run(h.db.flush_and_close()));
  // Queue, writer connection and read connection must be gone after closing, so the handle keeps
  // no file open.
  EXPECT_FALSE(Access::has_queue(h.db));
  EXPECT_FALSE(Access::has_writer_conn(h.db));
  EXPECT_FALSE(Access::has_read_conn(h.db));
}

// On an open handle without a writer, the calls that wait raise DBWriterNotRunningError, enqueue()
// logs the same text as a warning, and stop_writer() has nothing to do.
TEST(DbHandle, WritesNeedTheWriter) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  const char* msg = "Writer is not running. Call 'await db.start_writer()' before enqueueing writes.";
  try {
    run(h.db.enqueue_and_wait("SELECT 1"));
    FAIL();
  } catch (const DBWriterNotRunningError& e) {
    EXPECT_STREQ(e.what(), msg);
  }
  EXPECT_THROW(run(h.db.flush()), DBWriterNotRunningError);
  run(h.db.enqueue("SELECT 1"));
  EXPECT_TRUE(h.logged(spdlog::level::warn, std::string("enqueue(): write failed fast: ") + msg));
  run(h.db.stop_writer());
  EXPECT_TRUE(h.logged(spdlog::level::debug, "stop_writer(): writer not running; no-op."));
  EXPECT_FALSE(fs::exists(dir.path() / "s.db"));  // nothing was opened
  run(h.db.close());
}

TEST(DbHandle, ScopeClosesOnEveryExit) {
  TempDir dir;
  DB db(dir.path() / "s.db");
  // scope() passes the body the handle, closes the handle when the body ends and returns the
  // body's result.
  auto n = run(db.scope([](DB& d) -> awaitable<std::size_t> {
    auto rows = co_await d.fetch_all("SELECT * FROM file_summaries");
    // The new table is empty, so the result is 0 + 1 = 1; a result lost on the way and replaced by
    // zero would show.
    co_return rows.size() + 1;
  }));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(db.closed());
  // A second handle, because a closed one cannot be opened again. It must be closed on the way out
  // even though the body throws, and the body's error must get through unchanged.
  DB failing(dir.path() / "s.db");
  EXPECT_THROW(run(failing.scope([](DB& d) -> awaitable<void> {
                 co_await d.fetch_all("SELECT * FROM no_such_table");
               })),
               SQLiteOperationalError);
  EXPECT_TRUE(failing.closed());
}

TEST(DbHandle, DifferentLoopThreadIsRefused) {
  TempDir dir;
  DB db(dir.path() / "s.db");
  // The first use ties the handle to the loop of this thread; until then there is nothing to
  // compare another loop with.
  run(db.fetch_all("SELECT 1"));
  std::string error;
  std::thread other([&] {
    // The error is caught inside the thread, since an exception leaving a thread function ends the
    // whole program.
    try {
      rt::run_until_complete(db.fetch_all("SELECT 1"));
    } catch (const DBError&) {
      // Recorded without its message, so that a refusal raised as a DBError fails the check below:
      // wrong-thread use is expected as a different kind of runtime_error.
      error = "DBError";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // The join makes reading the string safe to do here: the other thread has finished writing it.
  other.join();
  EXPECT_NE(error.find("different event loop"), std::string::npos) << error;
  run(db.close());
}

TEST(DbHandle, UnclosedHandleLogsOnce) {
  // Kept outside the handle's scope, because the line under test is written while the handle is
  // being destroyed.
  auto sink = std::make_shared<RecordingSink>();
  {
    DB db("/nonexistent/never-opened.db", DB::Options{std::nullopt, LoggedDB::make_logger(sink)});
  }
  // The full list is compared: one line in total from building and destroying the handle.
  EXPECT_EQ(sink->lines(spdlog::level::debug),
            std::vector<std::string>{"DB.__del__ called while not closed; no cleanup performed."});
  // Forgets the line of the first handle, so the check at the end sees what the closed one logged
  // and nothing older.
  sink->clear();
  {
    DB db("/nonexistent/never-opened.db", DB::Options{std::nullopt, LoggedDB::make_logger(sink)});
    run(db.close());
  }
  EXPECT_TRUE(sink->lines(spdlog::level::debug).empty());
}

// ---------------------------------------------------------------------------
// Bad files: an error and a log line, and the file left exactly as it was.

TEST(DbBadInput, NotADatabaseTruncatedOrSpecialFile) {
  TempDir dir;
  // A valid database, then a truncated copy of it.
  const fs::path good = dir.path() / "good.db";
  {
    DB db(good);
    run(db.start_writer());
    // 300 rows of 500 characters each make at least 150000 bytes, so cutting the file to a third
    // loses many whole pages and not just a tail.
    for (int i = 0; i < 300; ++i)
      run(db.enqueue("INSERT INTO file_summaries(rel_path, data_json, short_summary, checksum) VALUES (?, ?, ?, ?)",
                     {"f" + std::to_string(i), std::string(500, 'j'), "s", "c"}));
    // Closing matters as much as storing: the file is read as bytes next, and the rows have to be
    // in it rather than in the write-ahead log beside it.
    EXPECT_TRUE(run(db.flush_and_close()));
  }
  const std::string good_bytes = bytes_of(good);
  ASSERT_GT(good_bytes.size(), 8192u);
  const fs::path truncated = dir.write("truncated.db", good_bytes.substr(0, good_bytes.size() / 3));
  const fs::path text = dir.write("notes.db", "these are my notes, not a database\n");
  const fs::path fifo = dir.path() / "fifo.db";
  // A named pipe stands for the special files. It must be turned down without waiting for somebody
  // at the other end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link.db";
  // The link leads to a perfectly good database, so its refusal can only come from its being a
  // link. The last check of the test shows that the target was left alone as well.
  fs::create_symlink(good, link);

  for (const fs::path& file : {text, truncated, fifo, link}) {
    SCOPED_TRACE(file.string());
    // symlink_status looks at the link itself, so the link does not count as regular. The pipe
    // must be kept out too: reading its bytes would block.
    const bool regular = fs::is_regular_file(fs::symlink_status(file));
    const std::string before = regular ? bytes_of(file) : "";
    LoggedDB h(file);
    if (file == truncated) {
      // Its first page is intact, so it opens; reading the lost pages fails.
      try {
        run(h.db.start_writer());
      } catch (const SQLiteError&) {
      }
    } else {
      EXPECT_THROW(run(h.db.start_writer()), SQLiteError);
      EXPECT_FALSE(Access::writer_running(h.db));
      EXPECT_TRUE(h.logged(spdlog::level::warn, "Cannot open the summary database " + file.string() + ": "))
          << h.sink->text();
    }
    EXPECT_THROW(run(h.db.fetch_all("SELECT rel_path FROM file_summaries")), SQLiteError);
    // Closed before the comparison, so that anything written while closing would count as a
    // change.
    run(h.db.close());
    if (regular) EXPECT_EQ(bytes_of(file), before);
  }
  EXPECT_EQ(bytes_of(good), good_bytes);
}

// A file another program holds exclusively: the open fails at once with the
// lock error, named in the log, and the file is left alone.
TEST(DbBadInput, FileHeldExclusivelyByAnotherProgram) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  // SQLite's default here is a rollback journal, not WAL, and in that mode an exclusive lock shuts
  // out readers as well. The foreign table makes it a real database file with content of its own.
  ASSERT_EQ(testkit::system_null_stdin("sqlite3 '" + file.string() + "' 'CREATE TABLE other(x);'"), 0);
  // Taken before the lock, while no other program has the file open.
  const std::string before = bytes_of(file);
  LockHolder lock(file, true);
  LoggedDB h(file);
  try {
    run(h.db.fetch_all("SELECT * FROM file_summaries"));
    FAIL() << "no error";
  } catch (const SQLiteOperationalError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_TRUE(h.logged(spdlog::level::warn, "Cannot open the summary database " + file.string() +
                                                ": database is locked"));
  // The writer's connection has to meet the same refusal as the read connection above.
  EXPECT_THROW(run(h.db.start_writer()), SQLiteOperationalError);
  run(h.db.close());
  lock.release();
  EXPECT_EQ(bytes_of(file), before);
}

// ---------------------------------------------------------------------------
// Writes

TEST(DbWrites, OutcomesReachTheirWaiters) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  run(h.db.start_writer());
  EXPECT_TRUE(h.logged(spdlog::level::debug, "start_writer(): writer already running; no-op."));
  const std::string insert = "INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)";
  EXPECT_TRUE(run(h.db.enqueue_and_wait(insert, {"a", "x"})));
  // A constraint violation reaches the waiter unchanged.
  try {
    run(h.db.enqueue_and_wait(insert, {"a", "again"}));
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
  }
  // Nobody waits for this one: the writer logs it, and the next write still runs.
  run(h.db.enqueue(insert, {"a", DBValue(async_sqlite::Blob{1, 2, 3})}));
  run(h.db.enqueue(insert, {"b", "y"}));
  EXPECT_TRUE(run(h.db.flush()));
  auto errors = h.lines(spdlog::level::err);
  // One line for two constraint violations: the one that reached its waiter is not logged as an
  // error as well.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Permanent write failure: sql='INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)' "
            "params=['a', '<bytes:3>'] error=SQLiteError('UNIQUE constraint failed: folder_summaries.rel_path')");
  // The row b was queued behind the failed write, so its presence shows that a failure does not
  // stop the writer.
  EXPECT_EQ(sqlite_column(dir.path() / "s.db", "SELECT rel_path || '=' || summary FROM folder_summaries"),
            (std::vector<std::string>{"a=x", "b=y"}));
  // A negative retry budget still makes one attempt.
  EXPECT_TRUE(run(h.db.enqueue_and_wait("DELETE FROM folder_summaries WHERE rel_path = ?", {"b"}, -3)));
  EXPECT_TRUE(run(h.db.flush_and_close()));
}

TEST(DbWrites, StopAndRestartTheWriter) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  EXPECT_TRUE(run(h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', '1')")));
  // Opens the read connection, so that there is one to stay open when the writer is stopped.
  run(h.db.fetch_all("SELECT 1"));
  run(h.db.stop_writer());
  EXPECT_FALSE(Access::writer_running(h.db));
  EXPECT_FALSE(Access::has_writer_conn(h.db));
  EXPECT_TRUE(Access::has_read_conn(h.db));
  // stop_writer() must leave the handle usable; a flag left standing would make it look as if the
  // shut-down were still going on.
  EXPECT_FALSE(Access::shutting_down(h.db));
  EXPECT_TRUE(h.logged(spdlog::level::debug,
                       "stop_writer(): writer stopped; writer connection closed; read connection kept open."));
  EXPECT_EQ(run(h.db.fetch_all("SELECT * FROM folder_summaries")).size(), 1u);  // reads still work
  EXPECT_THROW(run(h.db.enqueue_and_wait("SELECT 1")), DBWriterNotRunningError);
  run(h.db.start_writer());
  // Stopping sets this event and starting has to clear it, or the new writer would work under a
  // shut-down that is long over.
  EXPECT_FALSE(Access::shutdown_event_set(h.db));
  EXPECT_TRUE(run(h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('b', '2')")));
  // The read connection is older than the second writer and must still see its row.
  EXPECT_EQ(run(h.db.fetch_all("SELECT * FROM folder_summaries")).size(), 2u);
  run(h.db.close());
}

TEST(DbWrites, DeadWriterIsReportedAndCanBeRestarted) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  // Cancels the task behind the handle's back. Unlike stop_writer(), this gives the handle no
  // chance to tidy up, so it still believes it has a writer.
  Access::writer_task(h.db).cancel();
  // The rest of the test needs a dead writer, so a failure here ends it. Cancelling only asks the
  // task to stop; this waits until it has.
  ASSERT_TRUE(run(rt::wait_done(Access::writer_task(h.db), testkit::kConditionLimit)));
  try {
    run(h.db.enqueue_and_wait("SELECT 1"));
    FAIL();
  } catch (const DBWriterNotRunningError& e) {
    // The text differs from that of a handle whose writer was never started, so a caller can tell
    // a crash from a missing start.
    EXPECT_STREQ(e.what(), "Writer task is not running (terminated). Call 'await db.start_writer()' to restart.");
  }
  EXPECT_TRUE(h.logged(spdlog::level::err, "Writer task has terminated unexpectedly."));
  // No stop_writer() comes first: starting has to replace the dead task by itself.
  run(h.db.start_writer());
  EXPECT_TRUE(run(h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', '1')")));
  run(h.db.close());
}

// A waiter that gives up leaves its write queued: the writer still runs it.
TEST(DbWrites, CancelledWaiterStillGetsItsWriteRun) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  // Taken after the writer has started, so the tables exist already and the first thing to meet
  // the lock is the write below.
  HeldWriteLock lock(dir.path() / "s.db");
  // The lambda holds references and is a temporary, which lives to the end of this statement. That
  // is long enough, because run() returns only when the coroutine has finished.
  run([&]() -> awaitable<void> {
    // A backlog ahead of it keeps the waiter waiting when it is cancelled: the writer is held on a
    // write ahead of the backlog (retrying for as long as the lock lasts) until the waiter has
    // given up.
    auto head = rt::spawn(
        [&h]() -> awaitable<void> {
          EXPECT_TRUE(co_await h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('h', 'head')",
                                                     {}, 1'000'000));
        },
        "head");
    // Once a retry is logged, the head write has left the queue and is in the writer's hands, so
    // the backlog below is counted without it.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return retrying(h); }));
    for (int i = 0; i < 300; ++i) {
      Params params{"b" + std::to_string(i)};
      co_await h.db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES (?, 'backlog')", std::move(params));
    }
    auto waiter = rt::spawn(
        [&h]() -> awaitable<void> {
          co_await h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', 'kept')");
        },
        "waiter");
    // 300 backlog writes plus the waiter's own make 301. Without this wait the cancel could come
    // before the write was queued, and the test would prove nothing.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return Access::queue_size(h.db) == 301; }))
        << "the waiter's write is queued behind the backlog";
    // Cancels the wait, not the write: the queue entry stays where it is.
    waiter.cancel();
    co_await rt::wait_done(waiter, testkit::kConditionLimit);
    EXPECT_TRUE(waiter.cancelled());
    // From here the head write can succeed, and the writer moves on through the backlog to the
    // abandoned write.
    lock.release();
    EXPECT_TRUE(co_await rt::wait_done(head, testkit::kConditionLimit));
    EXPECT_TRUE(co_await h.db.flush());
  }());
  EXPECT_EQ(run(h.db.fetch_all("SELECT summary FROM folder_summaries WHERE rel_path = 'a'")).size(), 1u);
  EXPECT_TRUE(h.lines(spdlog::level::err).empty()) << h.sink->text();
  run(h.db.close());
}

// The result of the rollback tells the writer whether it may go on with its connection: true when
// there was simply nothing to roll back, false when the connection itself fails.
TEST(DbWrites, RollbackTellsWhetherTheConnectionCanBeTrusted) {
  TempDir dir;
  LoggedDB h(dir.path() / "s.db");
  run(h.db.start_writer());
  EXPECT_TRUE(run(Access::safe_rollback_on_writer(h.db)));  // no transaction: fine, no warning
  EXPECT_TRUE(h.lines(spdlog::level::warn).empty());
  // Closes the connection under the writer while the handle still holds on to it.
  run(Access::break_writer_conn(h.db));
  EXPECT_FALSE(run(Access::safe_rollback_on_writer(h.db)));
  // The two full stops are right: the first ends the error's own message and the second belongs to
  // the warning around it.
  EXPECT_EQ(h.lines(spdlog::level::warn),
            std::vector<std::string>{"Rollback failed: Cannot operate on a closed database.. Connection may be unhealthy."});
  run(h.db.close());
}

// A write cut short by the writer's cancellation answers its waiter with an error.
TEST(DbWrites, WriterCancelledMidWriteAnswersTheWaiter) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  LoggedDB h(file);
  run(h.db.start_writer());
  // Taken after start_writer(), so that the insert below meets the lock and not the creation of
  // the tables.
  LockHolder lock(file);
  auto outcome = run([&]() -> awaitable<std::string> {
    // Shared between the test coroutine and the waiter, so the text lives as long as either needs
    // it.
    auto result = std::make_shared<std::string>();
    auto waiter = rt::spawn(
        [&h, result]() -> awaitable<void> {
          try {
            bool ok = co_await h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', '')");
            *result = ok ? "true" : "false";
          } catch (const DBWriterNotRunningError& e) {
            *result = e.what();
          }
        },
        "waiter");
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return retrying(h); }));  // inside its lock retries
    Access::writer_task(h.db).cancel();
    // The waiter is not cancelled here, so it ends only if the dying writer answers it. A write
    // left without an answer would hang the test at this point.
    co_await rt::join(waiter);
    co_return *result;
  }());
  // The text leaves the outcome open on purpose: the write had begun, so the caller must not take
  // it as certainly undone.
  EXPECT_EQ(outcome, "Writer stopped while this write was running; it may not have been stored.");
  lock.release();
  run(h.db.close());
}

// ---------------------------------------------------------------------------
// Locks held by another process

TEST(DbLocks, WriteRetriesUntilTheLockIsReleased) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  LoggedDB h(file);
  run(h.db.start_writer());
  LockHolder lock(file);
  EXPECT_TRUE(run([&]() -> awaitable<bool> {
    auto write = rt::spawn(
        [&h]() -> awaitable<void> {
          EXPECT_TRUE(co_await h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', 'b')"));
        },
        "write");
    // Held until the writer has met it and is retrying.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return retrying(h); }));
    // The write has the default budget of ten retries and only the first was waited for, so the
    // lock goes well before the budget is used up.
    lock.release();
    co_return co_await rt::wait_done(write, testkit::kConditionLimit);
  }()));
  // The delay has a random part, so the line is checked by its start and its end, around the
  // number.
  auto retries = h.lines(spdlog::level::debug);
  EXPECT_TRUE(std::any_of(retries.begin(), retries.end(), [](const std::string& l) {
    return l.starts_with("Lock retry 1/10 (delay=") && l.ends_with("s): database is locked");
  })) << h.sink->text();
  run(h.db.close());
  EXPECT_EQ(sqlite_column(file, "SELECT summary FROM folder_summaries"), std::vector<std::string>{"b"});
}

// A write that runs out of retries must never look stored: by default the caller gets false, and
// with the last argument set to true an error.
TEST(DbLocks, ExhaustedRetriesAreNeverReportedDone) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  LoggedDB h(file);
  run(h.db.start_writer());
  LockHolder lock(file);
  const std::string sql = "DELETE FROM folder_summaries";
  // No retries means one attempt, which meets the lock; the answer is false and nothing is thrown.
  EXPECT_FALSE(run(h.db.enqueue_and_wait(sql, {}, 0)));
  try {
    run(h.db.enqueue_and_wait(sql, {}, 1, true));
    FAIL();
  } catch (const DBLockTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Lock timeout after 1 retries for SQL: '" + sql + "'");
    // The original SQLite error travels along as the cause, so the reason for the time-out is not
    // lost.
    EXPECT_NE(error_message(e.cause()).find("database is locked"), std::string::npos);
  }
  // The barrier is a write too: while the lock is held it times out, and is
  // reported as not done.
  EXPECT_FALSE(run(h.db.flush(0.3)));
  try {
    // The wait is given in seconds and written with three decimals, hence 0.250s in the message
    // below.
    run(h.db.flush(0.25, 10, true));
    FAIL() << "no time-out";
  } catch (const DBFlushTimeoutError& e) {
    EXPECT_STREQ(e.what(), "flush() timed out after 0.250s while waiting for queued writes to drain.");
  }
  lock.release();
  // The barriers given up above must not get in the way: once the lock is gone a new flush
  // succeeds.
  EXPECT_TRUE(run(h.db.flush()));
  // The time-outs were told to their callers, so none may turn up as an error in the log.
  EXPECT_TRUE(h.lines(spdlog::level::err).empty()) << h.sink->text();
  run(h.db.close());
}

TEST(DbLocks, SchemaCreationRetriesOnALockedFile) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  // Another program's WAL database without our tables, its write lock held:
  // creating the tables meets the lock and retries.
  ASSERT_EQ(testkit::system_null_stdin("sqlite3 '" + file.string() + "' 'PRAGMA journal_mode=WAL;' 'CREATE TABLE other(x);' >/dev/null"), 0);
  // A write lock in WAL mode does not keep readers out, so opening the file works and the lock is
  // first felt when the tables are created. Contrast FileHeldExclusivelyByAnotherProgram, where
  // the open itself fails.
  LockHolder lock(file);
  LoggedDB h(file);
  auto rows = run([&]() -> awaitable<std::vector<DBRow>> {
    auto out = std::make_shared<std::vector<DBRow>>();
    auto read = rt::spawn(
        [&h, out]() -> awaitable<void> { *out = co_await h.db.fetch_all("SELECT * FROM file_summaries"); }, "read");
    // Held until the schema creation has met it and is retrying.
    EXPECT_TRUE(co_await testkit::co_wait_until(
        [&] { return h.logged(spdlog::level::debug, "Schema init lock retry 1/"); }));
    lock.release();
    co_await rt::join(read);
    co_return *out;
  }());
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(Access::schema_initialized(h.db));
  auto debug = h.lines(spdlog::level::debug);
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(),
                          [](const std::string& l) { return l.starts_with("Schema init lock retry 1/10 (delay="); }))
      << h.sink->text();
  // The last debug line, so no retry was logged after the tables had been made.
  EXPECT_EQ(debug.back(), "Schema ensured (tables exist).");
  run(h.db.close());
  // Three tables: the other program's own and the two summary tables beside it.
  EXPECT_EQ(sqlite_column(file, "SELECT count(*) FROM sqlite_master WHERE type='table'"),
            std::vector<std::string>{"3"});
}

// Another process writes the same file while ours does; every committed row stays.
TEST(DbLocks, ConcurrentProcessLosesNoRow) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  LoggedDB h(file);
  run(h.db.start_writer());
  // Rows written by each side, enough to make the two runs overlap.
  constexpr int kRows = 1500;
  // With isolation_level=None Python starts no transactions by itself, so each row is one explicit
  // transaction and the lock is fought over row by row. The timeout lets the script wait up to 30
  // seconds for our writer.
  const std::string script =
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)\n"
      "for i in range(int(sys.argv[2])):\n"
      "    c.execute('BEGIN IMMEDIATE')\n"
      "    c.execute(\"INSERT INTO file_summaries(rel_path, data_json, short_summary, checksum) VALUES (?, '{}', 's', 'c')\", ('py-%d' % i,))\n"
      "    c.execute('COMMIT')\n"
      "print('done', flush=True)\n";
  const fs::path py = dir.write("writer.py", script);
  // Started as the program starts its children: once it has become the reaper of orphans (any
  // confined command makes it one, for the rest of its life), a child no Process owns is reaped
  // by the loop as soon as it ends, and its exit status is lost to anyone else.
  const auto peer = run([&]() -> awaitable<proc::RunResult> {
    // Runs beside the child process on the same loop. It refers to locals of the test, so it is
    // joined before the coroutine returns.
    rt::Task writer = rt::spawn([&]() -> awaitable<void> {
      for (int i = 0; i < kRows; ++i) {
        Params params{"cpp-" + std::to_string(i), i};
        co_await h.db.enqueue(
            "INSERT INTO file_summaries(rel_path, data_json, short_summary, checksum, size) VALUES (?, '{}', 's', "
            "'c', ?) ON CONFLICT(rel_path) DO UPDATE SET size = excluded.size",
            std::move(params));
      }
      // Flushed inside the task, so that joining it means the rows are stored and not merely
      // queued.
      EXPECT_TRUE(co_await h.db.flush());
    });
    proc::RunResult r = co_await proc::run({"python3", py.string(), file.string(), std::to_string(kRows)});
    co_await rt::join(writer);
    co_return r;
  }());
  EXPECT_EQ(peer.exit_code, 0) << peer.err;
  EXPECT_EQ(peer.out, "done\n");
  EXPECT_TRUE(h.lines(spdlog::level::err).empty()) << h.sink->text();
  // LIKE yields 1 or 0 for each row, so the sum is a count. The patterns start at the beginning of
  // the path, so no row counts for both sides.
  auto counts = run(h.db.fetch_one(
      "SELECT sum(rel_path LIKE 'py-%') AS py, sum(rel_path LIKE 'cpp-%') AS cpp FROM file_summaries"));
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["py"], DBValue(kRows));
  EXPECT_EQ((*counts)["cpp"], DBValue(kRows));
  EXPECT_TRUE(run(h.db.flush_and_close()));
}

// ---------------------------------------------------------------------------
// Shut-down settles every queued write

TEST(DbShutdown, StopSettlesEveryQueuedWrite) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  LoggedDB h(file);
  run(h.db.start_writer());
  LockHolder lock(file);
  auto results = run([&]() -> awaitable<std::vector<std::string>> {
    // One slot for each write, filled by its own task, so the results can be checked by position
    // whatever the order of finishing.
    auto out = std::make_shared<std::vector<std::string>>(3);
    std::vector<rt::Task> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(rt::spawn(
          [&h, out, i]() -> awaitable<void> {
            try {
              Params params{"w" + std::to_string(i)};
              bool ok = co_await h.db.enqueue_and_wait(
                  "INSERT INTO folder_summaries(rel_path, summary) VALUES (?, 'x')", std::move(params));
              (*out)[i] = ok ? "true" : "false";
            } catch (const DBError& e) {
              (*out)[i] = e.what();
            }
          },
          "writer-" + std::to_string(i)));
      // In order: the writer holds the first (stuck on the lock), the others queue behind it.
      EXPECT_TRUE(co_await testkit::co_wait_until(
          [&] { return i == 0 ? retrying(h) : Access::queue_size(h.db) == static_cast<std::size_t>(i); }));
    }
    // Spawned first, because stop_writer() waits for the running write and the lock has to be
    // released during that wait.
    auto releaser = release_at_shutdown(lock, h);
    co_await h.db.stop_writer();
    for (auto& t : tasks) co_await rt::join(t);
    co_await rt::join(releaser);
    co_return *out;
  }());
  EXPECT_EQ(results[0], "true");  // A was running: it finishes once the lock goes
  // The two queued writes get different texts because they are settled at different points of the
  // shut-down. Both mean that the write was not stored.
  EXPECT_EQ(results[1], "Writer shutting down.");
  EXPECT_EQ(results[2], "Writer stopped; pending writes cancelled.");
  EXPECT_TRUE(h.logged(spdlog::level::debug, "Drained 2 queued write items during shutdown."));
  // No put may be left half done once the writer has stopped.
  EXPECT_EQ(Access::pending_puts(h.db), 0);
  EXPECT_TRUE(Access::pending_puts_drained(h.db));
  run(h.db.close());
  EXPECT_EQ(sqlite_column(file, "SELECT rel_path FROM folder_summaries"), std::vector<std::string>{"w0"});
}

TEST(DbShutdown, CloseCancelsQueuedWritesAndFlushAndCloseStoresThem) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  {
    LoggedDB h(file);
    run(h.db.start_writer());
    LockHolder lock(file);
    auto results = run([&]() -> awaitable<std::vector<std::string>> {
      // Filled in the order of finishing, so the checks below count the answers instead of looking
      // at positions.
      auto out = std::make_shared<std::vector<std::string>>();
      std::vector<rt::Task> tasks;
      for (int i = 0; i < 4; ++i)
        tasks.push_back(rt::spawn(
            [&h, out, i]() -> awaitable<void> {
              try {
                Params params{"c" + std::to_string(i)};
                co_await h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES (?, 'x')",
                                               std::move(params));
                out->push_back("true");
              } catch (const DBError& e) {
                out->push_back(e.what());
              }
            },
            "w"));
      // One write held by the writer (stuck on the lock), three queued behind it.
      EXPECT_TRUE(co_await testkit::co_wait_until([&] { return retrying(h) && Access::queue_size(h.db) == 3; }));
      auto releaser = release_at_shutdown(lock, h);
      co_await h.db.close();
      for (auto& t : tasks) co_await rt::join(t);
      co_await rt::join(releaser);
      co_return *out;
    }());
    // Four writes, four answers: one stored, one refused while shutting down and two cancelled.
    // The last text names the closed handle, where stop_writer() speaks of the stopped writer.
    EXPECT_EQ(std::count(results.begin(), results.end(), "DB closed; pending writes cancelled."), 2);
    EXPECT_EQ(std::count(results.begin(), results.end(), "Writer shutting down."), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), "true"), 1);
  }
  {
    // flush_and_close waits for the queued writes, so they are all stored.
    DB db(file);
    run(db.start_writer());
    for (int i = 0; i < 50; ++i)
      run(db.enqueue("INSERT INTO file_summaries(rel_path, data_json, short_summary, checksum) VALUES (?, '{}', '', '')",
                     {"f" + std::to_string(i)}));
    EXPECT_TRUE(run(db.flush_and_close()));
    // The first half of the test wrote to the other table, so the count of 50 comes from this
    // block alone.
    EXPECT_EQ(sqlite_column(file, "SELECT count(*) FROM file_summaries"), std::vector<std::string>{"50"});
  }
}

TEST(DbShutdown, BoundedQueuePutGivesUpAtShutdown) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 program not installed";
  TempDir dir;
  const fs::path file = dir.path() / "s.db";
  // Room for one waiting write; the one the writer has in hand does not count.
  LoggedDB h(file, 1);
  run(h.db.start_writer());
  LockHolder lock(file);
  auto outcome = run([&]() -> awaitable<std::string> {
    // First write: taken by the writer, which is stuck on the lock; second: fills the queue.
    co_await h.db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES ('1', '')");
    // The first write has to leave the queue before the second is put, or the second would itself
    // wait for room and the test would stop there with the lock still held.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return retrying(h); }));
    co_await h.db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES ('2', '')");
    // Stays in place until the task gets an answer, which is how the check below tells a waiting
    // put from a finished one.
    auto out = std::make_shared<std::string>("still waiting");
    auto blocked = rt::spawn(
        [&h, out]() -> awaitable<void> {
          try {
            co_await h.db.enqueue_and_wait("INSERT INTO folder_summaries(rel_path, summary) VALUES ('3', '')");
            *out = "put";
          } catch (const DBError& e) {
            *out = e.what();
          }
        },
        "blocked");
    // Its put has begun and waits for room.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return Access::pending_puts(h.db) == 1; }));
    // Both checks matter: the caller has no answer yet, and the put counted as pending is its own.
    EXPECT_EQ(*out, "still waiting");
    EXPECT_EQ(Access::pending_puts(h.db), 1);
    auto releaser = release_at_shutdown(lock, h);
    co_await h.db.stop_writer();
    co_await rt::join(blocked);
    co_await rt::join(releaser);
    co_return *out;
  }());
  // This write never got into the queue, so its caller hears that it was not enqueued rather than
  // that it was cancelled.
  EXPECT_EQ(outcome, "Writer is shutting down; write was not enqueued.");
  // The put that gave up must be taken off the count as well, or a later shut-down would wait for
  // it.
  EXPECT_EQ(Access::pending_puts(h.db), 0);
  run(h.db.close());
}

}  // namespace
}  // namespace zembra
