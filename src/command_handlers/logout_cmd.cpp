#include "command_handlers/logout_cmd.hpp"

#include "account/login.hpp"
#include "command_handlers/registry.hpp"
#include "common/utils.hpp"

namespace zembra::command_handlers {

void logout_cmd() {
  clear_authentication_state();
  // A failed write of the settings file has said so in red; no success line follows it.
  if (!clear_saved_login_token()) return;
  cout("\nLogout successful!", "green");
}

void register_logout_cmd() { handler<PlainHandler>("/logout") = &logout_cmd; }

}  // namespace zembra::command_handlers
