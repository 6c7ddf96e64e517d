#include "project_digests.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "file_digests.hpp"
#include "folder_digests.hpp"
#include "logger.hpp"

namespace zembra::project_digests {

namespace {

// The application object offers no logger of its own, so the progress lines go to this module's.
std::shared_ptr<spdlog::logger> get_logger() { return logger::get("zembra.project_digests"); }

}  // namespace

rt::awaitable<void> project_digests(DB* db) {
  auto logger = get_logger();
  logger->info("Starting file-level summaries.");
  // Each stage closes the handle it is given, so a given handle serves the file stage and only
  // names the database for the folder stage, which opens its own on the same file.
  std::optional<std::string> db_path;
  if (db != nullptr) db_path = db->path();
  file_digests::FileDigestsResult files = co_await file_digests::file_digests(db);
  logger->info("Completed file-level summaries: {} files processed, {} files deleted.", files.changed.size(),
               files.deleted.size());
  std::unique_ptr<DB> folder_db;
  if (db != nullptr) {
    if (!db_path) throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
    folder_db = std::make_unique<DB>(*db_path);
  }
  std::optional<folder_digests::Paths> changed = std::move(files.changed);
  std::optional<folder_digests::Paths> deleted = std::move(files.deleted);
  co_await folder_digests::folder_digests(std::move(changed), std::move(deleted), folder_db.get());
  logger->info("Completed folder-level summaries.");
}

}  // namespace zembra::project_digests
