/*
 * Ends the program by calling exit() on the session's Ui, and does nothing without one.
 */
#include "command_handlers/quit_cmd.hpp"

#include "foundation/state.hpp"
#include "foundation/ui.hpp"

namespace zembra::command_handlers {

void quit_cmd() {
  if (Ui* tui = get_state().tui) tui->exit();
}

}  // namespace zembra::command_handlers
