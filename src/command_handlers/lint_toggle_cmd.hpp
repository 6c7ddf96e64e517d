#pragma once

// The /linting command: switches the project's lint step on and off and sets or clears its check
// and fix commands, in the "linting" block of .zembrarc.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

void lint_toggle_cmd(Params linting_args);

}  // namespace zembra::command_handlers
