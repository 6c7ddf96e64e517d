/*
 * Asks a model to split the current issue's epic into goals, or to revise an earlier set.
 * goal_breakdown has detail::build_prompt gather the epic, folder tree, file manifest, repository
 * instructions and any refinement sections into one prompt, sends it with read-only tool access,
 * and filters the reply before returning it. The issue must already hold "files", and "goal"
 * unless a clarified goal is set.
 */
#include "pipelines/goal_breakdown.hpp"

#include <stdexcept>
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

namespace zembra::goal_breakdown {

namespace {

using prompt_text::text_form;
using prompt_text::string_list;

constexpr std::string_view FENCE = "```";

auto log() { return logger::get("goal_breakdown"); }

// Goals written by a model run later as goals of their own: only the user may grant blanket
// approval, so a "#yolo" in them is dropped.
void drop_model_yolo(Json& reply) {
  // Edits the reply in place and passes over whatever lacks the expected shape, so an odd reply is
  // returned as it came rather than causing an error here.
  if (!reply.is_object()) return;
  auto goals = reply.find("goals");
  if (goals == reply.end() || !goals->is_array()) return;
  for (auto& goal : *goals) {
    if (!goal.is_object()) continue;
    // Both fields are filtered because either may carry the directive; "slug" and "dev_time" are
    // left as they are.
    for (const char* key : {"short_desc", "text"}) {
      auto it = goal.find(key);
      if (it != goal.end() && it->is_string()) *it = issue_builder::drop_model_yolo(it->get<std::string>());
    }
  }
}

}  // namespace

namespace detail {

// Each section is empty when its input is absent. With feedback "Split goal 2" and no earlier
// goals, the feedback section and the instructions are filled and the goal section stays "".
RefinementSections build_refinement_sections(const std::optional<Json>& previous_goals,
                                             const std::optional<std::string>& feedback) {
  RefinementSections s;
  if (previous_goals) {
    std::string json_text;
    try {
      json_text = pyjson::dumps_indent2(*previous_goals);
    } catch (const std::invalid_argument&) {
      // If the indented form cannot be produced, the compact one is used, so the model still sees
      // the earlier goals.
      json_text = previous_goals->dump();
    }
    s.previous_goals = "\n# Previous Goal Set\n" + std::string(FENCE) + "json\n" + json_text + "\n" +
                       std::string(FENCE) + "\n";
  }
  if (feedback) s.feedback = "\n# User Feedback\n" + *feedback + "\n";
  if (previous_goals || feedback)
    s.instructions =
        "If previous goals and feedback are provided, revise the complete goal set in response to the feedback. "
        "Return every goal in the new set, not only changed goals. If the feedback contradicts the epic, "
        "prioritize the epic.";
  return s;
}

rt::awaitable<std::string> build_prompt(std::optional<Json> previous_goals, std::optional<std::string> feedback) {
  // Copied, so the list stays the same while build_tree is awaited.
  const std::vector<std::string> project_files = get_project_state().project_files;
  std::string epic;
  {
    // The block ends the issue reference before the first co_await; the manifest step below
    // fetches the issue again.
    const Json& issue = get_issue();
    const Json clarified = issue.value("clarified_goal", Json(nullptr));
    // An empty clarified goal counts as absent. "goal" is looked up only then, and at() throws if
    // it is missing too.
    epic = pyjson::py_truthy(clarified) ? text_form(clarified) : text_form(issue.at("goal"));
  }

  std::string tree;
  {
    const auto lines = co_await codebase::build_tree(project_files, true, true);
    for (std::size_t i = 0; i < lines.size(); ++i) tree += (i ? "\n" : "") + lines[i];
  }
  const std::string manifest = co_await file_manifest::file_manifest(string_list(get_issue().at("files")));

  std::string agents;
  // Without such a file contents the whole section, heading included, is left out.
  if (const std::string text = get_agents_file_contents(get_project_state().project_root); !text.empty()) {
    agents = "# AGENTS.md\nTreat these repository instructions as advisory:\n\n" + std::string(FENCE) +
             "markdown\n" + text + "\n" + std::string(FENCE) + "\n";
  }
  const RefinementSections refinement = build_refinement_sections(previous_goals, feedback);

  std::string prompt = "\n==ZEM==DECOMPOSE_EPIC_TO_GOALS==BRA==\n\n";
  prompt += agents;
  prompt += "\n\n# Epic\n";
  prompt += epic;
  prompt += "\n\n";
  prompt += refinement.previous_goals;
  prompt += "\n\n";
  prompt += refinement.feedback;
  prompt += "\n\n";
  prompt += refinement.instructions;
  prompt += "\n\n# Codebase Folder Structure\n";
  prompt += tree;
  prompt += "\n\n# Relevant Files Manifest\n";
  prompt += manifest;
  prompt += "\n\n# Task Completion\nYou **must** call `final_reply` and return its output to complete the task.\n";
  co_return prompt;
}

}  // namespace detail

rt::awaitable<Json> goal_breakdown(std::optional<Json> previous_goals, std::optional<std::string> feedback) {
  log()->info("==GOAL_BREAKDOWN==");
  const std::string prompt = co_await detail::build_prompt(std::move(previous_goals), std::move(feedback));

  ai::ModelParams params;
  params.response_format = &EpicGoals;
  params.tools =
      std::vector<std::string>{"dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search"};
  // The model family comes from the issue, so a choice made for this goal also governs its
  // breakdown.
  const auto candidates =
      ai::get_model_catalog(LlmPurpose::EPIC_GOALS, std::nullopt, issue_builder::issue_llm_family(get_issue()));
  const Json replies =
      co_await ai::model_call(candidates, prompt, params, 1200.0, false, true, MCPAccessPolicy::READ_ONLY);

  // Takes a copy of the first reply, which the filter can then change; at() throws if there is
  // none.
  Json reply = replies.at(0);
  drop_model_yolo(reply);
  co_return reply;
}

}  // namespace zembra::goal_breakdown
