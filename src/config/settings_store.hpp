#pragma once

// The project configuration file (.zembrarc), the user settings file (~/.zembra.json) and the
// ignore-file reader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::config {

using Json = nlohmann::ordered_json;

// Loads <project_root>/.zembrarc over the defaults and the patterns of its ignore files; stores
// both in the project record and returns the stored map itself (changes to it change the session's
// configuration). A bad file gives the defaults and a red message; it is never rewritten here.
Json& load_project_config();

// Puts the default in place of each value of the wrong type (a block that is no map, "enabled" or
// "auto_commit" not a boolean, a command not a text, "dev_rate" not a number of 0 or more or null,
// "ignore_files" neither null nor a list of texts) and returns one line per value replaced, naming it.
std::vector<std::string> validate_project_config(Json& config);

// Writes the whole map to .zembrarc (atomically) and, on success, stores it as the project
// record's configuration. False when the write fails, after a log line naming the file and the
// cause and the yellow "Failed to save project configuration." on screen.
bool save_project_config(const Json& config);

// The user settings file: the home folder ($HOME) joined with USER_SETTINGS_FILE.
std::filesystem::path user_settings_path();

// The parsed value of ~/.zembra.json (any JSON type), or none when missing, blank, invalid JSON
// or unreadable. Invalid JSON is copied to "<file>.bak" first and reported in red.
std::optional<Json> load_user_settings();

// `user_settings` completed with the defaults; a value that is not an object (null included)
// counts as an empty map.
Json ensure_default_user_settings(Json user_settings);

// Writes the map to ~/.zembra.json (atomically, mode 0600). Never throws: a failure is logged and
// reported in red, naming the file and the cause, and false is returned so that the caller prints
// no success line. A file that exists but cannot be read is left as it is (a failure too).
bool save_user_settings(const Json& settings);

// The red line of a user-settings save that did not happen: the file (when known) and the cause.
void report_user_settings_not_saved(const std::filesystem::path& path, std::string_view cause);

// The patterns of the listed ignore files in first-seen order, without duplicates. `ignore_files`
// is a list of texts or null; any element that is not a text (or a value that is neither a list
// nor null) throws std::invalid_argument. Relative names resolve against `project_root`, or the
// current folder when none is given. Unreadable or missing files are skipped.
std::vector<std::string> load_ignore_files(const Json& ignore_files,
                                           std::optional<std::filesystem::path> project_root = std::nullopt);
std::vector<std::string> load_ignore_files(const std::vector<std::string>& ignore_files,
                                           std::optional<std::filesystem::path> project_root = std::nullopt);

}  // namespace zembra::config
