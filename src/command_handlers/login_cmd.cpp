#include "command_handlers/login_cmd.hpp"

#include "account/analytics.hpp"
#include "account/browser_sign_in.hpp"
#include "account/login.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::command_handlers {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get("login_cmd"); }

// Control characters would reach the terminal as sequences; the address is ours, but keep it plain.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  return out;
}

void on_port_ready(int /*port*/, const std::string& url) {
  std::string address = printable(url);
  const std::string intro = "\nIf the login page did not automatically open, visit: ";
  if (auto* session = try_get_state(); session && session->tui) {
    session->tui->print_styled({{intro, "default"}, {address, "blue link " + address}});
    return;
  }
  cout(intro + address);
}

rt::awaitable<void> login_steps() {
  std::exception_ptr failure;
  try {
    PortReadyCallback callback = &on_port_ready;
    // A reset while the sign-in waits for the browser ends inside the sign-in, which then returns
    // without credentials: it reads as a failed sign-in, and the session is cleared.
    BrowserSignInResult result =
        co_await authenticate_via_browser(std::nullopt, static_cast<double>(env::LOGIN_TIMEOUT_SECONDS), callback);
    auto [user_creds, chosen_port] = extract_credentials(result);
    if (!user_creds || !pyjson::py_truthy(*user_creds)) {
      clear_authentication_state();
      cout(login_failure_message(chosen_port), "red");
      analytics::track_login_failure("Unable to login");
      co_return;
    }
    co_await complete_login(std::move(*user_creds));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    clear_authentication_state();
    log()->error("Login failed before completion.\nTraceback: {}", describe_error_chain(failure));
    cout("\nUnable to complete login. Please try logging in again.", "red");
    analytics::track_login_failure("Unable to initialize user account");
  }
}

}  // namespace

asio::awaitable<void> login_cmd(Params /*lines*/) {
  if (Ui* tui = get_state().tui) tui->disable_input("Logging you in");
  try {
    co_await login_steps();
  } catch (...) {
    receive_command();  // also when cancelled; the cancellation goes on to the task's owner
    throw;
  }
  receive_command();
}

void register_login_cmd() { handler<AsyncParamsHandler>("/login") = &login_cmd; }

}  // namespace zembra::command_handlers
