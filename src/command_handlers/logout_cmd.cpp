#include "command_handlers/logout_cmd.hpp"

#include "command_handlers/registry.hpp"
#include "login.hpp"
#include "utils.hpp"

namespace zembra::command_handlers {

void logout_cmd() {
  clear_authentication_state();
  if (!clear_saved_login_token()) {
    // Signed out for this run only: the file still holds the sign-in the next start uses.
    cout("\nSigned out of this session, but the saved sign-in could not be removed.", "red");
    return;
  }
  cout("\nLogout successful!", "green");
}

void register_logout_cmd() { handler<PlainHandler>("/logout") = &logout_cmd; }

}  // namespace zembra::command_handlers
