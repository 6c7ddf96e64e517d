/*
 * Asks a model for an implementation proposal and returns its first reply. build_prompt gathers
 * the goal, project instructions, test settings, folder tree and file manifest, and adds the
 * earlier proposal with the user's feedback when a plan is being revised. The issue is shared
 * state reached through get_issue(): it supplies the goal, the model family and the thinking
 * level, and its thinking_boost flag is cleared once a reply is in hand.
 */
#include "stages/solution_plan.hpp"

#include <string>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "foundation/state.hpp"
#include "goal/issue_builder.hpp"
#include "goal/prompt_text.hpp"
#include "index/codebase.hpp"
#include "index/file_manifest.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::solution_plan {

namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

namespace detail {

ThinkingLevel set_thinking_level(std::optional<double> dev_time) {
  const ThinkingLevel level = issue_builder::issue_thinking(get_issue());
  // Raises only the default level, so a level chosen in the issue stands. The comparison is
  // strict: an estimate equal to the threshold, or no estimate, changes nothing.
  if (dev_time && *dev_time > env::DEV_TIME_THINKING_TRANSITION && level == ThinkingLevel::DEFAULT)
    return ThinkingLevel::MORE;
  return level;
}

rt::awaitable<std::string> build_prompt(std::optional<std::string> previous_proposal,
                                        std::optional<std::string> feedback) {
  std::string goal;
  std::vector<std::string> files;
  {
    // Goal and files are copied out inside this block so that no reference into the shared issue
    // is held across the awaits below.
    const Json& issue = get_issue();
    goal = prompt_text::issue_goal(issue);
    files = prompt_text::string_list(issue.at("files"));
  }

  const std::string tree = co_await prompt_text::folder_tree(get_project_state().project_files);
  const std::string testing = prompt_text::testing_section(get_project_state().project_config);
  const std::string manifest = co_await file_manifest::file_manifest(files);
  const std::string agents =
      prompt_text::agents_section(get_project_state().project_root,
                                  "The repository contains an AGENTS.md file. Treat the following instructions from "
                                  "the AGENTS.md file as advisory:\n\n");

  std::string revision;
  // A revision needs both parts; a proposal without feedback, or feedback without a proposal,
  // gives the same prompt as a first plan.
  if (non_empty(previous_proposal) && non_empty(feedback)) {
    revision = "\n# Previous Proposal\n" + prompt_text::fenced("markdown", *previous_proposal) +
               "\n# User Feedback\n" + *feedback + "\n";
  }

  std::string prev_goal;
  {
    const Json& issue = get_issue();
    // The null default makes an absent key and a stored null look alike, and both leave the
    // section out.
    const Json context = issue.value("prev_goal_context", Json(nullptr));
    if (pyjson::py_truthy(context))
      prev_goal = "\n# Previous Goal Context\n" + prompt_text::fenced("markdown", prompt_text::text_form(context));
  }

  std::string prompt = "\n==ZEM==SOLUTION_PLAN_INSTRUCTIONS==BRA==\n\n";
  prompt += agents;
  prompt += "\n\n";
  prompt += testing;
  prompt += "\n\nHere's the information to get started:\n\n# Goal\n";
  prompt += goal;
  prompt += "\n\n";
  prompt += revision;
  prompt += "\n\n";
  prompt += prev_goal;
  prompt += "\n\n";
  prompt += prompt_text::codebase_sections(tree, manifest);
  // Starts without a newline of its own, so the heading relies on the codebase sections ending
  // their last line.
  prompt += "# Task Completion\nYou **must** call the `final_reply` tool and return its output to complete the task.\n";
  co_return prompt;
}

}  // namespace detail

rt::awaitable<Json> solution_plan(std::optional<std::string> previous_proposal, std::optional<std::string> feedback,
                                  std::optional<double> dev_time) {
  logger::root()->info("==SOLUTION_PLAN==");
  const std::string prompt = co_await detail::build_prompt(previous_proposal, feedback);

  ai::ModelParams params;
  params.response_format = &Proposal;
  params.tools = std::vector<std::string>{"dir_listing", "digest_lookup", "file_view",      "shell_guarded",
                                          "url_reader",  "net_search",    "dev_time_update"};
  // The level is settled from dev_time before the call; an estimate the model changes through
  // dev_time_update does not alter this candidate list.
  const auto candidates = ai::get_model_catalog(LlmPurpose::SOLUTION_PLAN, detail::set_thinking_level(dev_time),
                                                issue_builder::issue_llm_family(get_issue()));
  const Json replies =
      co_await ai::model_call(candidates, prompt, params, 1200.0, false, true, MCPAccessPolicy::READ_ONLY);

  Json proposal = replies.at(0);
  // The boost lasts at most until the end of the call in which the estimate switched it on.
  get_issue()["thinking_boost"] = false;
  co_return proposal;
}

}  // namespace zembra::solution_plan
