#pragma once

// The stored row of a file summary in the summary database: writing it, and telling from the
// stored rows which project files need a new summary.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "index/db.hpp"
#include "platform/rt.hpp"
#include "summary_refresh/file_digest_facts.hpp"

namespace zembra::file_digests {

// The stored row. `data_json` is the record on one line with ", " and ": " and non-ASCII as is.
std::string data_json_text(const Json& record);
// Queues the upsert of the file's row (checksum read now); returns once queued.
rt::awaitable<void> enqueue_summary_update(DB& db, std::string rel_path, Json summary_data, std::int64_t size,
                                           std::int64_t mtime_ns);

// Regular text files with no stored row, or whose size or time differ (or were never recorded)
// and whose checksum differs (a file above MAX_SUMMARY_FILE_BYTES is not hashed: a changed size or
// time is enough); each once, sorted. Reads the handle only. The files are checked in batches on
// worker threads, a bounded number at a time; a check that runs long shows its progress.
rt::awaitable<Paths> get_files_to_summarise(Paths filepaths, std::filesystem::path project_root, DB& db);

// A stored row's text column; none when it is missing or not a text.
std::optional<std::string> text_column(const DBRow& row, std::string_view name);

}  // namespace zembra::file_digests
