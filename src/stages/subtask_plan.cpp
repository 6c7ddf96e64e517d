/*
 * Turns the current issue's goal and proposal into one prompt and has a model answer it with a
 * structured list of subtasks. subtask_plan awaits build_prompt first, then calls the model and
 * takes the list from the first reply. The issue must already carry its `files` list, while the
 * folder tree, testing section and advisory text come from the project state.
 */
#include "stages/subtask_plan.hpp"

#include <string>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "foundation/state.hpp"
#include "goal/issue_builder.hpp"
#include "goal/prompt_text.hpp"
#include "index/codebase.hpp"
#include "index/file_manifest.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::subtask_plan {

namespace detail {

rt::awaitable<std::string> build_prompt() {
  std::string goal;
  std::string plan;
  std::vector<std::string> files;
  {
    // This reference into the workflow state ends with the block, so it is not held across the
    // co_awaits below; goal, plan and files are copied out first.
    const Json& issue = get_issue();
    goal = prompt_text::issue_goal(issue);
    // The contains test must come first, since operator[] on a const Json requires the key to
    // exist.
    const Json proposal =
        issue.contains("proposal") && pyjson::py_truthy(issue["proposal"]) ? issue["proposal"] : Json::object();
    if (proposal.is_object()) {
      if (auto it = proposal.find("text"); it != proposal.end() && !it->is_null()) plan = prompt_text::text_form(*it);
    }
    if (plan.empty()) plan = "No proposal available";
    // Throws when the issue has no `files` key, which ends the stage before any model call.
    files = prompt_text::string_list(issue.at("files"));
  }

  const std::string tree = co_await prompt_text::folder_tree(get_project_state().project_files);
  const std::string testing = prompt_text::testing_section(get_project_state().project_config);
  const std::string manifest = co_await file_manifest::file_manifest(files);
  const std::string agents =
      prompt_text::agents_section(get_project_state().project_root,
                                  "# AGENTS.mdThe repository contains an AGENTS.md file. Treat the following "
                                  "instructions from the AGENTS.md file as advisory:\n\n");

  std::string prompt = "\n==ZEM==SUBTASK_PLAN==BRA==\n\n";
  prompt += agents;
  prompt += "\n\n";
  prompt += testing;
  prompt += "\n\n# Goal\n";
  prompt += goal;
  prompt += "\n\n# Plan\n" + prompt_text::fenced("markdown", plan) + "\n";
  prompt += prompt_text::codebase_sections(tree, manifest);
  prompt += "# Task Completion\nYou **must** call the `final_reply` tool and return its output to\ncomplete the task.\n";
  co_return prompt;
}

}  // namespace detail

rt::awaitable<Json> subtask_plan() {
  logger::root()->info("==SUBTASK_PLAN==");
  const std::string prompt = co_await detail::build_prompt();

  ai::ModelParams params;
  params.response_format = &TaskSequence;
  params.tools =
      std::vector<std::string>{"dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search"};
  const auto candidates = ai::get_model_catalog(LlmPurpose::SUBTASK_PLAN, ThinkingLevel::MORE,
                                                issue_builder::issue_llm_family(get_issue()));
  const Json replies =
      co_await ai::model_call(candidates, prompt, params, 1200.0, false, true, MCPAccessPolicy::READ_ONLY);

  // An empty reply array throws here, whereas a reply map without `tasks` gives an empty list.
  const Json& reply = replies.at(0);
  co_return reply.value("tasks", Json::array());
}

}  // namespace zembra::subtask_plan
