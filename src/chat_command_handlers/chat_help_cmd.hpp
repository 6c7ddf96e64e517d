#pragma once

// The chat-mode help: the chat commands, the chat keys and the tip on launching a goal.

namespace zembra::chat_command_handlers {

void chat_help_cmd();

}  // namespace zembra::chat_command_handlers
