#pragma once

// The epic step of the goal pipeline: the epic is broken into goals, the user reviews them
// (accept, edit the epic, or give feedback), names directives for every goal, and the accepted set
// is written to a new epic goal file in .zembra/ and recorded in the workflow's epic record.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::epic_planner {

using Json = nlohmann::ordered_json;

// The whole epic step; returns the accepted goal set {"slug", "goals": [{"short_desc", "text",
// "dev_time"}]}. With `auto_accept` (the full_auto) the first set is saved without review
// and the directives apply to every goal. Requires the workflow's epic record to be a map.
rt::awaitable<Json> run_goal_breakdown(bool auto_accept = false);

rt::awaitable<std::vector<std::string>> _get_goal_directives();
void _display_epic_goals(const Json& goal_set);
rt::awaitable<Json> _review_epic_goals(Json goal_set);
rt::awaitable<std::string> _get_epic_choice();
rt::awaitable<Json> _regenerate_after_epic_edit();
rt::awaitable<Json> _regenerate_after_epic_feedback(const Json& goal_set);
rt::awaitable<void> _edit_epic();
rt::awaitable<std::string> _get_epic_feedback();

// Puts a non-blank epic text (unchanged) on the current issue as "epic_text"; anything else
// (none, not a text, white space only) leaves the issue alone.
void _attach_epic_context(const Json& epic_text);
void _attach_epic_context(const std::optional<std::string>& epic_text);

// --- the epic goal file ---
// Creates .zembra/<safe slug>[_N].md exclusively (never over an existing entry), prints its path
// and returns it. Throws on file-system errors.
std::filesystem::path _write_epic_goals(const Json& goal_set, const std::string& epic_text,
                                        const std::vector<std::string>& epic_directives = {},
                                        const std::vector<std::string>& goal_directives = {});
std::string _format_epic_goals(const Json& goal_set, const std::string& epic_text,
                               const std::vector<std::string>& epic_directives = {},
                               const std::vector<std::string>& goal_directives = {},
                               bool include_completion_marker = false);
// `slug` is the goal set's "slug" value (null when absent).
std::string _safe_epic_slug(const Json& slug);
Json _get_epic_value(const Json& item, std::string_view key, Json default_value = nullptr);


// The planning stages and the file selection the step calls. Empty slots use the real ones;
// tests put their own in.
struct EpicPlannerServices {
  std::function<rt::awaitable<Json>(std::optional<Json> previous_goals, std::optional<std::string> feedback)>
      goal_breakdown;
  std::function<std::vector<std::string>(const std::string& text)> parse_directives;
  std::function<rt::awaitable<void>()> run_file_picker;
};
EpicPlannerServices& epic_planner_services();

}  // namespace zembra::epic_planner
