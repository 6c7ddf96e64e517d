#include "project_digests.hpp"

#include "file_digests.hpp"

namespace zembra::project_digests {

// Interim body so callers build while the folder summaries are written: file stage only.
rt::awaitable<void> project_digests(DB* db) {
  co_await file_digests::file_digests(db);
}

}  // namespace zembra::project_digests
