#pragma once

// The slash commands of command mode, one row per command. The editor derives its command words,
// their completion, the sign-in check and dispatch from these rows, and /help its text; the
// handler of each row sits in the registry's slot for that row (see registry.hpp). Chat-mode
// commands have their own router and are not rows here.
//
// Adding a command: a row in command_table.cpp, a handler file, and the line that puts the
// handler into its slot (see register_slash_commands in registry.hpp).

#include <string_view>
#include <vector>

namespace zembra::command_handlers {

// What dispatch hands the command's handler.
enum class Passes {
  Nothing,
  FirstParam,  // the first parameter, or none when the command had none
  Params,      // the parameters as parsed (none, or empty, when the command had none)
  Lines,       // every line of the submission (none for a plain Enter)
};

// Called directly inside the key handler (short work), or started as a background task that
// dispatch never awaits, so the editor stays responsive while it runs.
enum class RunsAs { DirectCall, BackgroundTask };

// The groups of the whole help, printed in this order, a blank line before every group but the
// first.
enum class HelpGroup { Goals, Codebase, App, Account, Funds, Session, ProjectSettings };

// One line of the help: the usage in green, the description in white right after it (the
// description brings its own leading blank and any trailing line break).
struct HelpLine {
  std::string_view usage;
  std::string_view description;
};

struct SlashCommand {
  std::string_view word;                  // lower case, with its "/"
  std::vector<std::string_view> aliases = {};  // other words for the same command ("/exit")
  Passes passes = Passes::Nothing;
  RunsAs runs_as = RunsAs::DirectCall;
  bool needs_sign_in = false;  // refused while signed out and while the version is end-of-life
  bool single_line = true;     // a plain Enter runs it at once
  // The dispatched task is kept as the session's login task, which the reset ends together with
  // its local sign-in server.
  bool kept_as_login_task = false;
  std::vector<std::string_view> subcommands = {};  // what Tab completion offers after the word
  HelpLine help = {};                         // the command's line in the whole help
  std::vector<HelpLine> help_details = {};    // lines printed under it (the goal directives)
  HelpGroup help_group = HelpGroup::Goals;
  int help_rank = 0;  // place within its help group (ties keep the table order)
};

// Every command, in table order (the order of the editor's command words).
const std::vector<SlashCommand>& slash_commands();

// The row whose word or alias is exactly `word` (case-sensitive, no trimming), or null.
const SlashCommand* find_slash_command(std::string_view word);

// The rows in the order of the whole help.
std::vector<const SlashCommand*> slash_commands_in_help_order();

}  // namespace zembra::command_handlers
