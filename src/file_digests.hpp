#pragma once

// The file summaries: keeps one model-written summary per project text file in the summary
// database, renewing only what changed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "platform/rt.hpp"

namespace zembra::file_digests {

using Json = nlohmann::ordered_json;

struct FileDigestsResult {
  std::vector<std::string> changed;  // paths whose summary row this run queued, sorted
  std::vector<std::string> deleted;  // stored paths no longer in the project, sorted
  std::size_t to_make = 0;           // files that needed a new summary
  std::size_t not_made = 0;          // of those, files left without one
  std::string first_cause;           // the first model failure, when one failed
  bool stopped = false;              // given up after MAX_FAILURES_IN_A_ROW failures in a row
};

// A refresh whose model calls fail for this many files (or groups) in a row stops instead of
// trying the rest: the backend is down or refuses every call.
inline constexpr std::size_t MAX_FAILURES_IN_A_ROW = 10;

// Brings the stored file summaries up to date with the project file list. A file's content is read
// and its prompt built only once a model call for it may start, so memory follows the calls in
// flight, not the size of the project. Uses `db` when given,
// else opens its own handle on the project's summary database; whichever it used is flushed and
// closed before the result or the error reaches the caller. Failures come out as ZembraError
// "Problem generating summaries: <cause>" with the cause attached.
rt::awaitable<FileDigestsResult> file_digests(DB* db = nullptr);

// ---- The steps of a refresh, usable on their own -----------------------------------------------

using Paths = std::vector<std::string>;
// The permits that bound every summary model call of one refresh; shared with its tasks, which may
// outlive the refresh.
using SemaphorePtr = std::shared_ptr<rt::Semaphore>;

// Files larger than this are never read for a summary, a line count, a checksum or a token count:
// they get a stored row saying they are too large (with their size and time, so the change
// detection still works) and are looked at again only once their size or time changes.
inline constexpr std::int64_t MAX_SUMMARY_FILE_BYTES = std::int64_t{16} << 20;
// The stored record of such a file: no model call, no content read.
Json too_large_record(std::string_view rel_path, std::int64_t size);

// The project root joined with a project-relative path (on the loop: reads the session).
std::filesystem::path resolve_abs_path(std::string_view rel_path);

// File facts. The blocking forms run on any thread and take absolute paths.
struct FileStats {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};
// Content signature, then the name table, then "text/plain"; never throws.
std::string get_mime_type(const std::filesystem::path& file_path);
// Lines as a text-mode read counts them (UTF-8, undecodable bytes dropped, "\n", "\r" and "\r\n"
// end a line); none (with a warning naming `rel_path`) when the file cannot be read or is larger
// than MAX_SUMMARY_FILE_BYTES.
std::optional<std::int64_t> get_num_lines(const std::filesystem::path& abs_path, std::string_view rel_path);
// One status read, links followed; throws std::system_error.
FileStats get_file_stats(const std::filesystem::path& abs_path);
// Lowercase hex digest ("blake2b": 16-byte BLAKE2b); none for a missing file or an unknown digest
// name (both logged); other failures throw, among them std::system_error EFBIG for a file larger
// than MAX_SUMMARY_FILE_BYTES, which is never read.
std::optional<std::string> gen_checksum(const std::filesystem::path& file_path, std::string_view algorithm = "blake2b");

// The same on a worker thread; relative paths are resolved on the loop first.
rt::awaitable<std::string> a_get_mime_type(std::filesystem::path file_path);
rt::awaitable<std::optional<std::int64_t>> a_get_num_lines(std::string rel_path);
rt::awaitable<FileStats> a_get_file_stats(std::string rel_path);
rt::awaitable<std::optional<std::string>> a_gen_checksum(std::filesystem::path file_path,
                                                         std::string algorithm = "blake2b");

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

// Greedy groups of whole-file token counts within `token_limit`, in list order; files that vanished,
// have no tokens or are larger than MAX_SUMMARY_FILE_BYTES are in no group. Counts run in batches
// on worker threads, a bounded number at a time; a count that runs long shows its progress.
rt::awaitable<std::vector<Paths>> group_files(Paths files_to_summarise, std::int64_t token_limit);
// "<path>\n```\n<trimmed text>\n```\n\n" per readable file of the group.
std::string get_file_group_contents(const std::filesystem::path& project_root, const Paths& file_group);
// One model call for the group (a group of one goes to summarise_file): the reply's records.
rt::awaitable<std::vector<Json>> summarise_group(Paths file_group, SemaphorePtr semaphore);
// [record with "filepath"], or [] when the file is gone or its chunks gave nothing; a file larger
// than MAX_SUMMARY_FILE_BYTES gives its too_large_record without being read.
rt::awaitable<std::vector<Json>> summarise_file(std::string rel_path, SemaphorePtr semaphore);
// Overlapping token chunks summarised in parallel, then one merge call.
rt::awaitable<std::vector<Json>> summarise_in_chunks(std::string filepath, std::string contents,
                                                     std::int64_t chunk_size, SemaphorePtr semaphore);
rt::awaitable<std::vector<std::string>> get_chunk_summaries(std::string filepath, std::string contents,
                                                            std::int64_t chunk_size, SemaphorePtr semaphore);

// The prompts, byte for byte.
std::string group_prompt(std::string_view group_contents);
std::string file_prompt(std::string_view rel_path, std::string_view contents);
std::string chunk_prompt(std::size_t number, std::size_t count, std::string_view filepath, std::string_view chunk_text);
std::string final_chunk_prompt(std::string_view filepath, std::string_view aggregated);

// Overlap is a tenth of the chunk size (rounded down); chunk i covers tokens
// [i * step, min(i * step + chunk_size, total)).
struct ChunkPlan {
  std::size_t overlap = 0;
  std::size_t step = 0;
  std::size_t count = 0;
};
ChunkPlan chunk_plan(std::size_t total_tokens, std::size_t chunk_size);

// A project file as a text-mode read gives it: UTF-8 with undecodable bytes dropped, every line
// ending "\n". Refuses what is not a regular file, files above the read cap and links that lead
// out of `project_root` (std::system_error ENOENT for a missing file).
std::string read_project_text(const std::filesystem::path& project_root, const std::filesystem::path& abs_path);

}  // namespace zembra::file_digests
