#pragma once

// The /chat [continue] command: sets the project up when /init has not, then runs chat mode until
// the user leaves it.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

asio::awaitable<void> chat_cmd(Params command_parts);

}  // namespace zembra::command_handlers
