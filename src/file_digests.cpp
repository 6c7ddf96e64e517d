#include "file_digests.hpp"

namespace zembra::file_digests {

// Interim body so callers build while the summariser is written: renews nothing.
rt::awaitable<FileDigestsResult> file_digests(DB* db) {
  if (db != nullptr) co_await db->flush_and_close();
  co_return FileDigestsResult{};
}

}  // namespace zembra::file_digests
