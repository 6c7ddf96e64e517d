/*
 * Builds the manifest text in two steps: one query on a worker thread collects the stored
 * summaries into a map, then the lines are written by walking the caller's own list. Order and
 * repeated paths therefore survive, although the query sees each path once.
 */
#include "file_manifest.hpp"

#include <filesystem>

#include "codebase.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace zembra::file_manifest {

namespace detail {

rt::awaitable<std::unordered_map<std::string, std::string>> brief_digests(Paths filepaths) {
  fs::path db_path = codebase::detail::summaries_db_path(get_project_state().project_root);
  std::unordered_map<std::string, std::string> result;
  // A manifest read must not create the database (that would make the project look indexed).
  if (!codebase::detail::summaries_db_present(db_path)) co_return result;
  Paths unique = codebase::detail::dedupe_preserve_order(filepaths);
  if (unique.empty()) co_return result;
  // The lambda owns copies of the path and the list, so the worker thread reads nothing from this
  // coroutine's frame.
  auto work = [db_path, unique] {
    return codebase::detail::fetch_text_pairs(
        db_path, "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN ({})", unique);
  };
  auto rows = co_await rt::run_blocking(std::move(work));
  // A NULL summary stays out of the map, so its line gets the fallback text; an empty one is kept
  // and printed as it is.
  for (auto& row : rows)
    if (row.summary) result.emplace(std::move(row.rel_path), std::move(*row.summary));
  co_return result;
}

}  // namespace detail

rt::awaitable<std::string> file_manifest(Paths filepaths) {
  auto summaries = co_await detail::brief_digests(filepaths);
  std::string out;
  for (std::size_t i = 0; i < filepaths.size(); ++i) {
    if (i) out += '\n';
    auto it = summaries.find(filepaths[i]);
    out += "- " + filepaths[i] + " : " + (it == summaries.end() ? std::string(FALLBACK_SUMMARY) : it->second);
  }
  co_return out;
}

}  // namespace zembra::file_manifest
