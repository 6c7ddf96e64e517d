#pragma once

// The summary index refresh: file summaries first, then the summaries of the folders their
// changes touched.

#include "db.hpp"
#include "platform/rt.hpp"

namespace zembra::project_digests {

// With no handle given, each stage opens and closes its own. Errors of the stages reach the
// caller; a cancellation passes through.
rt::awaitable<void> project_digests(DB* db = nullptr);

}  // namespace zembra::project_digests
