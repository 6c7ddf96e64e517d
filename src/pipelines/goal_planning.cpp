/*
 * Takes a goal from its text to an accepted plan, using the issue record in the workflow state as
 * the memory the steps share. A step hands the stage it calls a copy of that record or lets the
 * stage find its own inputs, then writes the result back: the picker fills "files", the question
 * rounds fill "clarification" and "clarified_goal", and acceptance stores "proposal" and
 * "dev_time", which the subtask step reads later. Waiting for the user suspends the coroutine; the
 * question rounds and the proposal menu put the input mode back to COMMAND when they finish
 * normally.
 */
#include "pipelines/goal_planning.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/goal_record.hpp"
#include "index/codebase.hpp"
#include "pipelines/goal_stages.hpp"
#include "pipelines/goal_step_support.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::goal_pipeline {

// ---- File selection and clarification -------------------------------------------------------------

rt::awaitable<void> run_file_picker() {
  const bool had_files = truthy(goal_record_value("files"));
  tui().disable_input(had_files ? "Recompiling list of relevant files" : "Identifying relevant files");
  std::vector<std::string> selection = co_await stages().file_picker(get_issue());
  // An empty first reply is retried once. A second empty reply is accepted: "files" becomes [] and
  // the run goes on.
  if (selection.empty()) {
    log()->info("No files selected in first attempt. Retrying file selection.");
    selection = co_await stages().file_picker(get_issue());
  }
  Json files = Json::array();
  for (const auto& f : selection) files.push_back(f);
  get_issue()["files"] = files;
  log()->info("Relevant files: {}", files.dump());
  if (!selection.empty()) {
    cout("\nRelevant files:", "bold");
    for (const auto& f : selection) cout("  - " + f, "blue");
  } else {
    cout("\nNo relevant files identified.", "yellow");
  }
}

rt::awaitable<std::string> get_clarification_answer(std::string question) {
  // The catch-all question has its own default. An answer of only blanks strips to nothing and so
  // yields the fallback.
  const std::string fallback(question == env::CATCH_ALL_QUESTION ? env::DEFAULT_CATCH_ALL_ANSWER
                                                                  : env::DEFAULT_CLARIFICATION_ANSWER);
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui().enable_input("Enter your answer (Ctrl+S/Ctrl+Enter to submit)");
  std::string answer = pytext::py_strip(co_await tui().wait_for_input());
  co_return answer.empty() ? fallback : answer;
}

rt::awaitable<void> run_goal_rephrase() {
  const std::string mode = get_workflow_state().workflow_mode;
  tui().disable_input("Refining the " + mode + " based on clarifications");
  // The baseline must be read before the stage's rewrite overwrites "clarified_goal"; comparing
  // the two decides whether the new text is shown and saved.
  const Json before_value =
      get_issue().contains("clarified_goal") ? goal_record_value("clarified_goal") : goal_record_value("goal");
  const std::string before = record_text(before_value);
  std::string rewritten = co_await stages().goal_rephrase(get_issue());
  get_issue()["clarified_goal"] = rewritten;
  if (rewritten != before) {
    // Directives join only the text that is shown and saved; "clarified_goal" keeps the bare
    // rewrite. With "Add login" and the directives "#a" and "#b", the three end up on separate
    // lines in that order.
    std::string final_goal = rewritten;
    const std::vector<std::string> directives = record_strings(goal_record_value("directives"));
    if (!directives.empty()) {
      final_goal += "\n";
      for (std::size_t i = 0; i < directives.size(); ++i) final_goal += (i ? "\n" : "") + directives[i];
    }
    get_workflow_state().last_goal = final_goal;
    cout("\nThe " + mode + " has been updated based on your clarifications:\n", "green");
    echo_markdown(final_goal);
    save_last_goal(final_goal);
  } else {
    cout("\nThe " + mode + " remains unchanged after clarification.", "yellow");
  }
}

rt::awaitable<void> run_goal_questions(bool epic) {
  get_issue()["clarification"] = Json::array();
  get_issue()["clarified_goal"] = goal_record_value("goal");
  for (int round = 0; round < env::MAX_CLARIFICATION_ROUNDS; ++round) {
    tui().disable_input("Thinking about the " + get_workflow_state().workflow_mode);
    Json questions = co_await stages().goal_questions(get_issue(), epic);
    // A reply that is not a list counts as no questions, which ends the rounds early; otherwise
    // the loop stops at the cap.
    if (!questions.is_array() || questions.empty()) break;
    cout("\nPlease provide answers to the following questions.", "green");
    cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white");
    cout("\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave the answer blank; "
         "Zembra will make an appropriate decision.",
         "white");
    // Answers gather in a local list and reach the record only after the round's last question, so
    // a cancellation midway leaves no half-answered round behind.
    Json answered = Json::array();
    int number = 0;
    for (const auto& record : questions) {
      ++number;
      const std::string question =
          record.is_object() && record.contains("question") ? record_text(record["question"]) : record_text(record);
      cout("\nQ" + std::to_string(number) + ": " + question);
      std::string answer = co_await get_clarification_answer(question);
      cout("A" + std::to_string(number) + ": " + answer, "blue");
      answered.push_back(Json{{"question", question}, {"answer", answer}});
    }
    // Taken after the awaits above, so no reference into the record is held while the user types.
    // Rounds accumulate: two questions in the first and one in the second leave three entries for
    // the next rephrase.
    Json& clarification = get_issue()["clarification"];
    if (!clarification.is_array()) clarification = Json::array();
    for (auto& a : answered) clarification.push_back(std::move(a));
    co_await run_goal_rephrase();
  }
  cout("\nNo further clarification needed.", "green");
  if (epic) {
    WorkflowState& wf = get_workflow_state();
    if (!wf.epic || !wf.epic->is_object()) wf.epic = Json::object();
    (*wf.epic)["text"] = goal_record_value("clarified_goal");
  }
  get_workflow_state().input_mode = InputMode::COMMAND;
}

// ---- Proposal menu ----------------------------------------------------------------------------------

namespace {

// The text is required: without it this throws before anything is saved. Deletions are optional,
// and a proposal with none prints no list.
void show_proposal(const Json& proposal, const std::string& heading, const std::string& style) {
  cout(heading, style);
  if (!proposal.is_object() || !proposal.contains("text"))
    throw std::runtime_error("The proposal has no 'text'.");
  echo_markdown(record_text(proposal["text"]));
  // The user's acceptance covers the deletions too, so they are shown beside the plan.
  const std::vector<std::string> removes = record_strings(proposal.value("file_removes", Json::array()));
  if (!removes.empty()) {
    cout("\nThis plan deletes these files:", "yellow");
    for (const auto& r : removes) cout("  - " + r, "red");
  }
  save_last_proposal(proposal.contains("text") ? record_text(proposal["text"]) : "");
}

std::optional<double> proposal_dev_time(const Json& proposal) {
  if (proposal.is_object() && proposal.contains("dev_time") && proposal["dev_time"].is_number())
    return proposal["dev_time"].get<double>();
  return std::nullopt;
}

void print_menu() {
  cout("\nDo you accept the proposal?");
  cout("  (Y) Proceed with writing code", "green");
  cout("  (G) Edit the goal and regenerate", "yellow");
  cout("  (P) Feedback on proposal and regenerate", "yellow");
  cout("      (If they conflict, goal overrides feedback)", "white");
  cout("\nCtrl+R to reset.", "white");
}

}  // namespace

// Merges the plan's paths after the files already chosen, then lets filter_selections decide which
// stay. With files [a], modify_files [b] and file_removes [c], the filter receives [a, b, c], and
// its result replaces "files".
void accept_proposal(const Json& proposal) {
  Json& issue = get_issue();
  issue["proposal"] = proposal;
  issue["dev_time"] = proposal.is_object() && proposal.contains("dev_time") ? proposal["dev_time"] : Json(nullptr);
  std::vector<std::string> files = record_strings(issue.value("files", Json::array()));
  for (const char* key : {"modify_files", "context_files", "file_removes"}) {
    if (!proposal.is_object()) break;
    for (const auto& f : record_strings(proposal.value(key, Json::array()))) files.push_back(f);
  }
  Json filtered = Json::array();
  for (const auto& f : codebase::filter_selections(files)) filtered.push_back(f);
  get_issue()["files"] = filtered;
}

// G and P both overwrite the local proposal and return to the menu, so the record receives a
// proposal only through accept_proposal, on Y or in auto mode.
rt::awaitable<void> run_solution_plan(bool auto_accept) {
  tui().disable_input("Working on a solution");
  Json proposal = co_await stages().solution_plan(std::nullopt, std::nullopt, std::nullopt);
  show_proposal(proposal, "\nHere's the proposed implementation:\n", "bold");
  if (auto_accept) {
    cout("\nProposal auto-accepted in #full-auto mode.", "yellow");
    accept_proposal(proposal);
    get_workflow_state().input_mode = InputMode::COMMAND;
    co_return;
  }
  while (true) {
    print_menu();
    std::vector<std::string> keys{"y", "g", "p"};
    const std::string choice = co_await tui().get_choice(std::move(keys));
    if (choice == "y") {
      accept_proposal(proposal);
      break;
    }
    if (choice == "g") {
      cout("\nPlease edit the goal (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
      get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
      tui().enable_input();
      // Prefilling is a convenience: if it throws, the error is logged and the user can still type
      // the goal.
      try {
        Json current = goal_record_value("clarified_goal");
        if (!get_issue().contains("clarified_goal")) current = goal_record_value("goal");
        tui().set_input_text(record_text(current));
      } catch (const std::exception&) {
        log()->error("Could not prefill input field: {}", describe_error_chain(std::current_exception()));
      }
      std::string edited = co_await tui().wait_for_input();
      // The record must hold the new goal before the file picker is given its copy. Earlier
      // answers are cleared because they concerned the previous wording.
      get_issue()["clarified_goal"] = edited;
      get_issue()["clarification"] = Json::array();
      get_workflow_state().last_goal = edited;
      cout("\nUpdated goal:\n", "green");
      echo_markdown(edited);
      save_last_goal(edited);
      log()->debug("Inline goal edit detected; regenerating proposal");
      co_await run_file_picker();
      tui().disable_input("Updating the solution");
      // No previous text is passed, so this asks for a new plan rather than a revision; only the
      // old time estimate carries over.
      proposal = co_await stages().solution_plan(std::nullopt, std::nullopt, proposal_dev_time(proposal));
      show_proposal(proposal, "\nHere's the revised proposal:\n", "green");
    } else if (choice == "p") {
      cout("\nPlease provide feedback on the proposed implementation plan. If your feedback contradicts the goal, "
           "the goal takes priority. (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
      get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
      tui().enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
      std::string feedback = co_await tui().wait_for_input();
      cout("\nFeedback:", "bold");
      cout(feedback, "blue");
      tui().disable_input("Updating the solution");
      // Unlike the goal edit, feedback keeps the goal and files and sends the old plan's text with
      // the user's words. Both that text and the estimate are read before the reply replaces the
      // proposal.
      const std::string previous =
          proposal.is_object() && proposal.contains("text") ? record_text(proposal["text"]) : "";
      proposal = co_await stages().solution_plan(previous, feedback, proposal_dev_time(proposal));
      show_proposal(proposal, "\nHere's a revised proposal:\n", "bold");
    } else {
      cout("\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red");
    }
  }
  get_workflow_state().input_mode = InputMode::COMMAND;
}

rt::awaitable<void> run_subtask_plan() {
  // Without a proposal or an estimate there is nothing to split. The number check lies outside
  // logged, so a bad type reaches the caller as an exception.
  if (!goal_record_flag("proposal")) co_return;
  const Json dev_time = goal_record_value("dev_time");
  if (dev_time.is_null()) co_return;
  if (!dev_time.is_number()) throw std::invalid_argument("The proposal's dev_time is not a number.");
  // An estimate equal to the limit is not split; it has to exceed it.
  if (dev_time.get<double>() <= env::SUBTASKS_TRANSITION_TIME) co_return;
  // A failed stage is logged and leaves "task_sequence" untouched, so the goal can go on without
  // subtasks; cancellation still propagates.
  co_await logged(
      []() -> rt::awaitable<void> {
        tui().disable_input("Generating subtasks");
        Json tasks = co_await stages().subtask_plan();
        get_issue()["task_sequence"] = tasks;
      },
      "subtask_plan failed");
}

}  // namespace zembra::goal_pipeline
