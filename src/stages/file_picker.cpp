/*
 * Assembles a prompt from the goal record and a project index, asks a model for relevant files,
 * and reduces its answer to distinct paths that pass codebase::filter_selections. The record is
 * handed in by the caller, while the project file list comes from the shared project state. A call
 * without a reply gives an empty selection, but a malformed "files" value is an error.
 */
#include "stages/file_picker.hpp"

#include <algorithm>
#include <stdexcept>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "foundation/state.hpp"
#include "goal/issue_builder.hpp"
#include "goal/prompt_text.hpp"
#include "index/codebase.hpp"
#include "index/project_index.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::file_picker {

namespace {

using prompt_text::text_form;
using prompt_text::string_list;

}  // namespace

namespace detail {

rt::awaitable<std::string> build_prompt(Json issue) {
  // An empty or null clarified goal falls back to the original one, and a record with neither
  // gives an empty goal text instead of an error.
  const Json goal = issue.contains("clarified_goal") && pyjson::py_truthy(issue["clarified_goal"])
                        ? issue["clarified_goal"]
                        : issue.value("goal", Json(""));

  std::string clarification;
  if (issue.contains("clarification") && pyjson::py_truthy(issue["clarification"]))
    clarification = "# Clarification\n" + print_clarification(issue["clarification"]);

  std::string proposal;
  {
    // A proposal that is not an object, or has no text, adds no section, so the heading appears
    // only with content below it.
    Json p = issue.contains("proposal") && pyjson::py_truthy(issue["proposal"]) ? issue["proposal"] : Json::object();
    std::string text;
    if (p.is_object()) {
      if (auto it = p.find("text"); it != p.end() && !it->is_null()) text = text_form(*it);
    }
    if (!text.empty()) proposal = "# Proposal\n" + text;
  }

  std::string prev_context;
  if (issue.contains("prev_goal_context") && pyjson::py_truthy(issue["prev_goal_context"]))
    prev_context = "\n# Previous Goal Context\n```markdown\n" + text_form(issue["prev_goal_context"]) + "\n```\n";

  // These lookups throw when "files", "user_lists", "focus" or "ignore" is missing, so an
  // incomplete record fails before a model is called.
  const Json& user_lists = issue.at("user_lists");
  const std::string overview = co_await project_index::project_index(
      get_project_state().project_files, string_list(issue.at("files")), string_list(user_lists.at("focus")),
      string_list(user_lists.at("ignore")));

  std::string prompt = "\n==ZEM==SELECT_FILE_INSTRUCTIONS==BRA==\n\nHere is the information to get started:\n\n";
  prompt += "# Goal\n" + text_form(goal);
  // The separators are added whether or not a section is present, so absent ones leave only blank
  // lines.
  prompt += "\n\n";
  prompt += clarification;
  prompt += "\n\n";
  prompt += proposal;
  prompt += "\n\n";
  prompt += prev_context;
  prompt += "\n\n";
  prompt += overview;
  prompt += "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output to complete the task.\n";
  co_return prompt;
}

}  // namespace detail

rt::awaitable<std::vector<std::string>> file_picker(Json issue) {
  auto log = logger::root();
  log->info("==FILE_PICKER==");
  ai::ModelParams params;
  params.response_format = &Selections;
  params.tools = std::vector<std::string>{"dir_listing", "digest_lookup", "file_view", "shell_guarded"};

  const std::string prompt = co_await detail::build_prompt(issue);
  log->debug("Calling AI to select relevant files.");
  const auto candidates =
      ai::get_model_catalog(LlmPurpose::FILE_PICKER, std::nullopt, issue_builder::issue_llm_family(issue));
  const Json replies = co_await ai::model_call(candidates, prompt, params);
  log->debug("AI call complete for file_picker.");

  // Has to precede the access to the first reply below.
  if (replies.empty()) {
    log->warn("No response from AI; returning empty selection.");
    co_return std::vector<std::string>{};
  }
  const Json& reply = replies.at(0);
  // A reply that is not an object, or lacks "files", selects nothing. A "files" that is present
  // but null is not a list and throws below.
  const Json files = reply.is_object() ? reply.value("files", Json::array()) : Json::array();
  if (!files.is_array()) {
    log->error("Unexpected format for 'files' in AI response; expected list.");
    throw std::invalid_argument("Invalid 'files' in AI response");
  }
  std::vector<std::string> unique;
  for (const auto& f : files) {
    std::string path = text_form(f);
    // Keeps the first of equal paths, so a, b, a becomes a, b. The search is linear, which suits
    // short selections.
    if (std::find(unique.begin(), unique.end(), path) == unique.end()) unique.push_back(std::move(path));
  }
  std::vector<std::string> selected = codebase::filter_selections(unique);
  log->info("file_picker returning {} files.", selected.size());
  co_return selected;
}

}  // namespace zembra::file_picker
