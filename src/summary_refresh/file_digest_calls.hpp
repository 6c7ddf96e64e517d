#pragma once

// The model calls that write the file summaries: files grouped by their token counts, one call per
// group, one per file left over, and a large file summarised chunk by chunk, then merged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt.hpp"
#include "summary_refresh/file_digest_facts.hpp"

namespace zembra::file_digests {

// The permits that bound every summary model call of one refresh; shared with its tasks, which may
// outlive the refresh.
using SemaphorePtr = std::shared_ptr<rt::Semaphore>;

// The stored record of a file larger than MAX_SUMMARY_FILE_BYTES: no model call, no content read.
Json too_large_record(std::string_view rel_path, std::int64_t size);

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

}  // namespace zembra::file_digests
