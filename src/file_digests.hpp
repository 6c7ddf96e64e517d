#pragma once

// The file summaries: keeps one model-written summary per project text file in the summary
// database, renewing only what changed.

#include <string>
#include <vector>

#include "db.hpp"
#include "platform/rt.hpp"

namespace zembra::file_digests {

struct FileDigestsResult {
  std::vector<std::string> changed;  // paths whose summary row this run queued, sorted
  std::vector<std::string> deleted;  // stored paths no longer in the project, sorted
};

// Brings the stored file summaries up to date with the project file list. Uses `db` when given,
// else opens its own handle on the project's summary database; whichever it used is flushed and
// closed before the result or the error reaches the caller. Failures come out as ZembraError
// "Problem generating summaries: <cause>" with the cause attached.
rt::awaitable<FileDigestsResult> file_digests(DB* db = nullptr);

}  // namespace zembra::file_digests
