#include "command_handlers/clear_cmd.hpp"

#include "foundation/state.hpp"
#include "foundation/ui.hpp"

namespace zembra::command_handlers {

void clear_cmd() {
  // Only the log is emptied: running work goes on and prints into the empty log.
  if (Ui* tui = get_state().tui) tui->clear_output();
}

}  // namespace zembra::command_handlers
