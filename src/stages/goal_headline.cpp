/*
 * Asks a model for a one-line summary of the current goal and falls back to goal text when that
 * does not work. One try block prepares the prompt and a second makes the call; each logs a
 * std::exception and returns the original goal in its place. An unusable reply gives the goal
 * without its directives instead.
 */
#include "stages/goal_headline.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/issue_builder.hpp"
#include "goal/prompt_text.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::goal_headline {

namespace {

using prompt_text::text_form;

using Json = nlohmann::ordered_json;

}  // namespace

std::string build_one_line_goal_prompt(std::string_view processed_goal) {
  std::string prompt =
      "\nYou are an AI assistant tasked with generating very concise, single-line summaries\nof user goals for "
      "commit messages. The summary should capture the essence of the goal\nin a human-readable format, suitable "
      "for the first line of a commit message.\n\nConstraints:\n\n  - The summary should be 80 characters or "
      "less.\n\n  - The summary should be a continuous single line.\n\nHere is the goal to summarize:\n\n";
  prompt += "```\n";
  // The goal sits between fences on lines of their own, which sets it apart from the instructions
  // around it.
  prompt += processed_goal;
  prompt += "\n```";
  prompt += "\n\nPlease provide only the single-line summary, nothing else.\n";
  return prompt;
}

rt::awaitable<std::string> goal_headline() {
  auto log = logger::root();
  log->info("==GOAL_HEADLINE==");

  // Declared outside the try blocks so that the handlers can return it. If reading "goal" itself
  // fails, it is still empty and the caller gets an empty string.
  std::string original_goal;
  std::string processed_goal;
  std::string prompt;
  try {
    original_goal = text_form(get_workflow_state().issue.at("goal"));
    const Json clarified = get_workflow_state().issue.value("clarified_goal", Json(nullptr));
    const std::string goal_to_summarize = pyjson::py_truthy(clarified) ? text_form(clarified) : original_goal;
    processed_goal = issue_builder::strip_all_directives(goal_to_summarize);
    // A goal made up of directives alone is empty once they are stripped, so the unstripped
    // original is returned without calling a model.
    if (processed_goal.empty()) {
      log->warn("Processed goal is empty. Using original goal.");
      co_return original_goal;
    }
    prompt = build_one_line_goal_prompt(processed_goal);
  } catch (const std::exception& e) {
    log->error("Error building prompt for one-line goal summary: {}\n{}", e.what(),
               describe_error_chain(std::current_exception()));
    co_return original_goal;
  }

  try {
    const auto candidates = ai::get_model_catalog(LlmPurpose::ONE_LINE_GOAL, std::nullopt,
                                                  issue_builder::issue_llm_family(get_workflow_state().issue));
    const Json replies = co_await ai::model_call(candidates, prompt);
    // An empty list of replies and an empty or null first reply both skip to the processed goal.
    if (!replies.empty() && pyjson::py_truthy(replies[0])) {
      const std::string received = text_form(replies[0]);
      log->info("Generated one-line goal: {}", received);
      // Removes white space at the ends only; the length and any inner line breaks stay as the
      // model sent them.
      std::string summary = pytext::py_strip(received);
      if (!summary.empty()) co_return summary;
      log->warn("LLM returned an empty or invalid summary after optimization. Using processed goal.");
      co_return processed_goal;
    }
    log->warn("LLM did not return a valid summary. Using processed goal.");
    co_return processed_goal;
  } catch (const std::exception& e) {
    log->error("Error calling LLM for one-line goal summary: {}", e.what());
    // After an exception the original goal is returned, directives included, unlike the processed
    // goal used for an unusable reply.
    co_return original_goal;
  }
}

}  // namespace zembra::goal_headline
