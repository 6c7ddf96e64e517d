#pragma once

// The /building command: switches the project's build step on and off and sets or clears the
// shell command it runs, in the "building" block of .zembrarc.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

void build_toggle_cmd(Params building_args);

}  // namespace zembra::command_handlers
