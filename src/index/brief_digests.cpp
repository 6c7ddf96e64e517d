/*
 * Reads stored short summaries back from the summary database into a map from path to text.
 * brief_digests makes sure the database folder exists, then runs read_rows inside the scope of the
 * database handle. read_rows fetches the whole table when no list is given; otherwise it drops
 * repeats and lets fetch_batched_rows query the paths chunk by chunk.
 */
#include "index/brief_digests.hpp"

#include <filesystem>

#include "foundation/env.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "index/digest_loader.hpp"

namespace fs = std::filesystem;

namespace zembra::brief_digests {
namespace {

// A null becomes the empty text, so a row without a summary still gets an entry in the result.
std::string text_of(const DBValue& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_null()) return std::string();
  return v.repr();
}

rt::awaitable<std::vector<DBRow>> read_rows(DB& db, std::optional<Paths> filepaths) {
  if (!filepaths) co_return co_await db.fetch_all("SELECT rel_path, short_summary FROM file_summaries");
  co_return co_await fetch_batched_rows(db, digest_loader::unique_in_order(*filepaths));
}

}  // namespace

rt::awaitable<std::vector<DBRow>> fetch_batched_rows(DB& db, Paths requested_paths) {
  std::vector<DBRow> aggregated_rows;
  for (const auto& batch : digest_loader::chunk_filepaths(requested_paths, digest_loader::BATCH_SIZE)) {
    std::string placeholders;
    // One mark per bound value: a batch of three paths gives "?,?,?".
    for (std::size_t i = 0; i < batch.size(); ++i) placeholders += i ? ",?" : "?";
    std::vector<DBValue> values(batch.begin(), batch.end());
    Params params(std::move(values));
    auto rows = co_await db.fetch_all(
        "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN (" + placeholders + ")", std::move(params));
    for (auto& row : rows) aggregated_rows.push_back(std::move(row));
  }
  co_return aggregated_rows;
}

rt::awaitable<std::unordered_map<std::string, std::string>> brief_digests(std::optional<Paths> filepaths) {
  const fs::path db_path = get_project_state().project_root / std::string(env::SUMMARIES_DB);
  std::unordered_map<std::string, std::string> result;
  // An empty request reads nothing, so it must not create the database either.
  if (filepaths && digest_loader::unique_in_order(*filepaths).empty()) co_return result;
  zembra_folder::ensure_folder(get_project_state().project_root);  // never through a linked .zembra
  DB db(db_path.string());
  // The list is captured by value and copied again into read_rows's parameter, so that coroutine
  // holds its own paths while it is suspended.
  auto body = [filepaths](DB& d) { return read_rows(d, filepaths); };
  std::vector<DBRow> rows = co_await db.scope(std::move(body));
  for (const auto& row : rows) result[text_of(row["rel_path"])] = text_of(row["short_summary"]);
  co_return result;
}

}  // namespace zembra::brief_digests
