#pragma once

// The /upgrade command: upgrades the program in place with pipx when pipx installed it.

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

asio::awaitable<void> upgrade_cmd();

}  // namespace zembra::command_handlers
