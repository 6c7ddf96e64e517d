#include "command_handlers/mcp_cmd.hpp"

namespace zembra::command_handlers {

asio::awaitable<void> mcp_cmd(Params) { co_return; }
void register_mcp_cmd() {}

}  // namespace zembra::command_handlers
