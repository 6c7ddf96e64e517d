/*
 * Writes to the summary database through run, which opens the file, executes one statement and
 * closes it again, so the class keeps a path and no connection. The constructor makes the folder
 * and both tables; the add methods then insert rows with bound values, and exec passes its SQL on
 * unchanged. summary_rows stands apart from the class: it finds the file from the project root
 * alone and reads it through a read-only connection of its own.
 */
#include "support/summaries_fixture.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace zembra::testkit {
namespace {

// Executes a single statement: SQLite compiles the text up to the end of the first one, and
// anything after it is not run.
void run(const std::filesystem::path& db_path, const std::string& sql, const std::vector<std::string>& params = {}) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close.
    std::string err = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(err);
  }
  // SQLite numbers parameters from 1, so params[0] fills the first question mark.
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  // The statement goes before its connection, which sqlite3_close would otherwise refuse to close.
  // The step's result is judged after both are released, so a failing statement throws without
  // leaving them open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error("statement failed: " + sql);
}

}  // namespace

SummariesDb::SummariesDb(const std::filesystem::path& root) : path_(root / ".zembra" / "codebase_index.sqlite") {
  // SQLite creates a missing database file but not its folders.
  std::filesystem::create_directories(path_.parent_path());
  run(path_,
      "CREATE TABLE IF NOT EXISTS file_summaries (rel_path TEXT PRIMARY KEY, data_json TEXT NOT NULL, short_summary "
      "TEXT NOT NULL, checksum TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, mtime_ns INTEGER NOT NULL DEFAULT 0, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);");
  run(path_,
      "CREATE TABLE IF NOT EXISTS folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT NULL, updated_at "
      "TIMESTAMP DEFAULT CURRENT_TIMESTAMP);");
}

void SummariesDb::add_file(const std::string& rel_path, const std::string& short_summary,
                           const nlohmann::ordered_json& record) {
  add_file_raw(rel_path, short_summary, record.dump());
}

void SummariesDb::add_file_raw(const std::string& rel_path, const std::string& short_summary, const std::string& data_json) {
  // The values are bound in column order, with data_json before short_summary, unlike the method's
  // parameters. A second call with the same rel_path replaces the row; size and mtime_ns take
  // their default of 0.
  run(path_, "INSERT OR REPLACE INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, ?, ?, 'x')",
      {rel_path, data_json, short_summary});
}

void SummariesDb::add_folder(const std::string& rel_path, const std::string& summary) {
  run(path_, "INSERT OR REPLACE INTO folder_summaries (rel_path, summary) VALUES (?, ?)", {rel_path, summary});
}

void SummariesDb::exec(const std::string& sql) { run(path_, sql); }

std::vector<std::string> summary_rows(const std::filesystem::path& root, const std::string& query) {
  std::vector<std::string> rows;
  const std::filesystem::path file = root / ".zembra" / "codebase_index.sqlite";
  sqlite3* db = nullptr;
  // Without the create flag a missing file fails to open instead of appearing as an empty
  // database, and the result is no rows. A query that does not compile gives no rows either.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace zembra::testkit
