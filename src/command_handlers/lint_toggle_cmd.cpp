/*
 * Reads and edits the "linting" block of the project configuration. The block is completed first,
 * so the branches can index its keys directly. Changes are made in the loaded configuration and
 * then passed to save_project_setting, and success lines are printed only when that returns true.
 * Showing the status may fill in missing keys in memory but saves nothing.
 */
#include "command_handlers/lint_toggle_cmd.hpp"

#include <string>
#include <vector>

#include "command_handlers/setting_support.hpp"
#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "config/settings_store.hpp"

namespace zembra::command_handlers {

namespace {

const std::string USAGE = "/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]";
const std::string SET_USAGE = "Usage: /linting set [\"check command\"] [\"fix command\"]";

// Completes the "linting" block in place: a value that is no map becomes the default block; a map
// gains whichever of "enabled", "check" and "fix" it lacks. Returns `cfg`.
Json& _ensure_linting_block(Json& cfg) {
  // Indexing inserts a null when the key is absent, and the next line turns that into an object.
  // Keys already present keep their values, whatever their type.
  Json& block = cfg["linting"];
  if (!block.is_object()) block = Json::object();
  if (!block.contains("enabled")) block["enabled"] = false;
  if (!block.contains("check")) block["check"] = "";
  if (!block.contains("fix")) block["fix"] = "";
  return cfg;
}

void _print_status(const Json& cfg) {
  // The configuration is const here, and indexing a const object with an absent key is undefined,
  // hence find() and a copy that falls back to an empty object.
  Json block = Json::object();
  if (auto it = cfg.find("linting"); it != cfg.end() && it->is_object()) block = *it;
  const std::string check = command_text(block, "check");
  const std::string fix = command_text(block, "fix");
  cout("\nLinting status:", "bold");
  cout("  enabled: " + enabled_text(block, "enabled"));
  cout("  check  : " + (check.empty() ? std::string("(none)") : check));
  cout("  fix    : " + (fix.empty() ? std::string("(none)") : fix));
  cout("\nUsage: " + USAGE, "default");
}

// All checks come before the first write, so a rejected "set" leaves the configuration as it was.
void set_commands(Json& cfg, const std::vector<std::string>& rest) {
  if (rest.empty()) {
    cout("\nError: /linting set requires a check command. " + SET_USAGE, "red");
    return;
  }
  if (rest.size() > 2) {
    cout("\nError: Too many parameters. " + SET_USAGE, "red");
    return;
  }
  const std::string& check = rest[0];
  if (check.empty()) {
    cout("\nError: The check command cannot be empty.", "red");
    return;
  }
  // An omitted fix command replaces the stored one: if "make fmt" was saved, /linting set "make
  // lint" leaves the fix empty.
  const std::string fix = rest.size() == 2 ? rest[1] : std::string();
  Json& block = cfg["linting"];
  block["check"] = check;
  block["fix"] = fix;
  block["enabled"] = true;
  if (!save_project_setting(cfg)) return;
  cout("\nSaved linting commands and enabled linting.", "green");
  cout("\n  Check: `" + check + "`");
  if (!fix.empty()) cout("  Fix  : `" + fix + "`");
}

}  // namespace

void lint_toggle_cmd(Params linting_args) {
  Json& cfg = _ensure_linting_block(config::load_project_config());
  const std::vector<std::string> args = stripped_params(linting_args);
  if (args.empty()) {
    _print_status(cfg);
    return;
  }
  const std::string sub = editor_text::lower(args[0]);
  // args is not empty here, so begin() + 1 is valid and rest may be empty. Its words keep their
  // letter case, unlike the subcommand. Only "set" reads them, so "/linting off now" acts like
  // "/linting off".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "status") {
    _print_status(cfg);
  } else if (sub == "on" || sub == "off") {
    cfg["linting"]["enabled"] = sub == "on";
    if (save_project_setting(cfg)) cout(sub == "on" ? "\nLinting enabled." : "\nLinting disabled.", "green");
  } else if (sub == "set") {
    set_commands(cfg, rest);
  } else if (sub == "clear") {
    // Unlike "off", which keeps both commands for a later "on", this empties them as well.
    Json& block = cfg["linting"];
    block["enabled"] = false;
    block["check"] = "";
    block["fix"] = "";
    if (save_project_setting(cfg)) cout("\nCleared linting commands and disabled linting.", "green");
  } else {
    cout("\nError: Unknown subcommand '" + sub + "'. Usage: " + USAGE, "red");
  }
}

}  // namespace zembra::command_handlers
