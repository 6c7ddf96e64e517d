#pragma once

// The /quit (and /exit) command: ends the program through the application's normal exit, whose
// shut-down cancels running work and restores the terminal.

namespace zembra::command_handlers {

void quit_cmd();

}  // namespace zembra::command_handlers
