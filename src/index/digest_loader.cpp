/*
 * Reads stored summary records into a map from path to JSON object. The entry point checks that
 * the database file exists, then runs the query work inside a database scope: either one query for
 * the whole table or batches of bound paths. Each batch of rows is parsed and filtered into the
 * same map. Records that cannot be used are left out, so a caller sees them as missing paths.
 */
#include "index/digest_loader.hpp"

#include <filesystem>
#include <unordered_set>

#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "platform/text/pyjson.hpp"

namespace fs = std::filesystem;

namespace zembra::digest_loader {
namespace {

// The file summaries write through the process-wide default logger.
std::shared_ptr<spdlog::logger> log() { return logger::root(); }

// Builds the marks for an IN list: 3 gives "?,?,?". The paths are bound as values and never become
// part of the SQL text.
std::string in_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// No list and an empty list differ: the first reads the whole table, the second returns an empty
// map without a query.
rt::awaitable<std::map<std::string, Json>> read_records(DB& db, std::optional<Paths> filepaths) {
  std::map<std::string, Json> results;
  if (!filepaths) {
    auto rows = co_await db.fetch_all("SELECT rel_path, data_json FROM file_summaries");
    collect_rows(rows, results);
    co_return results;
  }
  Paths unique_filepaths = unique_in_order(*filepaths);
  if (unique_filepaths.empty()) co_return results;
  // Batching limits the bound values per statement: 250 distinct paths become queries of 100, 100
  // and 50.
  for (const auto& batch : chunk_filepaths(unique_filepaths, BATCH_SIZE)) {
    std::vector<DBValue> values(batch.begin(), batch.end());
    Params params(std::move(values));
    auto rows = co_await db.fetch_all(
        "SELECT rel_path, data_json FROM file_summaries WHERE rel_path IN (" + in_placeholders(batch.size()) + ")",
        std::move(params));
    collect_rows(rows, results);
  }
  co_return results;
}

}  // namespace

Paths unique_in_order(const Paths& paths) {
  Paths out;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths)
    if (seen.insert(p).second) out.push_back(p);
  return out;
}

std::vector<Paths> chunk_filepaths(const Paths& filepaths, std::size_t batch_size) {
  std::vector<Paths> batches;
  // A step of zero would never move start forward, and the loop below would not end.
  if (batch_size == 0) return batches;
  for (std::size_t start = 0; start < filepaths.size(); start += batch_size) {
    std::size_t end = std::min(filepaths.size(), start + batch_size);
    batches.emplace_back(filepaths.begin() + static_cast<std::ptrdiff_t>(start),
                         filepaths.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

std::optional<Json> parse_data(const std::string& raw_json, const std::string& rel_path) {
  Json value;
  try {
    value = pyjson::loads(raw_json);
  } catch (const std::exception& e) {
    log()->error("Invalid JSON for entry {}: {}", rel_path, e.what());
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

void collect_rows(const std::vector<DBRow>& rows, std::map<std::string, Json>& results) {
  for (const auto& row : rows) {
    const DBValue* rel = row.get("rel_path");
    if (rel == nullptr || rel->is_null()) continue;
    if (!rel->is_text()) throw std::invalid_argument("rel_path of a stored summary is not text: " + rel->repr());
    const std::string& rel_path = rel->as_text();
    if (rel_path.empty()) continue;
    std::string raw;
    if (const DBValue* data = row.get("data_json"); data != nullptr) {
      if (!data->is_text()) throw std::invalid_argument("data_json of " + rel_path + " is not text: " + data->repr());
      raw = data->as_text();
    }
    auto value = parse_data(raw, rel_path);
    // An empty object is skipped like an unusable record, so every entry in the map has at least
    // one field.
    if (value && !value->empty()) results[rel_path] = std::move(*value);
  }
}

rt::awaitable<std::map<std::string, Json>> digest_loader(std::optional<Paths> filepaths) {
  const fs::path db_path = get_project_state().project_root / std::string(env::SUMMARIES_DB);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present and goes on to
  // the folder check and the open. With ec given, a failed lookup does not throw.
  if (!fs::exists(fs::symlink_status(db_path, ec))) {
    log()->info("Summaries DB {} not found. Returning empty summaries.", db_path.string());
    co_return std::map<std::string, Json>{};
  }
  std::exception_ptr read_error;
  std::map<std::string, Json> results;
  try {
    zembra_folder::ensure_folder(get_project_state().project_root);  // never through a linked .zembra
    DB db(db_path.string());
    // read_records takes the list by value, so its coroutine keeps its own copy across
    // suspensions.
    auto body = [filepaths](DB& d) { return read_records(d, filepaths); };
    results = co_await db.scope(std::move(body));
  } catch (const std::exception& e) {
    // results is assigned only when the whole scope succeeds. If the third batch fails, the
    // records of the first two are dropped as well.
    log()->error("Error reading summaries from {}: {}", db_path.string(), e.what());
    co_return std::map<std::string, Json>{};
  }
  co_return results;
}

}  // namespace zembra::digest_loader
