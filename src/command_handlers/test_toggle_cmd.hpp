#pragma once

// The /testing command: switches the project's test step on and off and sets or clears the shell
// command it runs, in the "testing" block of .zembrarc.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

void test_toggle_cmd(Params testing_args);

}  // namespace zembra::command_handlers
