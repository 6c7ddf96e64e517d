/*
 * Runs one goal from the typed text to the commit, or one epic to its saved goals. goal_pipeline
 * guards the run: it clears shell and MCP approvals, awaits guarded_run and performs the closing
 * steps whether the run succeeds, fails or is cancelled. guarded_run first builds the issue
 * record, and later steps read their input from it and write their results back, so they depend on
 * their order. The larger steps are called through the table that stages() returns, where an entry
 * can be replaced. Cancellation is passed up, while many ordinary errors are logged and the run
 * goes on.
 */
#include "goal_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "analytics.hpp"
#include "auto_commit.hpp"
#include "balance.hpp"
#include "checkpoints.hpp"
#include "code_writer.hpp"
#include "codebase.hpp"
#include "command_handlers/rate_cmd.hpp"
#include "command_handlers/usage_cmd.hpp"
#include "env.hpp"
#include "epic_planner.hpp"
#include "exceptions.hpp"
#include "file_picker.hpp"
#include "goal_headline.hpp"
#include "goal_questions.hpp"
#include "goal_record.hpp"
#include "goal_rephrase.hpp"
#include "issue_builder.hpp"
#include "lint_pass.hpp"
#include "logger.hpp"
#include "platform/pyjson.hpp"
#include "platform/pytext.hpp"
#include "prior_goal_context.hpp"
#include "project_build.hpp"
#include "project_digests.hpp"
#include "project_setup.hpp"
#include "solution_plan.hpp"
#include "subtask_plan.hpp"
#include "test_command_probe.hpp"
#include "test_repair.hpp"
#include "state.hpp"
#include "ui.hpp"
#include "utils.hpp"
#include "zembra_folder.hpp"

namespace zembra::goal_pipeline {

namespace fs = std::filesystem;

namespace {

auto log() { return logger::get("goal_pipeline"); }

bool truthy(const Json& v) { return pyjson::py_truthy(v); }

// Throws when no terminal application is attached, so a step that needs the screen or an answer
// ends with a readable error instead of following a null pointer.
Ui& tui() {
  Ui* ui = get_state().tui;
  if (ui == nullptr) throw std::runtime_error("The terminal application is not running.");
  return *ui;
}

// Without a terminal application the segments are joined into one plain line and their styles are
// dropped, so the text itself is not lost.
void print_styled(const std::vector<StyledSegment>& segments) {
  if (Ui* ui = get_state().tui) {
    ui->print_styled(segments);
  } else {
    std::string all;
    for (const auto& s : segments) all += s.text;
    cout(all);
  }
}

void echo_markdown(const std::string& text) { cout("---\n\n" + pytext::py_strip(text) + "\n\n---", "markdown"); }

// Runs `body` and reports whether it ended by an ordinary error (logged with `what`); a
// cancellation passes on.
template <class F>
rt::awaitable<bool> logged(F body, const char* what) {
  try {
    co_await body();
    co_return true;
  } catch (const std::exception&) {
    // Cancellation may arrive as an exception derived from std::exception, so it has to be told
    // apart here; swallowing it would let the pipeline carry on after a reset.
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("{}: {}", what, describe_error_chain(std::current_exception()));
  }
  co_return false;
}

// A check (tests, lint, build) that ended by an error has no outcome: the user sees the cause in
// red, and the goal's closing line does not pass over it.
constexpr const char* UNJUDGED_CHECKS_KEY = "unjudged_checks";

// The list lives in the issue record and is created on first use. guarded_run reads it after the
// commit to choose between the plain closing line and the one that names the unchecked steps.
void report_unjudged_check(const std::string& check, const std::exception_ptr& error) {
  cout("\n" + check + " could not be checked: " + error_message(error), "red");
  Json& list = get_issue()[UNJUDGED_CHECKS_KEY];
  if (!list.is_array()) list = Json::array();
  list.push_back(check);
}

// Pipeline tasks that a user started at the goal prompt: the command-line directives belong to
// the command-line goal only, so they are not merged into these.
std::set<const void*>& prompt_goal_tasks() {
  // The set holds task ids, not tasks, so being listed here does not keep a task alive.
  // mark_prompt_goal_task fills it and prep_system looks itself up in it.
  static std::set<const void*> tasks;
  return tasks;
}

// Builds the table with each entry forwarding to the module that does the work. The lambdas
// capture nothing and the coroutines among them take their parameters by value, so a suspended
// call depends neither on the table entry nor on the caller's arguments staying alive.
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

// The table is built on first use and returned by reference, so a replaced entry stays in force
// for later calls until reset_stages assigns the defaults again.
Stages& stages() {
  static Stages table = default_stages();
  return table;
}

void reset_stages() { stages() = default_stages(); }

// Must be called before the task reaches prep_system, which checks the mark once. An empty task is
// ignored.
void mark_prompt_goal_task(const rt::Task& task) {
  if (!task) return;
  prompt_goal_tasks().insert(task.id());
  const void* id = task.id();
  // The mark is removed when the task is done; otherwise a later task that got the same address as
  // its id would be taken for a prompt goal and lose its command-line directives. The callback
  // captures the bare id rather than the task, so it adds no reference to it.
  task.add_done_callback([id] { prompt_goal_tasks().erase(id); });
}

// ---- Goal-run hooks -----------------------------------------------------------------------------

void reset_goal_authorizations() {
  WorkflowState& wf = get_workflow_state();
  // Before the first goal the issue may not be an object yet, and setting a key on some other JSON
  // type would throw.
  if (!wf.issue.is_object()) wf.issue = Json::object();
  wf.issue["yolo"] = false;
  // Approvals last for one goal. This function runs at the start of goal_pipeline, again in
  // prep_system and once more in the closing steps, so neither the "yolo" flag nor a single
  // approval carries over into the next goal.
  wf.approved_mcp_invocations.clear();
  wf.approved_shell_commands.clear();
}

void restore_goal_pipeline_input() {
  // For part of an epic the right to reopen the input belongs to another holder. Calling
  // receive_command here as well would hand the prompt back while that holder still counts on it
  // being closed.
  if (get_workflow_state().epic_input_restoration_owned) return;
  receive_command();
}

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text for the "Applied CLI directives" line only; the issue keeps the value unchanged. For
// example thinking "MORE" shows as "more", a boolean as "True" or "False", and a number or list as
// JSON.
std::string display_value(const std::string& issue_key, const Json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Enumeration values travel as their member names ("MORE"); they are shown in lower case.
    if (issue_key == "thinking" && enum_from_name<ThinkingLevel>(text)) return lower(text);
    if (issue_key == "llm_family" && enum_from_name<LlmFamily>(text)) return lower(text);
    return text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

}  // namespace

// The goal text wins over the command line: a directive that the text already names is left as the
// text set it. The issue must have been built before, since the values are merged into it in
// place. An exception ends the merge with a log entry, and what was merged up to then stays.
void merge_cli_directives_into_issue() {
  try {
    const Json& cli = get_state().cli_options;
    // Directives from the command line count only when the goal itself came from there too.
    if (!cli.is_object() || cli.empty() || !cli.contains("goal") || !truthy(cli["goal"])) return;
    std::vector<std::string> goal_directives;
    for (const auto& d : goal_record_value("directives")) {
      if (!d.is_string()) throw std::invalid_argument("A goal directive is not a text.");
      goal_directives.push_back(lower(d.get<std::string>()));
    }
    std::vector<std::string> applied;
    for (const auto& spec : env::CLI_DIRECTIVES) {
      const std::string name(spec.word);
      // A spec may name its own issue key. Without one the key is the word with hyphens turned
      // into underscores, so "no-clarify" would become "no_clarify".
      std::string key(spec.issue_key);
      if (key.empty()) {
        key = name;
        std::replace(key.begin(), key.end(), '-', '_');
      }
      if (!cli.contains(key)) continue;
      const std::string prefix = "#" + name;
      const bool in_goal = std::any_of(goal_directives.begin(), goal_directives.end(),
                                       [&](const std::string& d) { return d.rfind(prefix, 0) == 0; });
      if (in_goal) continue;
      const Json& value = cli[key];
      // A null means that the option was not given, which differs from an explicit false further
      // down.
      if (value.is_null()) continue;
      Json& issue = get_issue();
      if (spec.accept_value && spec.repeatable) {
        Json new_values = value.is_array() ? value : Json::array({value});
        if (new_values.empty()) continue;
        Json merged = issue.contains(key) && issue[key].is_array() ? issue[key] : Json::array();
        std::string joined;
        for (const auto& v : new_values) {
          merged.push_back(v);
          if (!joined.empty()) joined += ", ";
          joined += record_text(v);
        }
        issue[key] = std::move(merged);
        applied.push_back(key + " appended: " + joined);
      } else if (spec.accept_value) {
        issue[key] = value;
        applied.push_back(key + "=" + display_value(key, value));
      } else {
        // An explicit false is stored and reported as "--name=false", so the user sees that the
        // flag was read.
        const bool on = truthy(value);
        issue[key] = on;
        applied.push_back(on ? "--" + name : "--" + name + "=false");
      }
    }
    if (!applied.empty()) {
      std::string joined;
      for (const auto& a : applied) joined += (joined.empty() ? "" : ", ") + a;
      cout("\nApplied CLI directives: " + joined, "yellow");
    }
  } catch (const std::exception&) {
    log()->error("Error merging CLI directives: {}", describe_error_chain(std::current_exception()));
  }
}

// ---- Goal preparation -----------------------------------------------------------------------------

rt::awaitable<void> prep_system(std::string user_input, bool continue_previous) {
  log()->info("==PREP_SYSTEM==");
  reset_goal_authorizations();
  // The record is replaced as a whole, so files, answers, plan and deltas of an earlier goal are
  // gone from here on. Directives must therefore be merged after this line.
  get_workflow_state().issue = stages().issue_builder(user_input);

  // The running task's id is what mark_prompt_goal_task stored, so this tells a goal typed at the
  // prompt from one given on the command line.
  const rt::Task me = co_await rt::current_task();
  const bool from_prompt = me && prompt_goal_tasks().count(me.id()) > 0;
  if (!from_prompt) {
    try {
      merge_cli_directives_into_issue();
    } catch (const std::exception&) {
      log()->error("Error applying CLI directives during prep_system: {}",
                   describe_error_chain(std::current_exception()));
    }
  }

  // Setup comes before the index update and the digests below, which work on the project it
  // prepares.
  if (!stages().is_initialised()) {
    cout("\nZembra has not been initialised for this codebase.");
    cout("Initialisation will now begin which might take some time, please be patient, this only needs to be done once.");
    co_await stages().project_setup();
  }

  if (continue_previous) {
    tui().disable_input("Summarising previous goal context");
    auto context = co_await stages().prior_goal_context(get_issue());
    // The key is set even when there is no context, as null, and compose_goal_context then writes
    // "(Not provided)" for it.
    get_issue()["prev_goal_context"] = context ? Json(*context) : Json(nullptr);
  }

  const std::string mode = get_workflow_state().workflow_mode;
  cout("\nWorking on the following " + mode + ":\n", "green");
  echo_markdown(user_input);

  tui().disable_input("Updating codebase index");
  // The file list is refreshed in either case; --no-index skips only the digests after it.
  co_await stages().set_project_files();

  const Json& cli = get_state().cli_options;
  if (cli.is_object() && cli.contains("no_index") && truthy(cli["no_index"])) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    co_await stages().project_digests();
  }
}

// ---- File selection and clarification -------------------------------------------------------------

rt::awaitable<void> run_file_picker() {
  const bool had_files = truthy(goal_record_value("files"));
  tui().disable_input(had_files ? "Recompiling list of relevant files" : "Identifying relevant files");
  std::vector<std::string> selection = co_await stages().file_picker(get_issue());
  if (selection.empty()) {
    log()->info("No files selected in first attempt. Retrying file selection.");
    // An empty result gets exactly one more try. If that is empty as well, an empty list is stored
    // and the goal continues without files.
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

// Waits for one answer and never returns an empty text unless the configured default is empty: a
// blank reply, white space included, is replaced by the default that belongs to the kind of
// question.
rt::awaitable<std::string> get_clarification_answer(std::string question) {
  const std::string fallback(question == env::CATCH_ALL_QUESTION ? env::DEFAULT_CATCH_ALL_ANSWER
                                                                  : env::DEFAULT_CLARIFICATION_ANSWER);
  // The mode is set before the input opens, so a submission that follows is taken as an answer and
  // not as a command.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui().enable_input("Enter your answer (Ctrl+S/Ctrl+Enter to submit)");
  std::string answer = pytext::py_strip(co_await tui().wait_for_input());
  co_return answer.empty() ? fallback : answer;
}

// Has the goal rewritten from the answers gathered so far and stores the result as
// "clarified_goal", which later steps prefer to "goal". The stored text carries no directives
// added here; they are put back only in the copy that is shown and saved.
rt::awaitable<void> run_goal_rephrase() {
  const std::string mode = get_workflow_state().workflow_mode;
  tui().disable_input("Refining the " + mode + " based on clarifications");
  // The comparison is with the wording of the round before, not with the first goal, so a later
  // round that changes nothing is reported as unchanged.
  const Json before_value =
      get_issue().contains("clarified_goal") ? goal_record_value("clarified_goal") : goal_record_value("goal");
  const std::string before = record_text(before_value);
  std::string rewritten = co_await stages().goal_rephrase(get_issue());
  get_issue()["clarified_goal"] = rewritten;
  if (rewritten != before) {
    std::string final_goal = rewritten;
    const std::vector<std::string> directives = record_strings(goal_record_value("directives"));
    if (!directives.empty()) {
      // The directives follow one per line. A goal "Add a cache" with "#test" and "#no-commit" is
      // saved as "Add a cache\n#test\n#no-commit", so the saved text still holds what the user
      // asked for when it is used again.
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

// Asks in rounds: the questions of a round are answered one by one, the answers join the
// "clarification" list, and the goal is rephrased before the next round is requested. The rounds
// end when the stage returns no questions or when the limit is reached.
rt::awaitable<void> run_goal_questions(bool epic) {
  get_issue()["clarification"] = Json::array();
  // Starting from the plain goal gives run_goal_rephrase something to compare with in the first
  // round, and leaves a usable "clarified_goal" when no question is asked at all.
  get_issue()["clarified_goal"] = goal_record_value("goal");
  for (int round = 0; round < env::MAX_CLARIFICATION_ROUNDS; ++round) {
    tui().disable_input("Thinking about the " + get_workflow_state().workflow_mode);
    Json questions = co_await stages().goal_questions(get_issue(), epic);
    // A result that is not a list counts as no questions, so it ends the rounds rather than the
    // goal.
    if (!questions.is_array() || questions.empty()) break;
    cout("\nPlease provide answers to the following questions.", "green");
    cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white");
    cout("\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave the answer blank; "
         "Zembra will make an appropriate decision.",
         "white");
    Json answered = Json::array();
    int number = 0;
    for (const auto& record : questions) {
      ++number;
      // A question may come as an object with a "question" text or as a bare value; both are shown
      // and recorded as text.
      const std::string question =
          record.is_object() && record.contains("question") ? record_text(record["question"]) : record_text(record);
      cout("\nQ" + std::to_string(number) + ": " + question);
      std::string answer = co_await get_clarification_answer(question);
      cout("A" + std::to_string(number) + ": " + answer, "blue");
      answered.push_back(Json{{"question", question}, {"answer", answer}});
    }
    // The list is looked up again after the answers were awaited, because a reference kept across
    // those suspensions could dangle if the record had been replaced.
    Json& clarification = get_issue()["clarification"];
    if (!clarification.is_array()) clarification = Json::array();
    for (auto& a : answered) clarification.push_back(std::move(a));
    // Rephrasing belongs inside the loop: the next call of goal_questions gets the issue with the
    // rewritten goal and all earlier answers.
    co_await run_goal_rephrase();
  }
  cout("\nNo further clarification needed.", "green");
  if (epic) {
    WorkflowState& wf = get_workflow_state();
    // The epic needs its own copy of the clarified text, and the optional may be empty or hold
    // something other than an object.
    if (!wf.epic || !wf.epic->is_object()) wf.epic = Json::object();
    (*wf.epic)["text"] = goal_record_value("clarified_goal");
  }
  // The answers left the input waiting for text; without this the next thing typed would still be
  // treated as one.
  get_workflow_state().input_mode = InputMode::COMMAND;
}

// ---- Proposal menu ----------------------------------------------------------------------------------

namespace {

// Shows a plan and saves its text as the last proposal. It is called for the first plan and for
// each revision, so the saved text is the one the user is looking at. A proposal without "text"
// throws, which ends the goal as failed.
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

// The estimate of the current plan, handed to the planner when a plan is regenerated; empty when
// the proposal has no numeric "dev_time".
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

// Makes the plan binding. The stored "proposal" later decides which files the checkpoint covers
// and which deletions a subtask may make, "dev_time" decides whether subtasks are planned and what
// savings are shown, and the plan's files are added to the relevant ones.
void accept_proposal(const Json& proposal) {
  Json& issue = get_issue();
  issue["proposal"] = proposal;
  issue["dev_time"] = proposal.is_object() && proposal.contains("dev_time") ? proposal["dev_time"] : Json(nullptr);
  // The list starts with the files already chosen and then takes in those that the plan changes,
  // reads or deletes. With "a.cpp" chosen and "b.cpp" in modify_files, both reach
  // filter_selections, whose result becomes the new list.
  std::vector<std::string> files = record_strings(issue.value("files", Json::array()));
  for (const char* key : {"modify_files", "context_files", "file_removes"}) {
    if (!proposal.is_object()) break;
    for (const auto& f : record_strings(proposal.value(key, Json::array()))) files.push_back(f);
  }
  Json filtered = Json::array();
  for (const auto& f : codebase::filter_selections(files)) filtered.push_back(f);
  get_issue()["files"] = filtered;
}

// Gets a plan and repeats the menu until the user accepts it. There is no choice for giving up; a
// reset leaves the loop as a cancellation from one of the awaits.
rt::awaitable<void> run_solution_plan(bool auto_accept) {
  tui().disable_input("Working on a solution");
  Json proposal = co_await stages().solution_plan(std::nullopt, std::nullopt, std::nullopt);
  show_proposal(proposal, "\nHere's the proposed implementation:\n", "bold");
  if (auto_accept) {
    cout("\nProposal auto-accepted in #full-auto mode.", "yellow");
    // Full-auto accepts through the same function as the "y" choice, so the later steps find the
    // same keys in the issue.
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
      // Prefilling is a convenience. If it fails, the user can still type the goal into the open
      // field.
      try {
        Json current = goal_record_value("clarified_goal");
        if (!get_issue().contains("clarified_goal")) current = goal_record_value("goal");
        tui().set_input_text(record_text(current));
      } catch (const std::exception&) {
        log()->error("Could not prefill input field: {}", describe_error_chain(std::current_exception()));
      }
      std::string edited = co_await tui().wait_for_input();
      // The edited text becomes the goal that later steps read, while "goal" keeps the first
      // wording. The old answers are dropped because they belong to the text that was just
      // replaced.
      get_issue()["clarified_goal"] = edited;
      get_issue()["clarification"] = Json::array();
      get_workflow_state().last_goal = edited;
      cout("\nUpdated goal:\n", "green");
      echo_markdown(edited);
      save_last_goal(edited);
      log()->debug("Inline goal edit detected; regenerating proposal");
      // The files were chosen for the old wording, so they are picked again before the planner
      // runs.
      co_await run_file_picker();
      tui().disable_input("Updating the solution");
      // No previous plan and no feedback are passed here: a changed goal gets a new plan, and only
      // the time estimate is carried over.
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
      // The old text is copied out first because proposal is overwritten by the result of the call
      // that needs it.
      const std::string previous =
          proposal.is_object() && proposal.contains("text") ? record_text(proposal["text"]) : "";
      // Unlike the goal edit, this hands over the previous plan with the feedback, and both the
      // goal and the chosen files stay as they are.
      proposal = co_await stages().solution_plan(previous, feedback, proposal_dev_time(proposal));
      show_proposal(proposal, "\nHere's a revised proposal:\n", "bold");
    } else {
      cout("\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red");
    }
  }
  get_workflow_state().input_mode = InputMode::COMMAND;
}

// Splits the accepted plan into subtasks when its estimate is above the threshold; an estimate
// equal to the threshold still runs as a whole. Needs accept_proposal to have run, since that
// stores "proposal" and "dev_time".
rt::awaitable<void> run_subtask_plan() {
  if (!goal_record_flag("proposal")) co_return;
  const Json dev_time = goal_record_value("dev_time");
  if (dev_time.is_null()) co_return;
  // Null means that there is no estimate and is accepted above; another type that is not a number
  // ends the goal as failed.
  if (!dev_time.is_number()) throw std::invalid_argument("The proposal's dev_time is not a number.");
  if (dev_time.get<double>() <= env::SUBTASKS_TRANSITION_TIME) co_return;
  // A failure is logged and leaves "task_sequence" unset, so run_code_writer falls back to one run
  // for the whole goal.
  co_await logged(
      []() -> rt::awaitable<void> {
        tui().disable_input("Generating subtasks");
        Json tasks = co_await stages().subtask_plan();
        get_issue()["task_sequence"] = tasks;
      },
      "subtask_plan failed");
}

// ---- Code phase ---------------------------------------------------------------------------------------

std::string posix_normpath(const std::string& path) {
  if (path.empty()) return ".";
  int initial_slashes = path[0] == '/' ? 1 : 0;
  // POSIX allows one implementation-defined meaning for exactly two leading slashes.
  if (initial_slashes && path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0) initial_slashes = 2;
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound is inclusive so that the part after the last slash is handled too. With a trailing
  // slash that part is empty and is skipped; afterwards i is size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept where there is nothing to take back: at the start of a relative path or after
    // another kept "..". So "../../a" stays as it is. In an absolute path a leading ".." is
    // dropped, because the root is its own parent, and "/../a" gives "/a".
    if (comp != ".." || (!initial_slashes && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(static_cast<std::size_t>(initial_slashes), '/');
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  // A relative path that cancels itself out, such as "a/..", leaves nothing and means the current
  // folder.
  return out.empty() ? "." : out;
}

// Prints the subtasks and returns how many were shown. Entries without a "short_desc" are neither
// printed nor counted, and run_code_writer uses the count to decide whether working in subtasks is
// worth it.
int list_tasks(const Json& task_sequence) {
  cout("\nZembra will now work through the following subtasks:", "green");
  int count = 0;
  if (!task_sequence.is_array()) return 0;
  for (const auto& task : task_sequence) {
    if (!task.is_object() || !task.contains("short_desc") || !truthy(task["short_desc"])) continue;
    cout("  \u2500 " + record_text(task["short_desc"]));
    ++count;
  }
  return count;
}

// The files that the plan will change or delete. Both kinds are needed, because a revert has to
// bring back deleted files as well as old contents. Without a proposal the list is empty.
std::vector<std::string> get_goal_checkpoint_files(const Json& issue) {
  const Json proposal = issue.is_object() && issue.contains("proposal") ? issue["proposal"] : Json(nullptr);
  std::vector<std::string> paths;
  if (!proposal.is_object()) return paths;
  for (const auto& f : record_strings(proposal.value("modify_files", Json::array()))) paths.push_back(f);
  for (const auto& f : record_strings(proposal.value("file_removes", Json::array()))) paths.push_back(f);
  return paths;
}

// Joins the change records of several subtasks into one per file, keyed by the normalised path.
// Records for "a.py" with "Add x" and for "./a.py" with "Fix y" become a single record for "a.py"
// whose explanation is "Add x", a blank line and "Fix y". Input that is not a list gives an empty
// list.
Json collate_deltas(const Json& accumulated_deltas) {
  Json merged = Json::object();
  if (!accumulated_deltas.is_array()) return Json::array();
  for (const auto& delta : accumulated_deltas) {
    // The try is inside the loop so that a malformed record is logged and left out while the
    // others are still merged.
    try {
      if (!delta.is_object() || !delta.contains("filepath") || !delta["filepath"].is_string())
        throw std::invalid_argument("A delta has no text 'filepath'.");
      const std::string key = posix_normpath(delta["filepath"].get<std::string>());
      auto it = merged.find(key);
      if (it != merged.end()) {
        if (!delta.contains("explanation") || !delta["explanation"].is_string())
          throw std::invalid_argument("A delta has no text 'explanation'.");
        Json& stored = *it;
        stored["explanation"] = record_text(stored.value("explanation", Json(""))) + "\n\n" +
                                delta["explanation"].get<std::string>();
        // "deleted" stays set once a record has set it; a later record can turn false into true
        // but not back.
        if (!truthy(stored.value("deleted", Json(false)))) stored["deleted"] = delta.value("deleted", Json(false));
      } else {
        merged[key] = delta;
      }
    } catch (const std::exception&) {
      log()->error("Error accumulating deltas: {}", describe_error_chain(std::current_exception()));
    }
  }
  Json out = Json::array();
  for (auto& [key, value] : merged.items()) out.push_back(value);
  return out;
}

namespace {

// A subtask may delete only what the accepted proposal planned to delete.
Json confine_subtask_removals(Json subtask) {
  if (!subtask.is_object()) return subtask;
  // Both sides are compared in normalised form, so a planned "old.py" also allows "./old.py". With
  // no proposal, or one that deletes nothing, the allowed set is empty and each deletion in the
  // subtask is refused.
  const Json proposal = goal_record_value("proposal");
  std::set<std::string> allowed;
  if (proposal.is_object())
    for (const auto& f : record_strings(proposal.value("file_removes", Json::array())))
      allowed.insert(posix_normpath(f));
  Json kept = Json::array();
  for (const auto& f : record_strings(subtask.value("file_removes", Json::array()))) {
    if (allowed.count(posix_normpath(f)))
      kept.push_back(f);
    else
      log()->warn("Subtask may not delete '{}': the accepted proposal does not plan its deletion.", f);
  }
  // The key is written only where it existed, so a subtask without deletions keeps its shape.
  if (subtask.contains("file_removes")) subtask["file_removes"] = kept;
  return subtask;
}

// The change records of the subtasks that completed are kept in `collected`, also when a later
// one fails: the retry adds to them instead of replacing them.
rt::awaitable<void> execute_subtasks(Json task_sequence, Json& collected) {
  cout("\n");
  for (const auto& raw : task_sequence) {
    Json record = confine_subtask_removals(raw);
    std::vector<std::string> paths;
    if (record.is_object()) {
      for (const auto& f : record_strings(record.value("modify_files", Json::array()))) paths.push_back(f);
      for (const auto& f : record_strings(record.value("file_removes", Json::array()))) paths.push_back(f);
    }
    // A new checkpoint before each subtask is what lets subtask_run take back the failing one and
    // keep those completed before it.
    co_await create_new_checkpoint(paths);
    Json deltas = co_await stages().code_writer(record, std::nullopt);
    // Records are added right after their subtask, before anything else can fail, so the caller's
    // list matches the subtasks that finished.
    if (deltas.is_array())
      for (auto& d : deltas) collected.push_back(d);
    const std::string desc = record.is_object() ? record_text(record.value("short_desc", Json(""))) : "";
    print_styled({{desc + ": ", "white"}, {"COMPLETED", "green"}});
  }
}

// A reset in the middle of coding puts back what the interrupted run had changed, so the user is
// not left with half of a change.
rt::awaitable<void> revert_after_cancel() {
  try {
    co_await revert_to_checkpoint();
  } catch (...) {
    // A second cancellation during the revert is swallowed because run_code_writer throws
    // Cancelled itself as soon as this returns. Other errors are logged and shown, but do not
    // replace the cancellation either.
    if (rt::is_cancellation(std::current_exception())) co_return;
    log()->error("Could not revert the interrupted code changes: {}",
                 describe_error_chain(std::current_exception()));
    cout("\n" + error_message(std::current_exception()), "red");
  }
}

rt::awaitable<void> whole_goal_run() {
  // The checkpoint has to exist before the code writer touches a file, since a later revert goes
  // back to it.
  co_await create_new_checkpoint(get_goal_checkpoint_files(get_issue()));
  Json deltas = co_await stages().code_writer(std::nullopt, std::nullopt);
  // The rest of the pipeline iterates over "deltas", so a result that is not a list is stored as
  // an empty one.
  get_issue()["deltas"] = deltas.is_array() ? deltas : Json::array();
}

// Runs the subtasks and, if one fails, makes a single attempt to finish the goal as a whole with a
// higher thinking level. An error in that second attempt is not caught here and ends the goal.
rt::awaitable<void> subtask_run(Json task_sequence) {
  // The recovery awaits other coroutines, and C++ does not allow co_await inside a catch handler,
  // so the handler only sets this flag.
  bool failed = false;
  Json collected = Json::array();
  try {
    co_await execute_subtasks(std::move(task_sequence), collected);
    get_issue()["deltas"] = collate_deltas(collected);
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Error running subtasks: {}", describe_error_chain(std::current_exception()));
    failed = true;
  }
  if (!failed) co_return;
  // The failed subtask may have left half of its edits behind. They are taken back before the
  // retry starts, so that it builds on the completed subtasks alone.
  co_await revert_to_checkpoint();
  // The completed subtasks' changes stay in the project, so their records stay with the retry's.
  Json deltas = co_await stages().code_writer(std::nullopt, ThinkingLevel::MORE);
  if (deltas.is_array())
    for (auto& d : deltas) collected.push_back(d);
  get_issue()["deltas"] = collate_deltas(collected);
}

// A file a tool changed that the model's reply does not explain is still listed, so the user sees
// every change and the commit holds it.
rt::awaitable<void> explain_undeclared_changes() {
  Json& issue = get_issue();
  if (!issue["deltas"].is_array()) issue["deltas"] = Json::array();
  // The set begins with the files that the model explained, in normalised form, so another
  // spelling of the same path does not bring a second entry.
  std::set<std::string> declared;
  for (const auto& d : issue["deltas"])
    if (d.is_object() && d.contains("filepath") && d["filepath"].is_string())
      declared.insert(posix_normpath(d["filepath"].get<std::string>()));
  std::vector<std::string> candidates;
  for (const auto& p : record_strings(goal_record_value(std::string(MODIFIED_FILES_KEY)))) {
    const std::string normal = posix_normpath(p);
    // insert reports whether the path was new, which rules out files already explained and
    // repeated entries in the modified list with one test.
    if (declared.insert(normal).second) candidates.push_back(normal);
  }
  if (candidates.empty()) co_return;
  // Having been touched by a tool is not enough: the checkpoint module says which of the
  // candidates really differ from the start of the goal.
  const std::vector<std::string> changed = co_await paths_changed_during_goal(candidates);
  const fs::path root = get_project_state().project_root;
  // Fetched anew after the await instead of reusing the reference from the top of the function.
  Json& deltas = get_issue()["deltas"];
  for (const auto& path : changed) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing counts as present
    // and is not reported as deleted.
    const bool gone = !fs::exists(fs::symlink_status(root / path, ec));
    deltas.push_back({{"filepath", path},
                      {"deleted", gone},
                      {"explanation", "Changed by a tool during the goal; the model gave no explanation."}});
  }
}

}  // namespace

// Chooses between one run for the whole goal and a run in subtasks, then completes the list of
// changes. An ordinary error passes to goal_pipeline, while a cancellation first reverts the
// interrupted edits and then continues as rt::Cancelled.
rt::awaitable<void> run_code_writer() {
  tui().disable_input("Writing code");
  const Json task_sequence = goal_record_value("task_sequence");
  bool cancelled = false;
  try {
    // Fewer than two subtasks with a description give no real split, so the whole goal is written
    // in one go. list_tasks is evaluated last because it prints.
    if (!task_sequence.is_array() || task_sequence.empty() || list_tasks(task_sequence) < 2)
      co_await whole_goal_run();
    else
      co_await subtask_run(task_sequence);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    if (!rt::is_cancellation(std::current_exception())) throw;
    cancelled = true;
  }
  if (cancelled) {
    co_await revert_after_cancel();
    throw rt::Cancelled{};
  }
  // The code is already written at this point, so failing to list extra changes is logged and does
  // not fail the goal.
  try {
    co_await explain_undeclared_changes();
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Could not list the undeclared changes: {}", describe_error_chain(std::current_exception()));
  }
}

// Needs "filepath", "explanation" and "deleted" in each record. A record that lacks one throws,
// and as this runs before the context is saved and the checks begin, the goal then ends as failed.
// An empty list is a normal outcome and gets its own message.
void print_explanations() {
  cout("\nExplanation of code changes:", "underline");
  const Json deltas = goal_record_value("deltas");
  if (!truthy(deltas)) {
    cout("No code changes were generated.", "yellow");
    return;
  }
  for (const auto& d : deltas) {
    if (!d.is_object() || !d.contains("deleted") || !d.contains("filepath") || !d.contains("explanation"))
      throw std::invalid_argument("A code change lacks 'filepath', 'explanation' or 'deleted'.");
    if (truthy(d["deleted"]))
      cout("\n" + record_text(d["filepath"]) + " (DELETED)", "red");
    else
      cout("\n" + record_text(d["filepath"]), "blue");
    cout(record_text(d["explanation"]), "markdown");
  }
}

// ---- Goal-context file ----------------------------------------------------------------------------------

namespace {

// An empty body still gets its heading and a placeholder, so the context file has the same
// sections for each goal.
std::string build_section(const std::string& title, const std::string& body) {
  return "## " + title + "\n\n" + (body.empty() ? std::string("(Not provided)") : body);
}

// The first key with a non-empty value wins, so a clarified goal hides the original wording.
std::string goal_text(const Json& issue) {
  for (const char* key : {"clarified_goal", "goal"}) {
    if (issue.contains(key) && truthy(issue[key])) return record_text(issue[key]);
  }
  return "";
}

std::string proposal_text(const Json& issue) {
  if (!issue.contains("proposal")) return "";
  const Json& p = issue["proposal"];
  if (!p.is_object() || p.empty()) return "";
  return p.contains("text") ? record_text(p["text"]) : "";
}

// The earlier context is a markdown document with headings of its own; the fence keeps them apart
// from the sections of the new file.
std::string prior_context_block(const Json& issue) {
  if (!issue.contains("prev_goal_context") || !truthy(issue["prev_goal_context"])) return "";
  return "```markdown\n" + record_text(issue["prev_goal_context"]) + "\n```";
}

// Missing fields are written as empty text here. A deleted "old.py" with the explanation "No
// longer used" gives "- old.py (DELETED)" and the explanation on the next line.
std::string delta_entry(const Json& d) {
  std::string entry = "- " + (d.contains("filepath") ? record_text(d["filepath"]) : "");
  if (d.contains("deleted") && truthy(d["deleted"])) entry += " (DELETED)";
  return entry + "\n" + (d.contains("explanation") ? record_text(d["explanation"]) : "");
}

std::string deltas_section(const Json& deltas) {
  std::string out = "## Code changes\n\n";
  if (!truthy(deltas)) return out + "No code changes were generated.";
  bool first = true;
  for (const auto& d : deltas) {
    if (!d.is_object()) throw std::invalid_argument("A code change is not a map.");
    out += (first ? "" : "\n\n") + delta_entry(d);
    first = false;
  }
  return out;
}

void write_context_file(const std::string& content) {
  // The hidden folder is ours: a link there would send the write somewhere else.
  zembra_folder::write_file(get_project_state().project_root, env::PREV_GOAL_CONTEXT_FILE, content);
}

}  // namespace

// Builds the text without writing it: goal, plan, changes and previous context, in this order and
// separated by blank lines. It reads nothing but the issue passed in, apart from the fixed
// headings.
std::string compose_goal_context(const Json& issue) {
  const std::string goal = build_section("Goal", goal_text(issue));
  const std::string plan = build_section("Implementation Plan", proposal_text(issue));
  const std::string changes = deltas_section(issue.contains("deltas") ? issue["deltas"] : Json(nullptr));
  const std::string context = build_section("Previous Goal Context", prior_context_block(issue));
  return goal + "\n\n" + plan + "\n\n" + changes + "\n\n" + context;
}

// The context file serves a later goal that continues this one, so a failed write is logged and
// the current goal goes on.
void save_context(const Json& issue) {
  try {
    write_context_file(compose_goal_context(issue));
    cout("\nSaved goal context to " + std::string(env::PREV_GOAL_CONTEXT_FILE), "blue");
  } catch (const std::exception&) {
    log()->error("Error saving goal context to {}: {}", env::PREV_GOAL_CONTEXT_FILE,
                 describe_error_chain(std::current_exception()));
  }
}

// ---- Test, lint and build -------------------------------------------------------------------------------

namespace {

// The two settings of a "testing" or "building" block that decide whether a check runs.
struct Block {
  bool enabled = false;
  std::string command;  // trimmed
};

// A missing configuration, a missing block or one of the wrong type gives the defaults, that is
// disabled and without a command, so callers need no checks of their own. The configuration is
// read anew on each call.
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

// #no-test comes first and beats both #test and the configuration. Otherwise tests run when they
// are enabled or #test is given, with the configured command or, failing that, a discovered one.
// Skipping is a normal outcome and does not count as an unchecked step.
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
      // A cancellation must not be mistaken for a search without result, or the pipeline would
      // move on to linting after a reset.
      if (rt::is_cancellation(std::current_exception())) throw;
      log()->error("Test command discovery failed: {}", describe_error_chain(std::current_exception()));
      found.reset();
    }
    if (!found || found->empty()) {
      cout("\nUnable to find a testing command; skipping testing.", "yellow");
      co_return;
    }
    command = *found;
  }
  tui().disable_input("Running tests");
  try {
    co_await stages().test_repair(command);
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Test fixer encountered an error: {}", describe_error_chain(std::current_exception()));
    // The error is reported instead of rethrown: the changes are made, and linting, build and
    // commit still follow.
    report_unjudged_check("Tests", std::current_exception());
  }
}

rt::awaitable<void> run_lint_pass() {
  tui().disable_input("Linting code");
  // The linter may rewrite files, so the state before it is recorded. If the checkpoint fails,
  // linting still runs.
  co_await logged([]() -> rt::awaitable<void> { co_await create_new_checkpoint(); },
                  "Error creating a checkpoint before running linting");
  try {
    co_await stages().lint_pass();
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Linter encountered an error: {}", describe_error_chain(std::current_exception()));
    report_unjudged_check("Linting", std::current_exception());
  }
}

// #no-build beats everything else. #build runs the build even when it is disabled in the
// configuration, but it still needs a command there, because unlike tests a build command is not
// searched for.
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
    co_await stages().project_build();
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Build encountered an error: {}", describe_error_chain(std::current_exception()));
    report_unjudged_check("The build", std::current_exception());
  }
}

// ---- The driver ---------------------------------------------------------------------------------------------

std::string rate_text(double rate) {
  // Infinity equals its own floor, hence the test for finite values. Below 1e15 a double still
  // holds whole numbers exactly, so comparing with floor is meaningful.
  if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 1e15) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", rate);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", rate);
  return buf;
}

// Rounds to whole units and groups the digits by three: 1234567.4 becomes "1234567" and then
// "1,234,567". The minus sign is set aside first so that it is not counted as a digit.
std::string whole_dollars(double amount) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", amount);
  std::string digits = buf;
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  // Infinity and NaN are printed as words, which must not be grouped.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return sign + digits;
  std::string out;
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[static_cast<std::size_t>(i)];
    // A comma follows a digit when the number of digits still to come is a multiple of three. With
    // seven digits that holds after the first, with six left, and after the fourth, with three
    // left; the last digit has zero left and is excluded.
    if ((n - 1 - i) % 3 == 0 && i != n - 1) out += ',';
  }
  return sign + out;
}

namespace {

void savings_line() {
  const Json dev_time_value = goal_record_value("dev_time");
  if (!dev_time_value.is_number()) return;
  const double dev_time = dev_time_value.get<double>();
  // Written as a negation so that NaN, which fails every comparison, is turned away along with
  // zero and negative values.
  if (!(dev_time > 0)) return;
  // Adds to the running total, so calling this twice for one goal would count its time twice. With
  // 2.5 hours at a rate of 80 the line shows "$200" and "[$80/h]".
  get_state().usage.total_dev_time += dev_time;
  const std::string time_text = command_handlers::format_hours_to_h_m(dev_time);
  const double rate = get_dev_rate();
  const double savings = dev_time * rate;
  print_styled({{"\nPS: You saved ~" + time_text + " of developer time, saving you ~", "white"},
                {"$" + whole_dollars(savings), "green"},
                {" [$" + rate_text(rate) + "/h]", "default"}});
}

// Both the user id and the token are needed, and an empty text counts as missing.
bool signed_in() {
  const AuthState& auth = get_state().auth;
  return auth.user_id && !auth.user_id->empty() && auth.firebase_id_token && !auth.firebase_id_token->empty();
}

// Steps 5 to 28 of a run.
rt::awaitable<void> guarded_run(std::string user_input, bool continue_previous, bool epic,
                                std::optional<std::string> epic_text) {
  // Account and balance are checked before the issue is built or a file is read. Both early exits
  // return normally and leave goal_status unset, so the run counts neither as a success nor as a
  // failure.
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
  // Comes after prep_system because that replaces the whole issue record.
  stages().attach_epic_context(epic_text);
  co_await run_file_picker();

  const bool full_auto = goal_record_flag("full_auto");
  const bool clarify = goal_record_flag("clarify");
  const bool no_clarify = goal_record_flag("no_clarify");
  // #clarify wins over both other directives. #full-auto alone and #no-clarify alone skip the
  // questions, #full-auto with #clarify asks them, and with none of the three they are asked as
  // well.
  if (full_auto && !clarify) {
    cout("\n#full-auto directive detected. Skipping clarification step.", "yellow");
  } else if (!full_auto && no_clarify && !clarify) {
    cout("\n#no-clarify directive detected. Skipping clarification step.", "yellow");
  } else {
    co_await run_goal_questions(epic);
  }
  // The first selection was made from the unclarified goal, so recorded answers call for another
  // one.
  if (truthy(goal_record_value("clarification"))) co_await run_file_picker();

  // An epic ends with its list of goals; no plan or code is made in this run.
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
  // The explanations and the context file come before the checks, so they exist even if a later
  // step fails. The checks come before the commit because test repair and linting may still change
  // files.
  print_explanations();
  save_context(get_issue());
  co_await run_test_repair();
  co_await run_lint_pass();
  co_await run_project_build();
  // False is an outcome and not an exception, so the failure is recorded here and the function
  // returns in the normal way.
  if (!co_await run_auto_commit()) {
    // The changes are made, but the commit the goal asked for is not: that is no success.
    cout("\nThe goal's changes are made but not committed.", "red");
    analytics::track_goal_failure(get_state().auth.user_id, Json("commit failed"));
    get_workflow_state().goal_status = "failure";
    // The project files have changed in either case, so the list is refreshed in the background
    // without holding up the prompt.
    background_task(stages().set_project_files(), "refresh_project_files");
    co_return;
  }
  const std::vector<std::string> unjudged = record_strings(goal_record_value(UNJUDGED_CHECKS_KEY));
  if (unjudged.empty()) {
    cout("\nTask completed! Zem on! \U0001F918", "green");
  } else {
    // Joins the names as in a sentence: "Tests", "Linting" and "The build" become "tests, linting
    // and the build", and two names are joined by "and" alone.
    std::string names;
    for (std::size_t i = 0; i < unjudged.size(); ++i)
      names += (i == 0 ? "" : i + 1 == unjudged.size() ? " and " : ", ") + lower(unjudged[i]);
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
  get_workflow_state().goal_status = "success";
  background_task(stages().set_project_files(), "refresh_project_files");
}

// Runs at the end of each way out of goal_pipeline. The input is reopened last, so a new goal
// cannot be typed while approvals or the checkpoint of the old one are still in place.
void closing_steps() {
  reset_goal_authorizations();
  // The goal's checkpoint ends with the goal: no later call may revert into it.
  Json& issue = get_issue();
  if (issue.is_object()) issue.erase(std::string(CHECKPOINT_ID_KEY));
  close_goal_checkpoints();
  restore_goal_pipeline_input();
}

}  // namespace

// The entry point for a run. Ordinary errors end here: they set goal_status to "failure", are
// shown and reported, and are not thrown on. A cancellation sets "cancelled" and is thrown again
// after the closing steps, so the caller learns of it.
rt::awaitable<void> goal_pipeline(std::string user_input, bool continue_previous, bool epic,
                                  std::optional<std::string> epic_text) {
  reset_goal_authorizations();
  WorkflowState& wf = get_workflow_state();
  if (epic) {
    tui().disable_input("Starting epic decomposition");
    wf.workflow_mode = "epic";
    // Starts empty for each epic; run_goal_questions fills in the "text" once the questions are
    // done.
    wf.epic = Json::object();
  } else {
    tui().disable_input("Starting goal execution");
    wf.workflow_mode = "goal";
  }
  // Cleared so that the status of the previous run cannot be read as the result of this one.
  wf.goal_status.reset();
  // Saved as typed and before the first step that can fail, so the text is not lost with the run.
  save_last_goal(user_input);

  bool cancelled = false;
  try {
    co_await guarded_run(user_input, continue_previous, epic, std::move(epic_text));
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    // Kept in a variable because the inner try below can have an exception of its own in flight.
    const std::exception_ptr error = std::current_exception();
    if (rt::is_cancellation(error)) {
      cancelled = true;
    } else {
      try {
        get_workflow_state().goal_status = "failure";
        log()->error("\nFailed to complete goal. {}", describe_error_chain(error));
        // The cause is the error's own text (errors never carry secrets); one line, kept short.
        std::string cause = error_message(error);
        if (const auto nl = cause.find('\n'); nl != std::string::npos) cause.erase(nl);
        // The limit is in bytes: 297 of them plus three dots make 300. The loop below steps back
        // while the cut would fall on a UTF-8 continuation byte. If a three-byte character starts
        // at byte 296, the cut moves from 297 to 296 and the character is left out whole.
        if (cause.size() > 300) {
          std::size_t cut = 297;
          while (cut > 0 && (static_cast<unsigned char>(cause[cut]) & 0xC0) == 0x80) --cut;
          cause = cause.substr(0, cut) + "...";
        }
        cout("\nFailed to complete goal: " + cause, "red");
        // Analytics gets the full error text, not the shortened line shown to the user.
        analytics::track_goal_failure(get_state().auth.user_id, Json(error_message(error)));
      } catch (const std::exception&) {
        // Reporting failed too; the closing steps still run.
      }
    }
  } catch (...) {
    // Exceptions outside std::exception are not interpreted, but approvals, checkpoint and input
    // must still be put in order before they pass on.
    closing_steps();
    throw;
  }
  if (cancelled) get_workflow_state().goal_status = "cancelled";
  closing_steps();
  // Thrown only after the closing steps, since nothing after this line would run.
  if (cancelled) throw rt::Cancelled{};
}

}  // namespace zembra::goal_pipeline
