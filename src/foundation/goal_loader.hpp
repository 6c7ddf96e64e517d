#pragma once

// Goal files: Markdown files of GOAL and EPIC marker sections with completion lines, read into a
// goal set, and the validation every goal set passes before its goals run.
//
//   {"goals": [{"text", "complete", "_source_ordinal"}, ...], "epic": text (only when non-blank)}

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::goal_loader {

using Json = nlohmann::ordered_json;

// Invalid goal-set data, or an invalid completion box in a goal file. A kind of value error.
class GoalValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The largest goal file read: far above any hand-written or generated list of goals.
inline constexpr std::size_t kGoalFileLimit = std::size_t{4} << 20;

// The three line shapes, matched case-insensitively against one whole line (no line break).
inline constexpr std::string_view _GOAL_MARKER_PATTERN = R"(^\s*(?:#\s*)?=+\s*(GOAL|EPIC)\s*=+\s*$)";
inline constexpr std::string_view _COMPLETION_METADATA_PATTERN = R"(^\s*-\s*\[\s*([^]]*)\s*\]\s+\*\*complete\*\*\s*$)";
inline constexpr std::string_view _COMPLETION_MARKER_PATTERN = R"(^\s*-\s*\[\s*([ x])\s*\]\s+\*\*complete\*\*\s*$)";

// The marker word of a marker line, lower-cased ("goal" or "epic"), or nullopt.
std::optional<std::string> match_goal_marker(std::string_view line);
// The box content of a completion line (from its first non-blank character up to the "]"), or nullopt.
std::optional<std::string> match_completion_metadata(std::string_view line);
// The box character of a well-formed completion line (' ', 'x' or 'X'), or nullopt.
std::optional<char> match_completion_marker(std::string_view line);

// The one rule by which goal files are cut into lines, shared by the reader and the completion
// write-back so both number the marker lines alike: every line keeps its own break (LF, CR LF, CR,
// VT, FF, 0x1C-0x1E, NEL, U+2028, U+2029); joining the pieces gives the text back byte for byte.
std::vector<std::string> split_goal_file_lines(std::string_view text);
// U+FEFF at the start of a file: skipped, so it never hides the first marker line.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
std::string_view strip_byte_order_mark(std::string_view line);
// A line without its trailing break.
std::string_view line_content(std::string_view line);
// A line's trailing break ("" when it has none).
std::string_view line_ending(std::string_view line);

// Reads the goal file at `file_path` (a regular file of at most kGoalFileLimit bytes, strict
// UTF-8) and returns the validated goal set. A missing file, a folder, a file that cannot be read
// or is too large throw pytext::FileError (code ENOENT for a missing file); bytes that are not
// UTF-8 throw std::runtime_error; an invalid completion box throws GoalValidationError.
Json goal_loader(const std::filesystem::path& file_path);
// The same on text already read (lines as the file holds them).
Json parse_goal_text(std::string_view text);

// Checks and normalises a goal set in place (adds "complete": false where missing) and returns it.
Json& validate_goal_set(Json& goal_set);
void _validate_goal(Json& goal, std::size_t goal_index);

// Parts of the reader.
std::vector<std::pair<std::size_t, std::string>> _find_goal_markers(const std::vector<std::string>& lines);
std::string _strip_blank_lines(const std::vector<std::string>& lines);
std::optional<Json> _parse_goal_section(std::vector<std::string> lines, std::optional<std::size_t> goal_index);
std::optional<std::string> _extract_epic_text(const std::vector<std::string>& lines,
                                              const std::vector<std::pair<std::size_t, std::string>>& markers);

// A value in Python's literal notation, as the validation messages show it: 'text', 1, None,
// True, [1, 'a'], {'k': 'v'}.
std::string py_literal(const Json& value);

}  // namespace zembra::goal_loader
