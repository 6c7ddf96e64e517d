#pragma once

// The /logging command: starts and stops the tool-call log and remembers the choice in the user
// setting "logging" of ~/.zembra.json, which later start-ups follow.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

void logging_cmd(Params logging_args);

}  // namespace zembra::command_handlers
