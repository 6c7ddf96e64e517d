/*
 * Runs one goal, or the breakdown of an epic, from sign-in check to final report. goal_pipeline
 * resets the shared workflow state, hands the phases to guarded_run and turns the way it ends into
 * a goal status. Phases pass data to each other through the shared goal record rather than through
 * return values, so their order matters. closing_steps then clears what belongs to this goal,
 * whether the run succeeded, failed or was cancelled.
 */
#include "pipelines/goal_pipeline.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/analytics.hpp"
#include "checkpoints/checkpoints.hpp"
#include "command_handlers/rate_cmd.hpp"
#include "command_handlers/usage_cmd.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/goal_record.hpp"
#include "pipelines/auto_commit.hpp"
#include "pipelines/goal_checks.hpp"
#include "pipelines/goal_code_phase.hpp"
#include "pipelines/goal_context_file.hpp"
#include "pipelines/goal_planning.hpp"
#include "pipelines/goal_preparation.hpp"
#include "pipelines/goal_stages.hpp"
#include "pipelines/goal_step_support.hpp"

namespace zembra::goal_pipeline {

// Whole rates lose their decimals and others get two: 100 gives "100" and 62.5 gives "62.50".
std::string rate_text(double rate) {
  if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 1e15) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", rate);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", rate);
  return buf;
}

std::string whole_dollars(double amount) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", amount);
  std::string digits = buf;
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  // Infinity and not-a-number print as letters, which must not be grouped with commas.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return sign + digits;
  std::string out;
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[static_cast<std::size_t>(i)];
    // A comma follows a digit when the number of digits after it is a multiple of three, except
    // after the last. For 1234567 that is after the 1 (six left) and the 4 (three left), giving
    // "1,234,567".
    if ((n - 1 - i) % 3 == 0 && i != n - 1) out += ',';
  }
  return sign + out;
}

namespace {

void savings_line() {
  const Json dev_time_value = goal_record_value("dev_time");
  if (!dev_time_value.is_number()) return;
  const double dev_time = dev_time_value.get<double>();
  // Written as a negated comparison so that not-a-number is turned away along with zero and
  // negative values.
  if (!(dev_time > 0)) return;
  get_state().usage.total_dev_time += dev_time;
  const std::string time_text = command_handlers::format_hours_to_h_m(dev_time);
  const double rate = get_dev_rate();
  const double savings = dev_time * rate;
  print_styled({{"\nPS: You saved ~" + time_text + " of developer time, saving you ~", "white"},
                {"$" + whole_dollars(savings), "green"},
                {" [$" + rate_text(rate) + "/h]", "default"}});
}

bool signed_in() {
  const AuthState& auth = get_state().auth;
  return auth.user_id && !auth.user_id->empty() && auth.firebase_id_token && !auth.firebase_id_token->empty();
}

// Steps 5 to 28 of a run.
rt::awaitable<void> guarded_run(std::string user_input, bool continue_previous, bool epic,
                                std::optional<std::string> epic_text) {
  // The early exits here and below leave the goal status unset, which callers must not read as
  // success.
  if (!signed_in()) {
    cout("\nYou must be logged in to use Zembra.", "red");
    restore_goal_pipeline_input();
    co_return;
  }
  if (!co_await stages().ensure_balance()) {
    cout("\nInsufficient balance, unable to continue.", "red");
    analytics::track_low_balance(get_state().auth.user_id);
    restore_goal_pipeline_input();
    co_return;
  }
  co_await prep_system(user_input, continue_previous);
  stages().attach_epic_context(epic_text);
  co_await run_file_picker();

  const bool full_auto = goal_record_flag("full_auto");
  const bool clarify = goal_record_flag("clarify");
  const bool no_clarify = goal_record_flag("no_clarify");
  // An explicit clarify flag beats both skip directives: full-auto with clarify still asks the
  // questions, because the second branch requires full-auto to be off.
  if (full_auto && !clarify) {
    cout("\n#full-auto directive detected. Skipping clarification step.", "yellow");
  } else if (!full_auto && no_clarify && !clarify) {
    cout("\n#no-clarify directive detected. Skipping clarification step.", "yellow");
  } else {
    co_await run_goal_questions(epic);
  }
  // The files are picked a second time when the record holds a clarification, so planning starts
  // from a choice made with the answers known.
  if (truthy(goal_record_value("clarification"))) co_await run_file_picker();

  if (epic) {
    co_await stages().run_goal_breakdown(full_auto);
    cout("\nEpic goals created and saved. Zem on! \U0001F918", "green");
    analytics::track_goal_success(get_state().auth.user_id);
    co_await logged([]() -> rt::awaitable<void> { co_await stages().check_and_warn_low_balance(); },
                    "Low-balance check failed");
    get_workflow_state().goal_status = "success";
    co_return;
  }

  co_await run_solution_plan(full_auto);
  co_await run_subtask_plan();
  co_await run_code_writer();
  print_explanations();
  // Saved before the test, lint and build steps, so anything they add to the record later is not
  // in the file.
  save_context(get_issue());
  co_await run_test_repair();
  co_await run_lint_pass();
  co_await run_project_build();
  // A commit that could not be made has told the user so, and the changes stay in the work tree:
  // the goal's work is done all the same.
  co_await run_auto_commit();
  const std::vector<std::string> unjudged = record_strings(goal_record_value(UNJUDGED_CHECKS_KEY));
  if (unjudged.empty()) {
    cout("\nTask completed! Zem on! \U0001F918", "green");
  } else {
    // Joins the names as a sentence would: two give "a and b", three give "a, b and c".
    std::string names;
    for (std::size_t i = 0; i < unjudged.size(); ++i)
      names += (i == 0 ? "" : i + 1 == unjudged.size() ? " and " : ", ") + ascii_lower(unjudged[i]);
    cout("\nTask completed, but " + names + " could not be checked (see above).", "yellow");
  }
  // What follows the commit is a report: its failure must not turn committed work into a failure.
  try {
    savings_line();
  } catch (const std::exception&) {
    log()->error("Could not show the savings: {}", describe_error_chain(std::current_exception()));
  }
  analytics::track_goal_success(get_state().auth.user_id);
  co_await logged([]() -> rt::awaitable<void> { co_await stages().check_and_warn_low_balance(); },
                  "Low-balance check failed");
  // Set near the very end, so an exception escaping any earlier step cannot leave a success
  // behind. The refresh below is started in the background and not awaited.
  get_workflow_state().goal_status = "success";
  background_task(stages().set_project_files(), "refresh_project_files");
}

void closing_steps() {
  reset_goal_authorizations();
  // The goal's checkpoint ends with the goal: no later call may revert into it.
  Json& issue = get_issue();
  // Erasing by key throws on a JSON value that is not an object, and the run may have stopped
  // before a record was set up.
  if (issue.is_object()) issue.erase(std::string(CHECKPOINT_ID_KEY));
  close_goal_checkpoints();
  restore_goal_pipeline_input();
}

}  // namespace

rt::awaitable<void> goal_pipeline(std::string user_input, bool continue_previous, bool epic,
                                  std::optional<std::string> epic_text) {
  reset_goal_authorizations();
  WorkflowState& wf = get_workflow_state();
  if (epic) {
    tui().disable_input("Starting epic decomposition");
    wf.workflow_mode = "epic";
    wf.epic = Json::object();
  } else {
    tui().disable_input("Starting goal execution");
    wf.workflow_mode = "goal";
  }
  // Clears the previous run's result; otherwise an early exit would leave an old "success" for the
  // caller to read.
  wf.goal_status.reset();
  save_last_goal(user_input);

  bool cancelled = false;
  try {
    co_await guarded_run(user_input, continue_previous, epic, std::move(epic_text));
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    const std::exception_ptr error = std::current_exception();
    // A cancellation can also arrive as another exception type, and must not be reported as a
    // failed goal.
    if (rt::is_cancellation(error)) {
      cancelled = true;
    } else {
      try {
        // Set before the reporting, so the status holds even if logging or printing throws.
        get_workflow_state().goal_status = "failure";
        log()->error("\nFailed to complete goal. {}", describe_error_chain(error));
        // The cause is the error's own text (errors never carry secrets); one line, kept short.
        std::string cause = error_message(error);
        if (const auto nl = cause.find('\n'); nl != std::string::npos) cause.erase(nl);
        if (cause.size() > 300) {
          // Keeps 297 bytes plus three dots, 300 in all. The cut moves back while it would split a
          // UTF-8 character: if byte 297 is the second of two, 296 bytes are kept.
          std::size_t cut = 297;
          while (cut > 0 && (static_cast<unsigned char>(cause[cut]) & 0xC0) == 0x80) --cut;
          cause = cause.substr(0, cut) + "...";
        }
        cout("\nFailed to complete goal: " + cause, "red");
        analytics::track_goal_failure(get_state().auth.user_id, Json(error_message(error)));
      } catch (const std::exception&) {
        // Reporting failed too; the closing steps still run.
      }
    }
  } catch (...) {
    closing_steps();
    throw;
  }
  if (cancelled) get_workflow_state().goal_status = "cancelled";
  closing_steps();
  // Thrown again after the closing steps, so the caller stops too, but with input restored and the
  // checkpoints closed.
  if (cancelled) throw rt::Cancelled{};
}

}  // namespace zembra::goal_pipeline
