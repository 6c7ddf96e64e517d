/*
 * Binds each entry of the stage table to its real implementation and hands out one table for the
 * whole process. Callers fetch an entry through stages() at the moment of the call, so replacing
 * an entry changes the next call without touching the pipeline steps. The wrappers add no logic
 * beyond adapting arguments, and exceptions and cancellation pass straight through them to the
 * step that awaits.
 */
#include "pipelines/goal_stages.hpp"

#include <utility>

#include "account/balance.hpp"
#include "common/utils.hpp"
#include "goal/issue_builder.hpp"
#include "index/codebase.hpp"
#include "pipelines/epic_planner.hpp"
#include "stages/code_writer.hpp"
#include "stages/file_picker.hpp"
#include "stages/goal_headline.hpp"
#include "stages/goal_questions.hpp"
#include "stages/goal_rephrase.hpp"
#include "stages/lint_pass.hpp"
#include "stages/prior_goal_context.hpp"
#include "stages/project_build.hpp"
#include "stages/solution_plan.hpp"
#include "stages/subtask_plan.hpp"
#include "stages/test_command_probe.hpp"
#include "stages/test_repair.hpp"
#include "summary_refresh/project_digests.hpp"
#include "summary_refresh/project_setup.hpp"

namespace zembra::goal_pipeline {

namespace {

// The lambdas capture nothing, so the coroutines they start depend on no data in the table.
// Coroutine arguments arrive by value, which keeps them alive in the frame across suspensions, and
// are then moved on. An entry left unset here would throw std::bad_function_call when called.
Stages default_stages() {
  Stages s;
  s.issue_builder = [](const std::string& text) -> Json { return issue_builder::issue_builder(text); };
  s.prior_goal_context = [](Json issue) -> rt::awaitable<std::optional<std::string>> {
    co_return co_await prior_goal_context::prior_goal_context(std::move(issue));
  };
  s.file_picker = [](Json issue) -> rt::awaitable<std::vector<std::string>> {
    co_return co_await file_picker::file_picker(std::move(issue));
  };
  s.goal_questions = [](Json issue, bool epic) -> rt::awaitable<Json> {
    co_return co_await goal_questions::goal_questions(std::move(issue), epic);
  };
  s.goal_rephrase = [](Json issue) -> rt::awaitable<std::string> {
    co_return co_await goal_rephrase::goal_rephrase(std::move(issue));
  };
  s.solution_plan = [](std::optional<std::string> previous, std::optional<std::string> feedback,
                       std::optional<double> dev_time) -> rt::awaitable<Json> {
    co_return co_await solution_plan::solution_plan(std::move(previous), std::move(feedback), dev_time);
  };
  s.subtask_plan = []() -> rt::awaitable<Json> { co_return co_await subtask_plan::subtask_plan(); };
  s.goal_headline = []() -> rt::awaitable<std::string> { co_return co_await goal_headline::goal_headline(); };
  s.attach_epic_context = [](std::optional<std::string> epic_text) { epic_planner::_attach_epic_context(epic_text); };
  s.run_goal_breakdown = [](bool auto_accept) -> rt::awaitable<void> {
    co_await epic_planner::run_goal_breakdown(auto_accept);
  };
  // No subtask becomes JSON null, since the writer is handed a plain record, not an optional.
  s.code_writer = [](std::optional<Json> subtask, std::optional<ThinkingLevel> thinking) -> rt::awaitable<Json> {
    // Named before the co_await: a conditional's temporary inside one is a known miscompile.
    Json record = subtask ? std::move(*subtask) : Json(nullptr);
    co_return co_await code_writer::code_writer(std::move(record), thinking);
  };
  s.test_command_probe = []() -> rt::awaitable<std::optional<std::string>> {
    co_return co_await test_command_probe::test_command_probe();
  };
  s.test_repair = [](std::string command) -> rt::awaitable<void> {
    co_await test_repair::test_repair(std::move(command));
  };
  s.lint_pass = []() -> rt::awaitable<void> { co_await lint_pass::lint_pass(); };
  s.project_build = []() -> rt::awaitable<void> { co_await project_build::project_build(); };
  s.project_setup = []() -> rt::awaitable<void> { co_await project_setup::project_setup(); };
  s.project_digests = []() -> rt::awaitable<void> { co_await project_digests::project_digests(); };
  s.set_project_files = []() -> rt::awaitable<void> { co_await codebase::set_project_files(); };
  s.ensure_balance = []() -> rt::awaitable<bool> { co_return co_await zembra::ensure_balance(); };
  s.check_and_warn_low_balance = []() -> rt::awaitable<void> { co_await zembra::check_and_warn_low_balance(); };
  s.is_initialised = [] { return zembra::is_initialised(); };
  return s;
}

}  // namespace

// Built on the first call and shared by reference, so a test can assign an entry directly. A
// replacement with captures must stay in the table until its coroutine ends, because the captures
// live in the stored closure.
Stages& stages() {
  static Stages table = default_stages();
  return table;
}

// Assigns into the same object, so references obtained from stages() earlier stay valid.
void reset_stages() { stages() = default_stages(); }

}  // namespace zembra::goal_pipeline
