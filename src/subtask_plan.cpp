/*
 * Asks a model to split the current goal and its proposal into tasks and returns them as a JSON
 * array. build_prompt gathers the issue, the project settings, the folder tree and the file
 * manifest into one text, and subtask_plan sends it with a structured reply format and read-only
 * MCP access. The shared issue must already hold "goal" and "files", as both are read with at(),
 * which throws when a key is missing.
 */
#include "subtask_plan.hpp"

#include <string>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "codebase.hpp"
#include "file_manifest.hpp"
#include "issue_builder.hpp"
#include "logger.hpp"
#include "platform/pyjson.hpp"
#include "platform/pytext.hpp"
#include "prompt_text.hpp"
#include "reply_models.hpp"
#include "state.hpp"
#include "utils.hpp"

namespace zembra::subtask_plan {

namespace {

using prompt_text::text_form;
using prompt_text::string_list;
using prompt_text::testing_section;

constexpr std::string_view FENCE = "```";

}  // namespace

namespace detail {

rt::awaitable<std::string> build_prompt() {
  // A copy, so the tree is built from one fixed list even if the shared state changes during a
  // suspension.
  const std::vector<std::string> project_files = get_project_state().project_files;
  std::string goal;
  std::string plan;
  std::vector<std::string> files;
  {
    // The reference to the shared issue ends with this block, before the first co_await; what is
    // needed later is copied into the locals above.
    const Json& issue = get_issue();
    goal = text_form(issue.at("goal"));
    const Json clarified = issue.value("clarified_goal", Json(nullptr));
    // A clarified goal replaces the original only when it is truthy, so null or empty text keeps
    // the original.
    if (pyjson::py_truthy(clarified)) goal = text_form(clarified);
    // A missing or falsy proposal becomes an empty object. That, a proposal that is not an object,
    // and one with a null or empty "text" all end in the fallback text below.
    const Json proposal =
        issue.contains("proposal") && pyjson::py_truthy(issue["proposal"]) ? issue["proposal"] : Json::object();
    if (proposal.is_object()) {
      if (auto it = proposal.find("text"); it != proposal.end() && !it->is_null()) plan = text_form(*it);
    }
    if (plan.empty()) plan = "No proposal available";
    files = string_list(issue.at("files"));
  }

  std::string tree;
  {
    const auto lines = co_await codebase::build_tree(project_files, true, true);
    // Joins with newlines between the lines only, so the tree has no trailing newline.
    for (std::size_t i = 0; i < lines.size(); ++i) tree += (i ? "\n" : "") + lines[i];
  }
  const std::string testing = testing_section(get_project_state().project_config);
  const std::string manifest = co_await file_manifest::file_manifest(files);

  std::string agents;
  if (const std::string text = get_agents_file_contents(get_project_state().project_root); !text.empty()) {
    agents = "# AGENTS.mdThe repository contains an AGENTS.md file. Treat the following instructions from the "
             "AGENTS.md file as advisory:\n\n" +
             std::string(FENCE) + "markdown\n" + text + "\n" + std::string(FENCE) + "\n";
  }

  std::string prompt = "\n==ZEM==SUBTASK_PLAN==BRA==\n\n";
  prompt += agents;
  prompt += "\n\n";
  prompt += testing;
  prompt += "\n\n# Goal\n";
  prompt += goal;
  prompt += "\n\n# Plan\n" + std::string(FENCE) + "markdown\n";
  prompt += plan;
  prompt += "\n" + std::string(FENCE) + "\n\n# Codebase Folder Structure\n";
  prompt += tree;
  prompt += "\n\n# Relevant Files Manifest\n";
  prompt += manifest;
  prompt += "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output to\ncomplete the task.\n";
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

  // An empty reply list throws here. A reply object without "tasks" gives an empty array instead.
  const Json& reply = replies.at(0);
  co_return reply.value("tasks", Json::array());
}

}  // namespace zembra::subtask_plan
