// The zembra program: parses the command line, installs the session and runs the full-screen
// application on the one loop.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "account/analytics.hpp"
#include "account/login.hpp"
#include "account/usage_log.hpp"
#include "ai/mcp_toolbox.hpp"
#include "ai/tools/net_search.hpp"
#include "app/release_watch.hpp"
#include "app/zembra_tui.hpp"
#include "command_handlers/registry.hpp"
#include "foundation/cli.hpp"
#include "foundation/session_store.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "index/codebase.hpp"
#include "mcp/mcp_link.hpp"
#include "mcp/stdio_transport.hpp"
#include "pipelines/batch_goal.hpp"
#include "platform/allocator.hpp"
#include "platform/files/owned_folder.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "platform/term/terminal.hpp"
#include "platform/term/terminfo.hpp"
#include "sandbox/confined_run.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZEMBRA_LEAK_CHECKED 1
#endif
#endif
#if !defined(ZEMBRA_LEAK_CHECKED) && defined(__SANITIZE_ADDRESS__)
#define ZEMBRA_LEAK_CHECKED 1
#endif
#if ZEMBRA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP are held from here to the end: no moment of the run, its clean-up
  // included, is left to their default action (a terminal that goes away sends more than one
  // hang-up, the last after the screen is gone). Until the screen's loop watches for them, a
  // SIGTERM or SIGINT ends the program at once with the status 128 + its number.
  term::hold_stop_signals();
  platform::tune_allocator();
  // SIGIO and SIGXFSZ would end the program: ignored from the start, not only once a child has run.
  // A log past the file-size limit then stops as on a full disk, and the screen says so.
  proc::ignore_stray_signals();
  proc::raise_descriptor_limit();
  nlohmann::ordered_json cli_options = nlohmann::ordered_json::object();
  if (auto code = zembra::parse_command_line(argc, argv, cli_options)) return *code;

  // A linked .zembra, .zembrarc or .zembraignore would carry what Zembra writes out of the
  // project: refuse before anything is written, the log included.
  if (auto refusal = zembra::zembra_folder::linked_entry_refusal(std::filesystem::current_path())) {
    const bool colour = ::isatty(STDERR_FILENO) == 1;
    std::cerr << (colour ? "\x1b[31m" : "") << *refusal << (colour ? "\x1b[0m" : "") << "\n";
    return 1;
  }
  if (!term::Terminal::available()) {
    std::cerr << "zembra needs a terminal: run it in an interactive shell.\n";
    return 1;
  }
  // Every run draws the full screen (a command-line goal run too): refuse before the first escape
  // code rather than paint garbage on a terminal that cannot place its cursor.
  if (std::string why = term::cursor_addressing_problem(); !why.empty()) {
    std::cerr << why << "\n";
    return 1;
  }

  // The slash commands, and the start-up work of the subsystems that need some, are installed here.
  zembra::command_handlers::register_slash_commands();
  // MCP servers: the real client manager; no server process outlives the program, also after a
  // crash.
  zembra::mcp::install_mcp_link_manager();
  // Orphans of our children (a server's or a command's daemon) come back to us, to be ended.
  proc::become_child_subreaper();
  // Private temporary folders that killed earlier runs left behind.
  zembra::remove_stale_sandbox_folders();
  // And the cgroups whose commands such runs left running: killed, then removed.
  zembra::remove_stale_command_groups();
  term::set_crash_cleanup(&zembra::mcp::kill_stdio_server_groups);
  // Web search asks a Gemini model with Google Search first, an OpenAI model with its web search tool
  // when that fails.
  zembra::ai::tools::set_search_relays(zembra::ai::tools::backend_search_relays());
  zembra::register_release_watch();
  // MCP discovery fills the bridge's tool registry.
  zembra::ai::install_mcp_bridge();
  zembra::AppServices& services = zembra::app_services();
  services.track_startup = &zembra::analytics::track_startup;
  services.attempt_auto_login = &zembra::attempt_auto_login;
  services.batch_goal = &zembra::batch_goal::batch_goal;
  // The project's file list, so @ path completion and a first chat see the files before any goal.
  services.set_project_files = [] { return zembra::codebase::set_project_files(); };

  // After the run only its clean-up is left. Its servers are ended first; what follows may wait on
  // what no one controls (the usage file on a hung mount), so from then on a SIGTERM or SIGINT ends
  // the program at its default action; a hang-up never cuts the clean-up short.
  const auto past_the_run = [] {
    zembra::mcp::kill_stdio_server_groups();
    term::let_stop_signals_end();
  };
  int status = 0;
  try {
    auto session = std::make_unique<zembra::SessionStore>();
    zembra::SessionStore& store = *session;
    zembra::init_state(std::move(session));
    store.cli_options = std::move(cli_options);
    zembra::ZembraTui app(store);
    rt::run_until_complete(app.run());
    past_the_run();
    // Ended by SIGTERM, SIGHUP or SIGINT: the status shells expect of a process a signal ended.
    if (int sig = app.exit_signal()) {
      status = 128 + sig;
    } else if (zembra::cli_option_flag(store, "exit") && zembra::cli_option_text(store, "goal").value_or("") != "") {
      // A command-line goal run tells scripts how it ended: zero only when the goal succeeded.
      status = zembra::batch_goal::exit_status().value_or(zembra::batch_goal::kExitGoalFailed);
    }
    // The usage figures of the run go to the file the command line named, once the screen is gone.
    if (store.cli_options.contains("usage") && store.cli_options["usage"].is_string()) {
      const zembra::UsageState& u = store.usage;
      zembra::UsageCounters counters{u.input_tokens, u.output_tokens, u.session_cost, u.total_dev_time};
      rt::run_until_complete(zembra::usage_log(store.cli_options["usage"].get<std::string>(), counters));
    }
  } catch (const std::exception& e) {
    term::restore_terminal_now();
    past_the_run();
    std::cerr << "zembra: " << e.what() << "\n";
    status = 1;
  }
  // Work that ignored its cancellation at shut-down (a hung worker thread, a stubborn task) must
  // not keep the process alive: leave without running the loop's and the pool's destructors.
  // The run's own folders (its commands' cgroups, their temporary folders) go where they are
  // empty; the next start's sweep takes what is left.
  owned_folder::let_go_all();
  std::fflush(nullptr);
#if ZEMBRA_LEAK_CHECKED
  // _Exit runs no exit handlers, the leak checker's among them: in a sanitizer build it looks
  // here, where every run that gets this far ends, and a leak ends the run with the sanitizer's
  // exit status instead. The checker stops every thread with SIGSTOP; should the shell that held
  // the terminal end meanwhile (a hang-up), the kernel sends the session's leader, and an orphaned
  // process group with a stopped member, SIGCONT, which takes the pending SIGSTOP away and leaves
  // the checker waiting for ever. Out of the terminal's session (or, as a group's leader, rid of
  // the terminal) the program is sent nothing.
  term::leave_controlling_terminal();
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
