#pragma once

// The /clear command: empties the output log.

namespace zembra::command_handlers {

void clear_cmd();

}  // namespace zembra::command_handlers
