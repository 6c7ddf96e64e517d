/*
 * Builds a prompt from the issue, asks a model with lookup tools for clarifying questions, and
 * reshapes the reply into a list of question objects. goal_questions picks one of two prompt
 * builders by the epic flag; both render the goal, the earlier questions and answers and the file
 * manifest, and differ in their instructions and extra sections. No state is kept here between
 * calls: the issue comes in by value, and its clarification list carries the earlier rounds.
 */
#include "stages/goal_questions.hpp"

#include <string>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "goal/issue_builder.hpp"
#include "goal/prompt_text.hpp"
#include "index/file_manifest.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::goal_questions {

namespace {

using prompt_text::text_form;
using prompt_text::string_list;

// Both builders append this. The empty array it allows is what lets goal_questions end with an
// empty list.
constexpr std::string_view TASK_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output to complete the task.\n"
    "If no questions are to be asked, invoke `final_reply` with an empty array.\n";

constexpr std::string_view MCP_RESEARCH =
    "\n## MCP Research Access (read-only)\nThe preceding tool restrictions do not apply to the MCP research tools "
    "below.\nWhen external context can help clarify the request, use `mcp_tool_finder` and\n`mcp_resource_finder` "
    "to find relevant metadata, `mcp_tool_fetch` to inspect a\nverified schema, and `mcp_resource_view` to read a "
    "resource. Loading a schema\ndoes not execute its tool. Invoke only MCP tools explicitly classified as\n"
    "read-only; do not perform actions that change external state.\n";

// Pairs are numbered from 1, so two entries give Q1 and A1, a blank line, then Q2 and A2. An
// absent, null or empty list gives an empty string without the heading; an entry that lacks
// "question" or "answer" throws from at().
std::string clarification_history(const Json& issue) {
  const Json clarification = issue.value("clarification", Json::array());
  if (clarification.empty()) return {};
  std::string out = "# Clarification History\n\n";
  std::size_t i = 0;
  for (const auto& entry : clarification) {
    ++i;
    out += "Q" + std::to_string(i) + ": " + text_form(entry.at("question")) + "\nA" + std::to_string(i) + ": " +
           text_form(entry.at("answer")) + "\n\n";
  }
  return out;
}

}  // namespace

namespace detail {

// The issue is taken by value so that the coroutine frame owns it while the manifest is awaited.
rt::awaitable<std::string> build_goal_prompt(Json issue) {
  const std::string goal = text_form(issue.at("goal"));
  const std::string manifest = co_await file_manifest::file_manifest(string_list(issue.at("files")));
  const std::string history = clarification_history(issue);
  std::string prev_context;
  // contains() has to come first: operator[] on a non-const object would insert a null under a
  // missing key.
  if (issue.contains("prev_goal_context") && pyjson::py_truthy(issue["prev_goal_context"]))
    prev_context = "\n# Previous Goal Context\n```markdown\n" + text_form(issue["prev_goal_context"]) + "\n```\n";

  std::string prompt = "\n==ZEM==GOAL_QUESTIONS_INSTRUCTIONS==BRA==\n\nHere's the context:\n\n# Goal\n";
  prompt += goal;
  prompt += "\n\n";
  prompt += history;
  prompt += "\n\n";
  prompt += prev_context;
  prompt += "\n\n# Relevant Files Manifest\n";
  prompt += manifest;
  prompt += TASK_COMPLETION;
  co_return prompt;
}

rt::awaitable<std::string> build_epic_prompt(Json issue) {
  const std::string goal = text_form(issue.at("goal"));
  const std::string manifest = co_await file_manifest::file_manifest(string_list(issue.at("files")));
  const std::string history = clarification_history(issue);

  std::string prompt = "\n==ZEM==CLARIFY_EPIC_INSTRUCTIONS==BRA==\n\nHere's the context:\n\n# Epic\n";
  prompt += goal;
  prompt += "\n\n";
  prompt += history;
  prompt += "\n\n# Relevant Files Manifest\n";
  prompt += manifest;
  prompt += TASK_COMPLETION;
  prompt += MCP_RESEARCH;
  co_return prompt;
}

}  // namespace detail

rt::awaitable<Json> goal_questions(Json issue, bool epic) {
  auto log = logger::root();
  log->info("==GOAL_QUESTIONS==");
  std::string prompt;
  if (epic)
    prompt = co_await detail::build_epic_prompt(issue);
  else
    prompt = co_await detail::build_goal_prompt(issue);
  log->debug("{}", prompt);

  ai::ModelParams params;
  params.response_format = &Questions;
  params.tools =
      std::vector<std::string>{"dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search"};
  const auto candidates =
      ai::get_model_catalog(LlmPurpose::GOAL_QUESTIONS, std::nullopt, issue_builder::issue_llm_family(issue));
  const Json replies =
      co_await ai::model_call(candidates, prompt, params, std::nullopt, false, true, MCPAccessPolicy::READ_ONLY);

  // An empty reply list has no first element: the pipeline handles that failure.
  const Json& reply = replies.at(0);
  Json questions = reply.value("questions", Json::array());
  // The catch-all joins only a non-empty list, so an empty result still means there is nothing to
  // ask: two questions from the model become three entries, none stay none. A null "questions"
  // value counts as empty too.
  if (!questions.empty()) questions.push_back(std::string(env::CATCH_ALL_QUESTION));
  Json out = Json::array();
  for (auto& q : questions) out.push_back(Json{{"question", std::move(q)}});
  co_return out;
}

}  // namespace zembra::goal_questions
