#include "summary_refresh/project_digests.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/logger.hpp"
#include "summary_refresh/file_digests.hpp"
#include "summary_refresh/folder_digests.hpp"

namespace zembra::project_digests {

namespace {

// The application object offers no logger of its own, so the progress lines go to this module's.
std::shared_ptr<spdlog::logger> get_logger() { return logger::get("zembra.project_digests"); }

}  // namespace

std::optional<ShortfallLine> shortfall_line(const RefreshOutcome& outcome) {
  if (outcome.not_made == 0) return std::nullopt;
  std::string text = outcome.not_made == outcome.to_make
                         ? "No file summaries could be made (" + std::to_string(outcome.not_made) + " files)"
                         : std::to_string(outcome.not_made) + " of " + std::to_string(outcome.to_make) +
                               " file summaries could not be made";
  text += outcome.first_cause.empty() ? "." : ": " + outcome.first_cause;
  return ShortfallLine{"\n" + text, outcome.not_made == outcome.to_make ? "red" : "yellow"};
}

rt::awaitable<RefreshOutcome> project_digests(DB* db) {
  auto logger = get_logger();
  logger->info("Starting file-level summaries.");
  // Each stage closes the handle it is given, so a given handle serves the file stage and only
  // names the database for the folder stage, which opens its own on the same file.
  std::optional<std::string> db_path;
  if (db != nullptr) db_path = db->path();
  file_digests::FileDigestsResult files = co_await file_digests::file_digests(db);
  logger->info("Completed file-level summaries: {} files processed, {} files deleted.", files.changed.size(),
               files.deleted.size());
  RefreshOutcome outcome{files.to_make, files.not_made, files.first_cause, files.stopped};
  if (files.stopped) co_return outcome;
  std::unique_ptr<DB> folder_db;
  if (db != nullptr) {
    if (!db_path) throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
    folder_db = std::make_unique<DB>(*db_path);
  }
  std::optional<folder_digests::Paths> changed = std::move(files.changed);
  std::optional<folder_digests::Paths> deleted = std::move(files.deleted);
  co_await folder_digests::folder_digests(std::move(changed), std::move(deleted), folder_db.get());
  logger->info("Completed folder-level summaries.");
  co_return outcome;
}

}  // namespace zembra::project_digests
