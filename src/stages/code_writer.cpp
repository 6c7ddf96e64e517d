/*
 * Builds the prompt for a whole goal or for one subtask, works out which thinking level and which
 * deletions apply, and makes one model call whose first reply supplies the file deltas. The prompt
 * builders, the level choice and the deletion list each read the current goal record for
 * themselves, so a record that changes during an await can be seen in different states by
 * different steps. In goal mode the deletion section of the prompt and the authorisation given to
 * the call follow the same rule, so a change to one must be matched in the other.
 */
#include "stages/code_writer.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "account/balance.hpp"
#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "index/file_manifest.hpp"
#include "platform/text/pytext.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::code_writer {

namespace {

using stage_commands::value_or_null;

auto log() { return logger::get("code_writer"); }

// The marker at the end is the same text as CODE_WRITER_MARKER in the header, but it is typed out
// here and in the subtask text, so all three have to be changed together.
constexpr std::string_view GOAL_TASK_TEXT =
    "# Task\nYou are a coding assistant and your task here is to make changes to\na codebase to achieve a specified "
    "goal. You will be provided with the\nfollowing information:\n\n    - Goal: The user's goal.\n\n    - Plan: The "
    "agreed implementation plan regarding the changes\n      that need to be made to achieve the goal.\n\n    - "
    "Codebase Folder Structure: A hierarchical overview of the folder\n      structure in the codebase.\n\n    - "
    "Relevant Files Manifest: The list of files that are relevant to the\n      changes that need to be made to "
    "achieve the stated goal.\n\n    - Epic (Optional): If the goal is part of a larger epic, the epic\n      context "
    "will be provided.\n\n==ZEM==CODE_WRITER_INSTRUCTIONS==BRA==\n\n";

// Unlike the goal text, this one sets the subtask's own requirements as the limit of the work.
// SUBTASK_COMPLETION repeats that limit at the end of the prompt.
constexpr std::string_view SUBTASK_TASK_TEXT =
    "# Task\nYou are a coding assistant and your task here is to implement the changes\nrequired by a specific "
    "subtask of a larger implementation plan. Here's the\ninformation you will be provided with:\n\n    - Subtask "
    "Instructions: You will be given precise instructions which\n      **must** be followed exactly to complete this "
    "subtask.\n\n    - Goal: The user's goal which this subtask will contribute towards\n      fulfilling; provided "
    "for context.\n\n    - Plan: The full implementation plan which will be partially\n      implemented by this "
    "subtask; provided for context.\n\n    - Codebase Folder Structure: A hierarchical overview of the folder \n      "
    "structure in the codebase.\n\n    - Relevant Files Manifest: The list of files that are relevant to the\n      "
    "changes that need to be made.\n\nUse the goal text for context, but treat this subtask's requirements\nand "
    "acceptance criteria as the boundaries of the work. **Do not** implement\nbroader goal work that is not needed to "
    "satisfy this subtask; other parts\nof the goal will be covered by separate subtasks.\n\n"
    "==ZEM==CODE_WRITER_INSTRUCTIONS==BRA==\n\n";

// Ends with the "# Subtask Instructions" heading, so the subtask's instructions must be appended
// directly after it. Text put in between would land under that heading.
constexpr std::string_view MCP_SECTION =
    "\n\n# MCP Tool Use\nSearch by capability with `mcp_tool_finder`. Its result is a JSON array\nof "
    "registry-verified metadata entries, not schemas. Use each entry's exact\n`server_name` and `tool_name` with "
    "`mcp_tool_fetch` to inspect its full\nschema; search metadata is descriptive, not a callable schema. "
    "Loading\nonly makes the tool available; invoke it in a subsequent tool call,\nsubject to approval.\n\nUse MCP "
    "resource lookup when the task depends on relevant reference material\navailable through MCP that is not already "
    "answered by the codebase or context.\nFirst call `mcp_resource_finder`, select only a relevant result, then "
    "call\n`mcp_resource_view` with that result's exact `server_name` as the reader's\n`server` argument and its "
    "exact `uri`. Never guess or alter identifiers.\n\n# Subtask Instructions\n";

constexpr std::string_view GOAL_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output to\ncomplete the task.\n";

constexpr std::string_view SUBTASK_COMPLETION =
    "\n\n# Task Completion\nYou **must** call the `final_reply` tool and return its output to\ncomplete the "
    "task.\n\nRemember, **do not** exceed the mandate of this subtask, **only** do as\nthe subtask's requirements and "
    "acceptance criteria dictate.\n";

// Added only by build_epic_context_section, so the prompt speaks of an epic boundary only when
// there is an epic text to show.
constexpr std::string_view EPIC_BOUNDARY =
    "Use the epic text for context, but treat this goal's requirements and acceptance criteria as the boundaries of "
    "the work. **Do not** implement broader epic work that is not needed to satisfy this goal; other parts of the "
    "epic will be covered by separate goals.";

// A required key of a record; its absence ends the prompt build like a missing key would.
const Json& required(const Json& record, std::string_view key, std::string_view what) {
  // A record that is not an object ends in the same exception as a missing key. A key that is
  // present with a null value is returned as it is, because only absence is tested here.
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  throw std::out_of_range(std::string(what) + " has no '" + std::string(key) + "'");
}

// An absent key gives std::out_of_range and a value of another type, null included, gives
// std::invalid_argument. An empty string is accepted.
std::string required_text(const Json& record, std::string_view key, std::string_view what) {
  const Json& v = required(record, key, what);
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument(std::string(what) + " '" + std::string(key) + "' is not a text");
}

// The goal text: a present and non-empty clarified goal, else the goal, which must exist.
std::string prompt_goal_text(const Json& issue) {
  // Read before the clarified goal is looked at, so a record without a text "goal" fails even when
  // it has a usable "clarified_goal".
  const std::string goal = required_text(issue, "goal", "The goal record");
  const Json& clarified = value_or_null(issue, "clarified_goal");
  if (clarified.is_string() && !clarified.get_ref<const std::string&>().empty()) return clarified.get<std::string>();
  return goal;
}

// Returns a reference, either into the caller's record or to the static empty object, so the
// record must outlive its use. Callers can look up keys without first testing whether there is a
// proposal.
const Json& proposal_of(const Json& issue) {
  static const Json empty = Json::object();
  const Json& p = value_or_null(issue, "proposal");
  return p.is_object() ? p : empty;
}

std::string proposal_text(const Json& issue) {
  const Json& text = value_or_null(proposal_of(issue), "text");
  // Only a missing or non-text value gets the fallback sentence; an empty proposal text is
  // returned empty.
  if (text.is_string()) return text.get<std::string>();
  return "No proposal available";
}

std::string deletion_lines(const std::vector<std::string>& paths) {
  // With no paths the prompt says "(None)", so the heading above it is never left without content.
  // The paths "a.txt" and "b.txt" give "- a.txt", a line break and "- b.txt", with no break at the
  // end.
  if (paths.empty()) return "(None)";
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += "\n";
    out += "- " + paths[i];
  }
  return out;
}

std::string agents_block(const std::string& agents_text) {
  // Without instructions the whole block disappears, heading included.
  if (agents_text.empty()) return {};
  return "# AGENTS.md\nThe repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md "
         "file as advisory:\n\n```markdown\n" +
         agents_text + "\n```\n";
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

rt::awaitable<std::string> folder_tree() {
  // The list is copied out of the project state before the await, so the tree shows the project as
  // it stood at this call even if the state changes meanwhile.
  std::vector<std::string> files = get_project_state().project_files;
  const std::vector<std::string> lines = co_await codebase::build_tree(std::move(files), true, true);
  co_return join_lines(lines);
}

bool goal_mode() { return get_workflow_state().workflow_mode == "goal"; }

// The subtask's own removals; in goal mode only those the accepted proposal also names.
std::vector<std::string> subtask_removes(const Json& subtask, const Json& issue) {
  // The result keeps the subtask's order and spelling. With "./src/a.cpp" in the proposal and
  // "src/a.cpp" in the subtask, both compare as "src/a.cpp" and the subtask's form is returned.
  std::vector<std::string> own = stage_commands::text_list(value_or_null(subtask, "file_removes"));
  if (!goal_mode()) return own;
  const std::vector<std::string> planned = stage_commands::text_list(value_or_null(proposal_of(issue), "file_removes"));
  // "./x" in one list and "x" in the other name the same file.
  auto lexical = [](const std::string& path) {
    // Works on the text alone and does not look at the disk. Normalising keeps a trailing slash,
    // so "src/old/" would not match "src/old" without the loop below; its size test keeps a lone
    // "/" from becoming empty.
    std::string text = std::filesystem::path(path).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  std::set<std::string> allowed;
  for (const auto& p : planned) allowed.insert(lexical(p));
  std::vector<std::string> out;
  for (auto& p : own) {
    if (allowed.contains(lexical(p))) {
      out.push_back(std::move(p));
    } else {
      log()->warn("Subtask removal of '{}' is not in the accepted proposal; it is not authorised", p);
    }
  }
  return out;
}

// Normalised project-relative forms of the paths; unsafe ones are dropped (with the checkpoint
// layer's warning), so the tools compare like with like.
std::set<std::string> normalised_paths(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  // Being a set, it also merges different spellings that validate to the same project-relative
  // path.
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (auto checked = validate_project_filepath(root, p)) out.insert(checked->project_relative);
  }
  return out;
}

}  // namespace

namespace detail {

ThinkingLevel normalize_issue_thinking(const Json& value) { return stage_commands::thinking_from_value(value); }

std::optional<double> parse_dev_time(const Json& value) {
  // Booleans count as numbers here: true is 1.0 and false is 0.0. Null, lists and objects give no
  // estimate.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float_text(value.get<std::string>());
  return std::nullopt;
}

ThinkingLevel select_thinking_for_call(const Json& subtask, const Json& thinking_override) {
  const Json issue = stage_commands::current_issue();
  const ThinkingLevel issue_level = normalize_issue_thinking(value_or_null(issue, "thinking"));
  // DEFAULT means "not set" at each step, so a goal level other than DEFAULT also wins over an
  // override that asks for more.
  if (issue_level != ThinkingLevel::DEFAULT) return issue_level;
  const ThinkingLevel override_level = normalize_issue_thinking(thinking_override);
  if (override_level != ThinkingLevel::DEFAULT) return override_level;
  // A null or empty subtask stands for the whole goal, which has no time estimate to judge by.
  if (subtask.is_null() || (subtask.is_object() && subtask.empty())) return ThinkingLevel::DEFAULT;
  const std::optional<double> dev_time = parse_dev_time(value_or_null(subtask, "dev_time"));
  // The comparison is strict, so an estimate exactly at the threshold stays at DEFAULT, as does
  // one that cannot be read as a number.
  if (dev_time && *dev_time > static_cast<double>(env::DEV_TIME_THINKING_TRANSITION)) {
    const Json& id = value_or_null(subtask, "task_id");
    // Used for the log only: a text id is shown without quotes, null becomes "<unknown>", and
    // another value is written as JSON, so the number 7 shows as 7.
    const std::string task_id = id.is_string() ? id.get<std::string>() : (id.is_null() ? "<unknown>" : id.dump());
    log()->info("Elevating thinking to MORE for subtask {} due to dev_time={}", task_id, pytext::py_float_str(*dev_time));
    return ThinkingLevel::MORE;
  }
  return ThinkingLevel::DEFAULT;
}

std::string build_epic_context_section(const Json& issue) {
  const Json& epic = value_or_null(issue, "epic_text");
  if (!epic.is_string()) return {};
  const std::string& text = epic.get_ref<const std::string&>();
  // Stripping serves only this test, so an epic of nothing but white space adds no section, while
  // a real one is inserted with its own spacing untouched.
  if (pytext::py_strip(text).empty()) return {};
  return "\n\n# Epic\n```\n" + text + "\n```\n\n" + std::string(EPIC_BOUNDARY) + "\n\n";
}

rt::awaitable<std::string> build_prompt_for_goal() {
  const std::filesystem::path root = get_project_state().project_root;
  // The goal and the file list are checked before the tree and manifest are built, so an
  // incomplete record fails before that work starts.
  Json issue = stage_commands::current_issue();
  const std::string goal = prompt_goal_text(issue);
  const std::vector<std::string> files = stage_commands::text_list(required(issue, "files", "The goal record"));

  const std::string tree = co_await folder_tree();
  std::vector<std::string> manifest_paths = files;
  const std::string manifest = co_await file_manifest::file_manifest(std::move(manifest_paths));

  // The record is read again because the two awaits above may have let it change. The plan,
  // deletions and epic therefore come from the later record, while the goal and files keep the
  // values of the first read.
  issue = stage_commands::current_issue();
  const std::string agents = get_agents_file_contents(root);
  const std::string plan = proposal_text(issue);
  const std::vector<std::string> removes = stage_commands::text_list(value_or_null(proposal_of(issue), "file_removes"));
  const std::string epic = build_epic_context_section(issue);

  std::string prompt(GOAL_TASK_TEXT);
  prompt += agents_block(agents);
  prompt += "\n\n# Goal\n" + goal;
  prompt += "\n\n# Plan\n```markdown\n" + plan + "\n```\n\n# Files Authorized for Deletion\n";
  prompt += deletion_lines(removes);
  prompt += "\n\n# Codebase Folder Structure\n" + tree;
  prompt += "\n\n# Relevant Files Manifest\n" + manifest;
  // An empty epic section leaves only blank lines here.
  prompt += "\n\n" + epic;
  prompt += GOAL_COMPLETION;
  co_return prompt;
}

// Takes the subtask by value so that the coroutine owns it across its awaits. Unlike the goal
// prompt, it reads the record once, before the first await, and does not refresh it afterwards.
rt::awaitable<std::string> build_prompt_for_subtask(Json subtask) {
  Json issue = stage_commands::current_issue();
  const std::string goal = prompt_goal_text(issue);
  const std::string plan = proposal_text(issue);
  // In goal mode this logs a warning for each refused path. deletion_list runs the same filter
  // again later in the call, so the warning can appear twice.
  const std::vector<std::string> removes = subtask_removes(subtask, issue);
  const std::string instructions = required_text(subtask, "instructions", "The subtask");
  const std::filesystem::path root = get_project_state().project_root;

  const std::string tree = co_await folder_tree();
  std::vector<std::string> manifest_paths;
  std::set<std::string> seen;
  // The order of the keys sets the order of the manifest, and a path keeps its first place:
  // modify_files a, b and context_files b, c give a, b, c. Paths are compared exactly as spelled.
  // The removals are taken unfiltered, so a file whose deletion was refused is still described to
  // the model.
  for (const char* key : {"modify_files", "context_files", "file_removes"}) {
    for (auto& p : stage_commands::text_list(value_or_null(subtask, key)))
      if (seen.insert(p).second) manifest_paths.push_back(std::move(p));
  }
  const std::string manifest = co_await file_manifest::file_manifest(std::move(manifest_paths));
  const std::string agents = get_agents_file_contents(root);

  std::string prompt(SUBTASK_TASK_TEXT);
  prompt += agents_block(agents);
  prompt += MCP_SECTION;
  prompt += instructions;
  prompt += "\n\n# Goal\n" + goal;
  prompt += "\n\n# Plan\n```markdown\n" + plan + "\n```\n\n# Files Authorized for Deletion in This Subtask\n";
  prompt += deletion_lines(removes);
  prompt += "\n\n# Codebase File Structure\n" + tree;
  prompt += "\n\n# Relevant Files Manifest\n" + manifest;
  prompt += SUBTASK_COMPLETION;
  co_return prompt;
}

// No list and an empty list are different results: for the first, code_writer leaves
// delete_authorization unset, for the second it sets it to an empty set.
std::optional<std::vector<std::string>> deletion_list(const Json& subtask) {
  if (!goal_mode()) return std::nullopt;
  const Json issue = stage_commands::current_issue();
  if (!subtask.is_null()) return subtask_removes(subtask, issue);
  return stage_commands::text_list(value_or_null(proposal_of(issue), "file_removes"));
}

}  // namespace detail

rt::awaitable<Json> code_writer(Json subtask, std::optional<ThinkingLevel> thinking_override) {
  log()->info("==CODE_WRITER==");
  std::string prompt;
  if (subtask.is_null()) {
    prompt = co_await detail::build_prompt_for_goal();
  } else {
    prompt = co_await detail::build_prompt_for_subtask(subtask);
  }

  ai::ModelParams params;
  params.response_format = &GoalDeltas;
  params.tools = std::vector<std::string>(std::begin(CODE_WRITER_TOOLS), std::end(CODE_WRITER_TOOLS));

  // The level is passed on by name, or as null when absent, because select_thinking_for_call reads
  // the override in the same form as a stored value.
  const Json override_value = thinking_override ? Json(std::string(enum_name(*thinking_override))) : Json();
  const ThinkingLevel thinking = detail::select_thinking_for_call(subtask, override_value);

  ai::ModelCallOptions options;
  options.owns_checkpoint = true;
  if (auto removes = detail::deletion_list(subtask)) {
    // The root is read here and captured by value together with the paths, so the blocking work
    // holds its own copies and does not touch the shared project state.
    const std::filesystem::path root = get_project_state().project_root;
    auto work = [root, paths = std::move(*removes)] { return normalised_paths(root, paths); };
    options.delete_authorization = co_await rt::run_blocking(std::move(work));
  }

  // Read after the awaits above, so the model family is the one set at the time of the call.
  const Json issue = stage_commands::current_issue();
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::CODE_WRITER, thinking, stage_commands::issue_llm_family(issue));
  const Json result = co_await ai::model_call(std::move(models), prompt, std::move(params), std::nullopt, false, true,
                                              MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION, std::move(options));
  // Must come before the access to the first element, so that a call without a reply ends with
  // this message.
  if (!result.is_array() || result.empty())
    throw std::out_of_range("The coding model gave no reply (it used up its tool calls).");
  const Json& reply = result.at(0);
  const Json& deltas = value_or_null(reply, "deltas");
  // A reply with missing or null "deltas" counts as no changes and gives an empty list. Other
  // values are returned as the model sent them.
  if (deltas.is_null()) co_return Json::array();
  co_return deltas;
}

}  // namespace zembra::code_writer
