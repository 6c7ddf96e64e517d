#pragma once

// Leaving chat mode (/end, /quit, /exit, and the chat loop's own cancellation): back to command
// mode with the thinking level reset; the conversation stays for /chat continue.

namespace zembra::chat_command_handlers {

// Does nothing unless the input mode is CHAT.
void chat_end_cmd();

}  // namespace zembra::chat_command_handlers
