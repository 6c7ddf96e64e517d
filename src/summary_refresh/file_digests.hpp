#pragma once

// The file summaries: keeps one model-written summary per project text file in the summary
// database, renewing only what changed.
//
// This is the refresh; its steps, each usable on its own, are in `file_digest_facts` (the facts
// of one file), `file_digest_rows` (the stored row and change detection), `file_digest_calls` (the
// model calls, with their grouping and chunks) and `file_digest_prompts`.

#include <cstddef>
#include <string>
#include <vector>

#include "index/db.hpp"
#include "platform/rt.hpp"

namespace zembra::file_digests {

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

}  // namespace zembra::file_digests
