/*
 * Runs the tests, lint and build for a goal and keeps a failure in one from stopping the goal. The
 * test and build steps first weigh the goal's directives against the project settings, while the
 * lint step has no such gate here; each then calls its stage. An error that leaves a stage is
 * logged, shown and listed in the current issue, but a cancellation is passed on. The functions
 * share no state beyond that list, the settings and the goal record.
 */
#include "pipelines/goal_checks.hpp"

#include <exception>
#include <optional>
#include <string>

#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/goal_record.hpp"
#include "pipelines/goal_stages.hpp"
#include "pipelines/goal_step_support.hpp"
#include "platform/text/pytext.hpp"
#include "stages/failing_test_scan.hpp"

namespace zembra::goal_pipeline {

namespace {

constexpr const char* UNJUDGED_CHECKS_KEY = "unjudged_checks";

void report_unjudged_check(const std::string& check, const std::exception_ptr& error) {
  cout("\n" + check + " could not be checked: " + error_message(error), "red");
  // Indexing creates the key on first use, as null, which the next line turns into an array; later
  // failures add to the same list.
  Json& list = get_issue()[UNJUDGED_CHECKS_KEY];
  if (!list.is_array()) list = Json::array();
  list.push_back(check);
}


struct Block {
  bool enabled = false;
  std::string command;  // trimmed
};

// A missing or malformed block reads as disabled with no command, so callers need no checks of
// their own. Trimming makes a command of only white space count as unset.
Block config_block(const char* name) {
  Block b;
  const auto& cfg = get_project_state().project_config;
  if (!cfg || !cfg->is_object() || !cfg->contains(name)) return b;
  const Json& block = (*cfg)[name];
  if (!block.is_object()) return b;
  b.enabled = truthy(block.value("enabled", Json(false)));
  if (block.contains("command") && block["command"].is_string())
    b.command = pytext::py_strip(block["command"].get<std::string>());
  return b;
}

}  // namespace

// "no_test" wins over everything, and "test" runs the tests even where the settings have them off.
// With testing disabled, command " pytest " and the test directive, "pytest" is run.
rt::awaitable<void> run_test_repair() {
  const Block testing = config_block("testing");
  const bool test = goal_record_flag("test");
  const bool no_test = goal_record_flag("no_test");
  if (no_test) {
    cout("\n#no-test directive detected; skipping testing.", "yellow");
    co_return;
  }
  if (!testing.enabled && !test) {
    cout("\nTesting not enabled (enable with /testing).", "yellow");
    co_return;
  }
  std::string command = testing.command;
  if (command.empty()) {
    cout("\nTesting command not set (set with /testing); will attempt to discover the command.", "yellow");
    tui().disable_input("Discovering test command");
    std::optional<std::string> found;
    // A failed search skips testing like a search that found nothing; the changes are made.
    try {
      found = co_await stages().test_command_probe();
    } catch (const std::exception&) {
      // A cancellation must travel on; swallowed here, a reset would look like a failed search and
      // the goal would carry on.
      if (rt::is_cancellation(std::current_exception())) throw;
      log()->error("Test command discovery failed: {}", describe_error_chain(std::current_exception()));
      found.reset();
    }
    if (!found || found->empty()) {
      cout("\nUnable to find a testing command; skipping testing.", "yellow");
      co_return;
    }
    // The discovered command serves this run only; the project settings are not changed here.
    command = *found;
  }
  tui().disable_input("Running tests");
  // A declined command only prints the skip line, while other errors also put "Tests" in the
  // issue's list of checks without an outcome.
  try {
    co_await stages().test_repair(command);
  } catch (const failing_test_scan::TestCommandDeclined&) {
    // Declined at its first run, as it could have been at discovery: testing is skipped.
    cout("\nUnable to find a testing command; skipping testing.", "yellow");
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Test fixer encountered an error: {}", describe_error_chain(std::current_exception()));
    report_unjudged_check("Tests", std::current_exception());
  }
}

rt::awaitable<void> run_lint_pass() {
  tui().disable_input("Linting code");
  // Taken before the lint pass, so the checkpoint holds the project as it was before linting could
  // change files.
  co_await logged([]() -> rt::awaitable<void> { co_await create_new_checkpoint(); },
                  "Error creating a checkpoint before running linting");
  try {
    co_await stages().lint_pass();
  } catch (const std::exception&) {
    // Tested first, so that a cancelled lint pass is not listed as a check that could not be
    // judged.
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Linter encountered an error: {}", describe_error_chain(std::current_exception()));
    report_unjudged_check("Linting", std::current_exception());
  }
}

// Like the tests, "no_build" comes first and "build" overrides a disabled setting, but no command
// is searched for: without one the build is skipped. With enabled false and command "make", the
// build directive alone is enough to run it.
rt::awaitable<void> run_project_build() {
  const Block building = config_block("building");
  const bool build = goal_record_flag("build");
  const bool no_build = goal_record_flag("no_build");
  if (no_build) {
    cout("\n#no-build directive detected; skipping build.", "yellow");
    co_return;
  }
  if (build) {
    if (building.command.empty()) {
      cout("\n#build directive detected but no build command set (set with /building); skipping build.", "yellow");
      co_return;
    }
  } else if (!building.enabled) {
    cout("\nBuilding not enabled (enable with /building).", "yellow");
    co_return;
  } else if (building.command.empty()) {
    cout("\nBuild command not set (set with /building); skipping build.", "yellow");
    co_return;
  }
  tui().disable_input("Building project");
  co_await logged([]() -> rt::awaitable<void> { co_await create_new_checkpoint(); },
                  "Error creating a checkpoint before building");
  try {
    // The stage is given no command; the one read above only decides whether to call it.
    co_await stages().project_build();
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Build encountered an error: {}", describe_error_chain(std::current_exception()));
    // The name begins the printed sentence, "The build could not be checked: ...", and is also the
    // text stored in the issue, so a change of wording alters both.
    report_unjudged_check("The build", std::current_exception());
  }
}

}  // namespace zembra::goal_pipeline
