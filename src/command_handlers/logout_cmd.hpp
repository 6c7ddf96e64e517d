#pragma once

// The /logout command: signs the session out and forgets the saved refresh token.

namespace zembra::command_handlers {

void logout_cmd();

// Puts logout_cmd into the command-handler table.
void register_logout_cmd();

}  // namespace zembra::command_handlers
