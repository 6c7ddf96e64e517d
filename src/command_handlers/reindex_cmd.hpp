#pragma once

// The /reindex command: rebuilds the project file list, then refreshes the file and folder
// summaries as the session's one tracked reindex task. While one runs, a second is refused.

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

asio::awaitable<void> reindex_cmd();

}  // namespace zembra::command_handlers
