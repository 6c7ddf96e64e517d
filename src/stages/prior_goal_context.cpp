/*
 * Turns the context file left by the previous goal into a short summary for the new one.
 * prior_goal_context checks that the path stays inside the project, that a regular file is there
 * and that it reads as valid text, and only then spends a model call on it. Each of these checks
 * ends the stage with no value instead of an error, so a goal without earlier context simply goes
 * on.
 */
#include "stages/prior_goal_context.hpp"

#include <system_error>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "ai/tools/project_paths.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/issue_builder.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::prior_goal_context {

namespace fs = std::filesystem;

namespace {

// The previous goal's notes run to a few pages; anything far larger is not meant for a prompt.
constexpr std::size_t CONTEXT_FILE_LIMIT = std::size_t{1} << 20;

// Ends by opening a markdown fence that build_prompt closes after the context.
constexpr std::string_view TASK_TEXT =
    "\n# Task\nA task was previously completed and the details of the task provide useful\ncontext for any new "
    "related tasks. The details of the previous task are\nprovided in the following sections:\n\n  - Goal: The "
    "previous goal.\n  - Implementation Plan: The implementation plan that was created to achieve\n    the goal.\n"
    "  - Code Changes: A brief summary of the code changes that were made. Full\n    code changes are not provided "
    "and it is not known if the changes were\n    successful in achieving the goal.\n  - Previous Goal Context: If "
    "the previous task was itself a continuation of an\n    earlier task, a summary of that earlier goal and "
    "implementation.\n\nYour task is to summarise the key points of the previous task appropriately\nfor a "
    "developer to read as context for new related tasks.\n\n# Previous Task Details\n```markdown\n";

}  // namespace

namespace detail {

std::optional<std::string> load_prev_goal_context(const fs::path& file_path) {
  try {
    std::string bytes = pytext::read_file(file_path, CONTEXT_FILE_LIMIT);
    // The raw bytes are checked before the newline conversion, so the reported position refers to
    // the file itself. The throw lands in the handler below, which gives undecodable text the same
    // warning and empty result as a failed read.
    if (auto bad = pytext::utf8_error_offset(bytes))
      throw std::runtime_error("'utf-8' codec can't decode byte at position " + std::to_string(*bad) +
                               ": invalid UTF-8");
    return pytext::universal_newlines(bytes);
  } catch (const std::exception& e) {
    logger::root()->warn("Unable to read previous goal context from {}: {}", file_path.string(), e.what());
    return std::nullopt;
  }
}

std::string build_prompt(std::string_view context) {
  std::string prompt(TASK_TEXT);
  prompt += context;
  // The leading newline puts the closing fence on a line of its own even when the file does not
  // end with one.
  prompt += "\n```\n";
  return prompt;
}

}  // namespace detail

rt::awaitable<std::optional<std::string>> prior_goal_context(Json issue) {
  auto log = logger::root();
  log->info("==PRIOR_GOAL_CONTEXT==");
  const fs::path root = get_project_state().project_root;
  const fs::path path = root / std::string(env::PREV_GOAL_CONTEXT_FILE);
  // A link planted there must not carry a file from outside the project into a prompt.
  const auto resolved = ai::tools::resolve_project_path(root, env::PREV_GOAL_CONTEXT_FILE);
  if (!resolved.ok()) {
    log->warn("Ignoring {}: it leads out of the project.", path.string());
    co_return std::nullopt;
  }
  std::error_code ec;
  // The error_code overload does not throw: a missing file, a directory or a failed lookup all
  // give false and count as no context.
  if (!fs::is_regular_file(path, ec)) {
    log->info("No last goal context file found; skipping summarisation.");
    co_return std::nullopt;
  }
  const std::optional<std::string> text = detail::load_prev_goal_context(path);
  if (!text) {
    log->info("Previous goal context file could not be read; skipping summarisation.");
    co_return std::nullopt;
  }
  const std::string prompt = detail::build_prompt(*text);
  log->debug("{}", prompt);
  const auto candidates =
      ai::get_model_catalog(LlmPurpose::SUMMARIES, std::nullopt, issue_builder::issue_llm_family(issue));
  const Json replies = co_await ai::model_call(candidates, prompt);
  // Needed before replies[0], because indexing a const empty array is undefined behaviour.
  if (replies.empty()) co_return std::nullopt;
  const Json& first = replies[0];
  // An empty text is turned into no value, so a caller that gets a summary can rely on it having
  // content.
  if (first.is_string() && !first.get_ref<const std::string&>().empty()) co_return first.get<std::string>();
  co_return std::nullopt;
}

}  // namespace zembra::prior_goal_context
