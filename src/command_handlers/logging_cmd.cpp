#include "command_handlers/logging_cmd.hpp"

#include <string>
#include <vector>

#include "command_handlers/setting_support.hpp"
#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::command_handlers {

namespace {

const std::string USAGE = "Usage: /logging [on|off|status]";

void _print_status() {
  const Json& settings = get_state().user_settings;
  bool enabled = false;
  if (settings.is_object()) {
    auto it = settings.find("logging");
    enabled = it != settings.end() && pyjson::py_truthy(*it);
  }
  cout(std::string("\nTool call logging is currently ") + (enabled ? "enabled" : "disabled") + ".", "bold");
  cout("\n" + USAGE, "default");
}

// The session's settings map; a value that is no map (never so after start-up) becomes one.
Json& user_settings() {
  Json& settings = get_state().user_settings;
  if (!settings.is_object()) settings = Json::object();
  return settings;
}

// The session follows the command either way; a failed save has said so in red (the saver), and
// no success line follows it.
void _enable_logging() {
  user_settings()["logging"] = true;
  const bool saved = save_user_setting(get_state().user_settings);
  logger::setup_tool_call_logging();
  if (saved) cout("\nTool call logging enabled.", "green");
}

void _disable_logging() {
  user_settings()["logging"] = false;
  const bool saved = save_user_setting(get_state().user_settings);
  logger::stop_tool_call_logging();
  if (saved) cout("\nTool call logging disabled.", "green");
}

}  // namespace

void logging_cmd(Params logging_args) {
  std::vector<std::string> args = stripped_params(logging_args);
  for (auto& a : args) a = editor_text::lower(a);
  if (args.empty()) {
    _print_status();
    return;
  }
  const std::string& sub = args.front();
  if (sub == "status") {
    _print_status();
  } else if (sub == "on") {
    _enable_logging();
  } else if (sub == "off") {
    _disable_logging();
  } else {
    cout("\nError: Unknown subcommand '" + sub + "'. " + USAGE, "red");
  }
}

}  // namespace zembra::command_handlers
