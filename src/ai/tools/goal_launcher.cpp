/*
 * Turns a goal proposed by the chat model into a goal run that the user has first seen and edited,
 * then returns to the conversation. goal_launcher answers a blank goal with text; for any other it
 * notes the launch, starts _handle_goal_launcher in the background and leaves by exception. That
 * coroutine fills the input box, waits for the user, runs the goal task and turns its outcome into
 * an assistant message. The steps meet in shared state: the workflow state holds input mode, goal
 * status, issue and current task, while the chat state holds the two histories, which get the same
 * records.
 */
#include "ai/tools/goal_launcher.hpp"

#include <array>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "goal/issue_builder.hpp"
#include "pipelines/chat_pipeline.hpp"
#include "pipelines/goal_pipeline.hpp"
#include "pipelines/goal_preparation.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai::tools {

using Json = nlohmann::ordered_json;

namespace {

auto log() { return logger::get("goal_launcher"); }

void append_assistant_message(std::string content) {
  const Json record{{"role", "assistant"}, {"content", std::move(content)}};
  ChatState& chat = get_chat_state();
  chat.chat_log.push_back(record);
  chat.visible_chat_log.push_back(record);
}

// Python's str() of a value that is not text.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// Mirrors Python truthiness for one member: null, "", false, 0 and an empty array or object count
// as absent, as does a missing key or an issue that is no object. A true result also proves that
// the key exists, which the const lookups issue["..."] further down depend on.
bool present_and_not_empty(const Json& issue, const char* key) {
  if (!issue.is_object()) return false;
  auto it = issue.find(key);
  if (it == issue.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return !it->empty();
}

// Looked up anew at each use instead of being kept across a wait. The exception for a null pointer
// is caught in _handle_goal_launcher, which logs it and falls back to receive_command.
Ui& tui() {
  Ui* ui = get_state().tui;
  if (ui == nullptr) throw std::runtime_error("The terminal application is not running.");
  return *ui;
}

// Gives the pipeline the exact signature that GoalLauncherServices stores. The text is taken by
// value, so it lives in the coroutine frame however long the caller's string lasts.
asio::awaitable<void> run_goal_pipeline(std::string goal_text) {
  co_await goal_pipeline::goal_pipeline(std::move(goal_text));
}

asio::awaitable<void> run_chat_pipeline(bool should_continue) {
  co_await chat_pipeline::chat_pipeline(should_continue);
}

// Waits for the goal task; a cancellation of the hand-over itself ends the goal too.
asio::awaitable<void> await_goal(rt::Task task) {
  try {
    co_await rt::join(task);
  } catch (const rt::Cancelled&) {
    // Cancelled can arrive in two ways: the goal task itself was cancelled and is done, or this
    // waiting coroutine was cancelled while the goal still runs. Just the second case needs the
    // cancel; without it the goal would go on with nobody waiting for it. The rethrow lets the
    // hand-over see both.
    if (!task.done()) task.cancel();
    throw;
  }
}

}  // namespace

// One mutable instance for the process, built on first use. Callers get a reference, so an
// assignment through it changes what later hand-overs run.
GoalLauncherServices& goal_launcher_services() {
  static GoalLauncherServices services{&run_goal_pipeline, &run_chat_pipeline, &goal_pipeline::mark_prompt_goal_task};
  return services;
}

void reset_goal_launcher_services() {
  goal_launcher_services() =
      GoalLauncherServices{&run_goal_pipeline, &run_chat_pipeline, &goal_pipeline::mark_prompt_goal_task};
}

std::string drop_model_grants(const std::string& goal) {
  // Both lookups are dereferenced without a test, so the directive table must keep entries under
  // these two names.
  const std::array<env::DirectivePattern, 2> grants{*env::find_goal_directive("yolo"),
                                                    *env::find_goal_directive("full-auto")};
  // With " fix it " nothing is removed, the result "fix it" equals the trimmed goal, and the
  // caller gets " fix it " back with its blanks.
  std::string stripped = issue_builder::strip_all_directives(goal, grants);
  // Removing nothing leaves only the trimming: keep the goal exactly as it was.
  if (stripped == pytext::py_strip(goal)) return goal;
  return stripped;
}

rt::awaitable<std::string> goal_launcher(std::string goal) {
  if (pytext::py_strip(goal).empty()) co_return std::string(EMPTY_GOAL_REPLY);
  append_assistant_message("Launching the goal process with this proposed goal:\n\n" + goal);
  // The coroutine gets its own copy of the goal, because it goes on running after this one has
  // ended with the exception below. The launch note is written first, so it stands in the
  // histories ahead of any outcome message.
  background_task(_handle_goal_launcher(goal));
  throw ZembraAbortChat();
}

rt::awaitable<std::string> goal_launcher_tool(std::string goal) { return goal_launcher(std::move(goal)); }

// Control takes one of three ways: an empty submission goes straight back to the chat pipeline, a
// submitted goal is run and reported before the chat pipeline resumes, and an exception ends in
// the cleanup at the bottom.
asio::awaitable<void> _handle_goal_launcher(std::string goal) {
  // A copy, so that replacing the services during a long goal run does not change the functions
  // this hand-over goes on to use.
  const GoalLauncherServices services = goal_launcher_services();
  // True once the chat pipeline is about to take over again. It is set before that pipeline is
  // awaited, so receive_command at the end runs just for hand-overs that broke off earlier.
  bool chat_resumed = false;
  bool cancelled = false;
  try {
    cout("\nExiting chat and launching a goal.", "yellow");
    cout("\nPlease review the proposed goal below; you may modify it before submitting. (Ctrl+S/Ctrl+Enter to submit)");
    get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
    tui().enable_input(GOAL_INPUT_PLACEHOLDER);
    co_await rt::sleep(rt::Duration::zero());
    // The model's own grants are taken out before the text reaches the box; a grant the user types
    // there afterwards stays in the submitted goal. "#no-clarify" is offered as editable text too,
    // so the user can delete it.
    tui().set_input_text(drop_model_grants(goal) + "\n\n#no-clarify");
    co_await rt::sleep(rt::Duration::zero());
    const std::string goal_text = pytext::py_strip(co_await tui().wait_for_input());
    if (goal_text.empty()) {
      cout("\nGoal input cancelled or empty.", "yellow");
      chat_resumed = true;
      co_await services.chat_pipeline(true);
    } else {
      WorkflowState& workflow_state = get_workflow_state();
      workflow_state.last_goal = goal_text;
      // Clears the status of an earlier run. A leftover "success" would otherwise make a run that
      // ended without setting a status look completed.
      workflow_state.goal_status.reset();
      // The task is started, marked and stored without a co_await in between, so this coroutine
      // does not wait before current_goal_task refers to the running goal.
      rt::Task task = background_task(services.goal_pipeline(goal_text));
      // The review box is the user's own goal prompt.
      if (services.mark_prompt_goal) services.mark_prompt_goal(task);
      workflow_state.current_goal_task = task;
      co_await await_goal(task);
      // The workflow state is fetched again because the goal ran during the wait, and its status
      // and issue are what is read here.
      chat_resumed = _append_goal_completion_to_chat(get_workflow_state(), goal_text);
      // The goal ended without an exception but also without the status "success": the chat gets
      // the failure text and resumes all the same.
      if (!chat_resumed) {
        _append_goal_failure_to_chat();
        chat_resumed = true;
      }
      co_await services.chat_pipeline(true);
    }
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    // A cancellation can also arrive as another exception type. It is sorted out here so that the
    // user does not see it reported as an error.
    if (rt::is_cancellation(std::current_exception())) {
      cancelled = true;
    } else {
      // Reporting can itself throw. That is swallowed so the cleanup below still runs and the user
      // gets a prompt back.
      try {
        cout("\nAn error occurred during goal processing.", "red");
        log()->error("Error in goal launch execution: {}\n{}", e.what(), describe_error_chain(std::current_exception()));
      } catch (const std::exception&) {
      }
    }
  }
  if (cancelled) log()->debug("Goal launch was cancelled by the user.");
  get_workflow_state().current_goal_task.reset();
  if (!chat_resumed) receive_command();
}

bool _append_goal_completion_to_chat(const WorkflowState& workflow_state, const std::string& submitted_goal) {
  // A status that was never set compares unequal as well, so it counts as not successful and
  // nothing is written.
  if (workflow_state.goal_status != "success") return false;
  const Json record = _build_goal_completion_message(workflow_state.issue, submitted_goal);
  ChatState& chat = get_chat_state();
  chat.chat_log.push_back(record);
  chat.visible_chat_log.push_back(record);
  return true;
}

void _append_goal_failure_to_chat() { append_assistant_message("The goal workflow did not complete successfully."); }

// Two deltas give two lines, for example "- `a.cpp`: Fix" and "- `b.cpp` (DELETED): Unused".
// Deltas that are missing, empty or not an array lead to the sentence about no code changes
// instead.
Json _build_goal_completion_message(const Json& issue, const std::string& submitted_goal) {
  const std::string final_goal = _get_final_goal(issue, submitted_goal);
  std::string changes;
  if (present_and_not_empty(issue, "deltas") && issue["deltas"].is_array()) {
    bool first = true;
    for (const Json& delta : issue["deltas"]) {
      if (!first) changes += "\n";
      first = false;
      changes += _format_goal_delta(delta);
    }
  }
  if (changes.empty()) changes = "No code changes were generated.";
  return Json{{"role", "assistant"},
              {"content", "Goal completed.\n\nFinal goal: " + final_goal + "\n\nChanges made:\n" + changes}};
}

// Picks the first non-empty text in the order clarified goal, goal of the issue, submitted text.
// Directives are stripped from whichever one is chosen, so the chat shows the plain goal.
std::string _get_final_goal(const Json& issue, const std::string& submitted_goal) {
  std::string chosen = submitted_goal;
  if (present_and_not_empty(issue, "clarified_goal")) {
    chosen = text_form(issue["clarified_goal"]);
  } else if (present_and_not_empty(issue, "goal")) {
    chosen = text_form(issue["goal"]);
  }
  return issue_builder::strip_all_directives(chosen, env::GOAL_DIRECTIVE_REGEX);
}

std::string _format_goal_delta(const Json& delta) {
  // A missing key gives an empty piece, but a key holding null gives "None" through text_form:
  // {"filepath": "a.cpp", "explanation": null} becomes "- `a.cpp`: None".
  auto piece = [&](const char* key) -> std::string {
    if (!delta.is_object()) return {};
    auto it = delta.find(key);
    return it == delta.end() ? std::string() : text_form(*it);
  };
  bool deleted = false;
  if (delta.is_object()) {
    auto it = delta.find("deleted");
    // Just the boolean true marks a deletion; the text "true" or the number 1 does not.
    deleted = it != delta.end() && it->is_boolean() && it->get<bool>();
  }
  return "- `" + piece("filepath") + "`" + (deleted ? " (DELETED)" : "") + ": " + piece("explanation");
}

}  // namespace zembra::ai::tools
