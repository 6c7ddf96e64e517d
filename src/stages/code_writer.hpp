#pragma once

// The coding stage: turns the accepted plan of a goal, or one subtask of it, into file changes
// through one model call with the file, shell, web and MCP tools, and returns the model's list of
// file deltas. Deletions are limited to the files the plan names for deletion while the call runs.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::code_writer {

using Json = nlohmann::ordered_json;

// The tools the coding model is offered, in this order (the model-call entry adds the MCP tools).
inline constexpr const char* CODE_WRITER_TOOLS[] = {"dir_listing", "digest_lookup", "file_view",  "file_write",
                                                    "file_patch",  "file_remove",   "pattern_replace", "shell_open",
                                                    "url_reader",  "net_search"};

inline constexpr std::string_view CODE_WRITER_MARKER = "==ZEM==CODE_WRITER_INSTRUCTIONS==BRA==";

// Codes the whole goal (`subtask` null) or one subtask record, and returns the "deltas" list of the
// model's GoalDeltas reply (maps with "filepath", "deleted", "explanation"), in the model's order.
// `thinking_override` raises the level when the goal itself does not set one (the whole-goal retry
// passes MORE). Errors of the prompt builders and of the model call reach the caller; a model call
// that used up its tool calls without a reply is an error too (std::out_of_range).
rt::awaitable<Json> code_writer(Json subtask = nullptr, std::optional<ThinkingLevel> thinking_override = std::nullopt);

namespace detail {

// The thinking level of the call: the goal's own level when it is not DEFAULT, else the override
// when it is not DEFAULT, else MORE for a subtask estimated above DEV_TIME_THINKING_TRANSITION
// hours, else DEFAULT. `thinking_override` may be a level name (any case) or null.
ThinkingLevel select_thinking_for_call(const Json& subtask, const Json& thinking_override = nullptr);
// A level for any stored value: a level name in any letter case (or its number); DEFAULT otherwise.
ThinkingLevel normalize_issue_thinking(const Json& value);
// A developer-time estimate as a number: numbers as they are, numeric text parsed; none otherwise.
std::optional<double> parse_dev_time(const Json& value);

// The two prompts and the epic section, read from the session at the moment of the call.
rt::awaitable<std::string> build_prompt_for_goal();
rt::awaitable<std::string> build_prompt_for_subtask(Json subtask);
std::string build_epic_context_section(const Json& issue);

// The paths the call may delete: none outside goal mode (no plan restriction); in goal mode the
// proposal's "file_removes" for the whole goal, and for a subtask those of its "file_removes" that
// the accepted proposal also names.
std::optional<std::vector<std::string>> deletion_list(const Json& subtask);

}  // namespace detail

}  // namespace zembra::code_writer
