/*
 * Asks whether pipx manages the package, and only then disables the input and runs "pipx upgrade
 * zembra" as a child process. The result is judged inside `body`, while exceptions from it are
 * collected by capture_failure and reported afterwards, so both kinds of failure end in the same
 * message and the input is enabled again.
 */
#include "command_handlers/upgrade_cmd.hpp"

#include <chrono>
#include <stdexcept>

#include "app/release_watch.hpp"
#include "command_handlers/handler_support.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"

namespace zembra::command_handlers {
namespace {

constexpr std::chrono::seconds UPGRADE_TIMEOUT{300};
const std::string UPGRADE_FAILED = "\nUpgrade failed. Please upgrade manually.";

void enable_input() {
  if (Ui* ui = get_state().tui) ui->enable_input();
}

}  // namespace

asio::awaitable<void> upgrade_cmd() {
  const bool managed = co_await pipx_manages_package();
  if (!managed) {
    cout("\nZembra was not installed via pipx and therefore cannot be upgraded using this command.", "yellow");
    co_return;
  }
  // Disabled only after the pipx check, so the refusal above can return without enabling anything.
  if (Ui* ui = get_state().tui) ui->disable_input("Upgrading Zembra");
  // A named closure: the body's coroutine refers to it until the body ends.
  auto body = [&]() -> asio::awaitable<void> {
    proc::RunOptions options;
    options.timeout = UPGRADE_TIMEOUT;
    // Whatever pipx starts by name (its interpreter, pip) comes from the trusted PATH entries.
    options.env_overrides["PATH"] = program_lookup::clean_path();
    // Looked up here to run it by the path found; if it has vanished since the check, the throw
    // leads to the general failure message.
    const auto pipx = find_executable("pipx");
    if (!pipx) throw std::runtime_error("pipx is no longer found");
    std::vector<std::string> argv{pipx->string(), "upgrade", "zembra"};
    proc::RunResult result = co_await proc::run(std::move(argv), std::move(options));
    // A run ended by the time limit counts as failed whatever its exit code.
    if (result.exit_code == 0 && !result.timed_out) {
      cout("\nUpgrade complete. Please restart Zembra for changes to take effect.", "green");
    } else {
      logger::root()->error("Upgrade failed: {}", result.err);
      cout(UPGRADE_FAILED, "red");
    }
  };
  std::exception_ptr failure = co_await capture_failure(body(), &enable_input);
  if (failure) {
    logger::root()->error("An unexpected error occurred during upgrade\nTraceback: {}", describe_error_chain(failure));
    cout(UPGRADE_FAILED, "red");
  }
  enable_input();
}

}  // namespace zembra::command_handlers
