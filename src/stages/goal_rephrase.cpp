/*
 * Sends the goal and its clarification answers to a model and returns the rewritten text.
 * build_prompt fences both inputs, the model answers in the ClarifiedGoal format, and
 * goal_rephrase reads the clarified_goal field of the first reply. The issue is only read here;
 * storing the new goal is left to the caller.
 */
#include "stages/goal_rephrase.hpp"

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "goal/issue_builder.hpp"
#include "goal/prompt_text.hpp"

namespace zembra::goal_rephrase {

namespace {

using prompt_text::text_form;
}  // namespace

namespace detail {

std::string build_prompt(const Json& issue) {
  std::string prompt = "\n==ZEM==GOAL_REPHRASE==BRA==\n\n## Inputs\n\n### Original Goal/Epic\n```\n";
  prompt += text_form(issue.at("goal"));
  prompt += "\n```\n\n### Clarifications\n```\n";
  prompt += print_clarification(issue.value("clarification", Json::array()));
  prompt +=
      "\n```\n\n## Notes\nEnsure the goal/epic is self-contained and that delegated decisions are documented\n"
      "**only when they exist**.\n\n## Task Completion\nTo complete your task, you *must* call the `final_reply` "
      "tool and return\nits output as your final response.\n";
  return prompt;
}

}  // namespace detail

rt::awaitable<std::string> goal_rephrase(Json issue) {
  auto log = logger::root();
  log->info("==GOAL_REPHRASE==");
  const std::string prompt = detail::build_prompt(issue);
  log->debug("{}", prompt);

  ai::ModelParams params;
  params.response_format = &ClarifiedGoal;
  const auto candidates =
      ai::get_model_catalog(LlmPurpose::GOAL_REPHRASE, std::nullopt, issue_builder::issue_llm_family(issue));
  const Json replies = co_await ai::model_call(candidates, prompt, params);

  const Json& reply = replies.at(0);
  // find() also yields end() when the reply is not an object, so such a reply takes the same
  // fallback as a missing field. The fallback is the issue's own goal, not model text, so it skips
  // the yolo filter.
  auto it = reply.find("clarified_goal");
  if (it == reply.end()) co_return text_form(issue.at("goal"));
  // The rewritten goal becomes the goal that runs: only the user may grant blanket approval.
  co_return issue_builder::drop_model_yolo(text_form(*it));
}

}  // namespace zembra::goal_rephrase
