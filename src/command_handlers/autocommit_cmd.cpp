/*
 * Handles the /auto-commit command, which shows or changes the project's auto_commit setting. The
 * current state is read first; the first parameter then selects showing it, changing and saving
 * it, or an error message.
 */
#include "command_handlers/autocommit_cmd.hpp"

#include <string>

#include "command_handlers/setting_support.hpp"
#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "config/settings_store.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::command_handlers {

namespace {

const std::string USAGE = "Usage: /auto-commit <on|off|status>";

void _display_status(const std::string& status) { cout("\nAuto-commit is currently " + status); }

void _update_auto_commit(Json& cfg, const std::string& subcommand) {
  const std::string state = subcommand == "on" ? "ON" : "OFF";
  cfg["auto_commit"] = subcommand == "on";
  // Success is reported only when the save returns true.
  if (save_project_setting(cfg)) cout("\nAuto-commit setting updated to " + state, "green");
}

}  // namespace

void autocommit_cmd(Params params) {
  Json& cfg = config::load_project_config();
  auto it = cfg.find("auto_commit");
  // A missing key counts as OFF, and other values follow Python's truth rules, so 0 or an empty
  // string is OFF too.
  const std::string status = (it != cfg.end() && pyjson::py_truthy(*it)) ? "ON" : "OFF";
  if (!params || params->empty()) {
    _display_status(status);
    cout(USAGE);
    return;
  }
  // The word is taken as typed, only lower-cased: " on " is no subcommand.
  const std::string sub = editor_text::lower(params->front());
  // Only the first parameter is looked at; further words are ignored.
  if (sub == "status") {
    _display_status(status);
  } else if (sub == "on" || sub == "off") {
    _update_auto_commit(cfg, sub);
  } else {
    cout("\nError: Invalid subcommand '" + sub + "'. " + USAGE, "red");
  }
}

}  // namespace zembra::command_handlers
