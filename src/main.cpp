// The zembra program: parses the command line, installs the session and runs the full-screen
// application on the one loop.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "analytics.hpp"
#include "cli.hpp"
#include "login.hpp"
#include "platform/rt.hpp"
#include "platform/term/terminal.hpp"
#include "session_store.hpp"
#include "state.hpp"
#include "zembra_tui.hpp"

int main(int argc, char** argv) {
  nlohmann::ordered_json cli_options = nlohmann::ordered_json::object();
  if (auto code = zembra::parse_command_line(argc, argv, cli_options)) return *code;

  if (!term::Terminal::available()) {
    std::cerr << "zembra needs a terminal: run it in an interactive shell.\n";
    return 1;
  }

  // The start-up work of the subsystems that stand so far; the other slots stay empty.
  zembra::AppServices& services = zembra::app_services();
  services.track_startup = &zembra::analytics::track_startup;
  services.attempt_auto_login = &zembra::attempt_auto_login;

  int status = 0;
  try {
    auto session = std::make_unique<zembra::SessionStore>();
    zembra::SessionStore& store = *session;
    zembra::init_state(std::move(session));
    store.cli_options = std::move(cli_options);
    zembra::ZembraTui app(store);
    rt::run_until_complete(app.run());
  } catch (const std::exception& e) {
    term::restore_terminal_now();
    std::cerr << "zembra: " << e.what() << "\n";
    status = 1;
  }
  // Work that ignored its cancellation at shut-down (a hung worker thread, a stubborn task) must
  // not keep the process alive: leave without running the loop's and the pool's destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
