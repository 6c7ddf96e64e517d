#pragma once

// The goal cycle: runs the incomplete goals of a goal set one by one through the goal pipeline,
// with the set's epic text as context, stops at the first goal that does not succeed, and marks
// each goal that succeeds complete in the goal set and (given its path) in the goal file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::goal_cycle {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view _SOURCE_ORDINAL_KEY = "_source_ordinal";
// The completion line the write-back writes (no line break; each use appends one).
inline constexpr std::string_view _CANONICAL_COMPLETION_LINE = " - [X] **Complete**";

// Validates the goal set (GoalValidationError), runs its incomplete goals in order and returns
// SUCCESS or FAILED. The goal set is the caller's own: "complete" becomes true in it for each goal
// that succeeds. Cancellation passes through.
rt::awaitable<EpicIterationStatus> goal_cycle(std::shared_ptr<Json> goals,
                                              std::optional<std::filesystem::path> filename = std::nullopt);

rt::awaitable<EpicIterationStatus> _goal_cycle(std::shared_ptr<Json> goals,
                                               std::optional<std::filesystem::path> filename,
                                               std::optional<std::string> epic_text);
// Runs one goal; true when the workflow's goal_status is "success" afterwards.
rt::awaitable<bool> _execute_goal(Json& goal, std::optional<std::string> epic_text);
// A text longer than MAX_EPIC_LENGTH code points is summarised; a shorter one passes unchanged.
rt::awaitable<std::optional<std::string>> _select_epic_text(std::optional<std::string> epic_text);
// The set's non-blank "text", else its non-blank "epic", else nullopt.
std::optional<std::string> _get_epic_text(const Json& goal_set);
// (source ordinal, index in "goals") of each goal not yet complete, in list order.
std::vector<std::pair<std::size_t, std::size_t>> _get_incomplete_goals_with_ordinals(const Json& goal_set);
std::size_t _get_goal_source_ordinal(const Json& goal, std::size_t fallback_ordinal);

// --- completion write-back (best effort: read and write failures are logged as warnings) ---
void _update_completion_file(const std::filesystem::path& filename, const std::vector<std::size_t>& ordinals);
std::vector<std::size_t> _get_completed_goal_ordinals(const Json& goal_set);
void _update_goal_status(std::vector<std::string>& lines, std::size_t source_goal_ordinal);
std::optional<std::size_t> _find_goal_marker(const std::vector<std::string>& lines, std::size_t source_goal_ordinal);
std::optional<std::size_t> _find_status_line(const std::vector<std::string>& lines, std::size_t marker_index);
void _insert_status_line(std::vector<std::string>& lines, std::size_t marker_index);
std::string _preferred_line_ending(const std::vector<std::string>& lines, std::size_t marker_index);
void _write_completion_file(const std::filesystem::path& file_path, const std::vector<std::string>& lines);

// What the cycle calls for each goal and for a long epic text. Empty slots use the goal pipeline
// and the epic summariser; tests put their own in.
struct CycleServices {
  std::function<rt::awaitable<void>(std::string goal, std::optional<std::string> epic_text)> goal_pipeline;
  std::function<rt::awaitable<std::string>(std::string epic_text)> epic_digest;
};
CycleServices& cycle_services();

// Runs the goal pipeline through the slot above (the command-line goal run uses it too).
rt::awaitable<void> run_goal_pipeline(std::string goal, std::optional<std::string> epic_text);

}  // namespace zembra::goal_cycle
