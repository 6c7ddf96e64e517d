#pragma once

// Shared by the setting commands (/building, /testing, /linting, /auto-commit, /logging): their
// argument lists, status texts and the guarded saves of .zembrarc and ~/.zembra.json.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

using Json = nlohmann::ordered_json;

// The parameter texts in order, each with its surrounding white space removed; an element of white
// space alone becomes the empty text and stays. No parameter list gives an empty list.
std::vector<std::string> stripped_params(const Params& params);

// "True" or "False": the truth value of `block`'s `key` (false when missing or `block` is no map).
std::string enabled_text(const Json& block, std::string_view key);

// A command text of a block for the status lines: the value stripped, or the empty text when it is
// missing or false. A value of another type than text (hand-edited) is shown as its JSON text.
std::string command_text(const Json& block, std::string_view key);

// Saves the whole project configuration through config::save_project_config. A .zembrarc that is
// present but could not be taken as a settings map (not a regular file, too large, not UTF-8, not
// JSON, or JSON that is not an object) is never written over: the save is refused with a yellow
// line naming the file and the reason, and false is returned, so the user's file stays as it is.
// False too when the write fails (the saver's own yellow line says so); callers print no success
// then.
bool save_project_setting(const Json& config);

// Saves the user settings through config::save_user_settings, under the same refusal for a
// ~/.zembra.json that could not be taken as a settings map. False, after a red line naming the
// file and the cause, when nothing was saved.
bool save_user_setting(const Json& settings);

// The words of one of the commands that keep a single shell command in a block of .zembrarc
// (/building and /testing share one design and differ only in these).
struct CommandBlockWords {
  std::string_view command;          // "/building"
  std::string_view key;              // "building"
  std::string_view title;            // "Building": status heading and on/off lines
  std::string_view lower_noun;       // "building": error, saved and cleared lines
  std::string_view usage_argument;   // "build command"
};

// Fills the block `words.key` of `config` in place: a value that is no map becomes
// {"enabled": false, "command": ""}; a map gains whichever of the two keys it lacks. Returns `config`.
Json& ensure_command_block(Json& config, const CommandBlockWords& words);

// The four status lines of the block, then its usage line.
void print_command_block_status(const Json& config, const CommandBlockWords& words);

// The whole command: status, on, off, set <words...>, clear, or an error for any other word.
void command_block_cmd(const CommandBlockWords& words, const Params& params);

}  // namespace zembra::command_handlers
