#pragma once

// The /auto-commit command: shows and switches the project setting "auto_commit" of .zembrarc,
// which decides whether a finished goal's changes are committed with git.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

void autocommit_cmd(Params params);

}  // namespace zembra::command_handlers
