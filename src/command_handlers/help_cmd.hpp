#pragma once

// The /help command: the whole help (commands, goal directives, keys, a tip and two links), or the
// README reference text of one command.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

// No word (or an empty one): the whole help. A word: the reference of "/" + the word without its
// leading slashes, lower-cased.
void help_cmd(OptText target_command = std::nullopt);

}  // namespace zembra::command_handlers
