#pragma once

// The /login command: a browser sign-in, completed into the session and the saved token.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

// Runs one browser sign-in and reports its outcome; hands the prompt back on every path.
// `lines` (the command's input) is not used.
asio::awaitable<void> login_cmd(Params lines);

// Puts login_cmd into the command-handler table.
void register_login_cmd();

}  // namespace zembra::command_handlers
