#pragma once

// The /init command: runs the project set-up as the session's one tracked initialisation task
// (an older one still running is cancelled first) and hands the prompt back when it ends.

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

asio::awaitable<void> init_cmd();

}  // namespace zembra::command_handlers
