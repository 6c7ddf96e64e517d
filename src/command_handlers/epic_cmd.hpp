#pragma once

// "/epic": the goal command in epic mode (the pipeline breaks the epic into goals and writes the
// epic goal file), then, when the user agrees or the epic asked for full auto, the goal cycle
// over that file. The command owns the hand-back of the prompt for the whole sequence.

#include <functional>

#include <asio/awaitable.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

asio::awaitable<void> epic_cmd(Params params);

// The goal command that takes the epic text and runs the pipeline in epic mode; filled where the
// goal command is registered (tests put their own in).
struct EpicCommandServices {
  std::function<asio::awaitable<void>(Params params, bool epic)> goal_cmd;
};
EpicCommandServices& epic_cmd_services();

}  // namespace zembra::command_handlers
