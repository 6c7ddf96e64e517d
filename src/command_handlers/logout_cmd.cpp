#include "command_handlers/logout_cmd.hpp"

#include "command_handlers/registry.hpp"
#include "login.hpp"
#include "utils.hpp"

namespace zembra::command_handlers {

void logout_cmd() {
  clear_authentication_state();
  clear_saved_login_token();
  cout("\nLogout successful!", "green");
}

void register_logout_cmd() { handlers().logout_cmd = &logout_cmd; }

}  // namespace zembra::command_handlers
