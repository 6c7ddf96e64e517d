/*
 * Holds the fixed list of slash commands and answers two questions about it: which row a typed
 * word belongs to, and in what order /help lists the rows. The list is built once, on first use,
 * and shared from then on; lookups and the help order hand out pointers into it rather than
 * copies. Table order and help order are separate: the first is the order of the rows as written,
 * the second comes from each row's group and rank, so a row added at the end can still appear
 * early in the help.
 */
#include "command_handlers/command_table.hpp"

#include <algorithm>

namespace zembra::command_handlers {

namespace {

// New commands go at the end: the table order is the order of the editor's command words.
std::vector<SlashCommand> build_table() {
  using enum Passes;
  using enum RunsAs;
  using enum HelpGroup;
  // A field left out keeps its default from SlashCommand: /clear names only its word and help
  // data, so it gets no parameters, is called directly and needs no sign-in. The fields must stay
  // in the order in which the struct declares them, as C++ requires for designated initialisers.
  // The texts are string views of literals, which live as long as the program; a view of a
  // temporary string would dangle. Ranks count within one group: /help 1, /clear 2 and /quit 3
  // make up App, although /quit comes first in the table.
  return {
      {.word = "/init",
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/init", " to initialize the codebase."},
       .help_group = Codebase,
       .help_rank = 2},
      {.word = "/reindex",
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/reindex", " to update the codebase index."},
       .help_group = Codebase,
       .help_rank = 3},
      {.word = "/quit",
       .aliases = {"/exit"},
       .help = {"/quit", " or Ctrl+Q to quit the app."},
       .help_group = App,
       .help_rank = 3},
      {.word = "/help",
       .passes = FirstParam,
       .help = {"/help [command]", " to display help (optionally for a specific command)."},
       .help_group = App,
       .help_rank = 1},
      {.word = "/login",
       .passes = Lines,
       .runs_as = BackgroundTask,
       .kept_as_login_task = true,
       .help = {"/login", " to login."},
       .help_group = Account,
       .help_rank = 1},
      {.word = "/usage",
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/usage", " to display usage stats for the session."},
       .help_group = Session,
       .help_rank = 1},
      {.word = "/feedback",
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/feedback", " to send us feedback."},
       .help_group = Session,
       .help_rank = 5},
      {.word = "/payment-details",
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/payment-details", " to add or update your payment details."},
       .help_group = Funds,
       .help_rank = 2},
      {.word = "/add-funds",
       .passes = FirstParam,
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/add-funds <amount>", " to add funds to your account."},
       .help_group = Funds,
       .help_rank = 1},
      {.word = "/logout", .help = {"/logout", " to logout."}, .help_group = Account, .help_rank = 2},
      {.word = "/goal",
       .passes = Params,
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .subcommands = {"continue"},
       .help = {"/goal [continue]",
                " to set a goal for Zembra; use these directives in the goal to control behaviour:\n"},
       .help_details =
           {
               {"  #full-auto", " Execute goal fully automatically without prompts."},
               {"  #clarify", " Force goal clarification even in full-auto mode."},
               {"  #no-clarify", " Skip goal clarification.\n"},
               {"  #yolo", " Allow any shell command to be run without asking for permission."},
               {"  #thinking(<fast|more|max>)", " Adjust the AI's computational effort for the task."},
               {"  #llm-family(<openai|gemini|anthropic|xai>)", " Specify preferred LLM family.\n"},
               {"  #commit", " Automatically commit changes after applying the goal."},
               {"  #no-commit", " Disable automatic commits for the goal.\n"},
               {"  #test", " Run tests for the goal."},
               {"  #no-test", " Disable automatic tests for the goal.\n"},
               {"  #build", " Build the project after achieving the goal."},
               {"  #no-build", " Skip building for this goal run.\n"},
               {"  #focus(<pattern>)", " Files/patterns to focus model attention."},
               {"  #ignore(<pattern>)", " Exclude files/patterns from consideration.\n"},
           },
       .help_group = Goals,
       .help_rank = 1},
      {.word = "/epic",
       .passes = Params,
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/epic", " to break an epic into smaller goals."},
       .help_group = Goals,
       .help_rank = 2},
      {.word = "/load-goals",
       .passes = Params,
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .help = {"/load-goals <file>", " to work on goals from a file."},
       .help_group = Goals,
       .help_rank = 3},
      {.word = "/auto-charge",
       .passes = Params,
       .needs_sign_in = true,
       .subcommands = {"on", "off", "status"},
       .help = {"/auto-charge <status|on|off> [charge_amount trigger_balance]",
                " to configure auto-charge settings."},
       .help_group = Funds,
       .help_rank = 3},
      {.word = "/dev-rate",
       .passes = Params,
       .help = {"/dev-rate [rate]", " to set or view the developer hourly rate."},
       .help_group = Session,
       .help_rank = 4},
      {.word = "/auto-commit",
       .passes = Params,
       .subcommands = {"on", "off", "status"},
       .help = {"/auto-commit <on|off|status>", " to enable/disable automatic commits."},
       .help_group = ProjectSettings,
       .help_rank = 1},
      {.word = "/chat",
       .passes = Params,
       .runs_as = BackgroundTask,
       .needs_sign_in = true,
       .subcommands = {"continue"},
       .help = {"/chat [continue]", " to start or continue a conversation with Zembra."},
       .help_group = Codebase,
       .help_rank = 1},
      {.word = "/clear", .help = {"/clear", " to clear the output area."}, .help_group = App, .help_rank = 2},
      {.word = "/linting",
       .passes = Params,
       .subcommands = {"on", "off", "set", "clear", "status"},
       .help = {"/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]",
                " to manage linting status and commands for the project."},
       .help_group = ProjectSettings,
       .help_rank = 2},
      {.word = "/logging",
       .passes = Params,
       .subcommands = {"on", "off", "status"},
       .help = {"/logging <on|off|status>", " to enable/disable tool call logging."},
       .help_group = Session,
       .help_rank = 3},
      {.word = "/testing",
       .passes = Params,
       .subcommands = {"on", "off", "set", "clear", "status"},
       .help = {"/testing <on|off|set|clear|status> [\"test command\"]", " to manage testing for the project."},
       .help_group = ProjectSettings,
       .help_rank = 3},
      {.word = "/building",
       .passes = Params,
       .subcommands = {"on", "off", "set", "clear", "status"},
       .help = {"/building <on|off|set|clear|status> [\"build command\"]",
                " to manage building configuration for the project."},
       .help_group = ProjectSettings,
       .help_rank = 4},
      {.word = "/upgrade",
       .runs_as = BackgroundTask,
       .help = {"/upgrade", " to upgrade Zembra to the latest version."},
       .help_group = Session,
       .help_rank = 2},
      {.word = "/mcp",
       .passes = Params,
       .runs_as = BackgroundTask,
       .subcommands = {"list", "reload"},
       .help = {"/mcp <list|reload>", " to inspect MCP servers or reload <project-root>/.zembra/mcp.json."},
       .help_group = Codebase,
       .help_rank = 4},
  };
}

}  // namespace

const std::vector<SlashCommand>& slash_commands() {
  // A function-local static is initialised on the first call, and by the language's rules just
  // once even when threads race. The vector is const, so its rows do not move and a pointer to one
  // stays valid until static objects are destroyed at exit.
  static const std::vector<SlashCommand> table = build_table();
  return table;
}

// Scans the rows in table order and returns the first match, so a word or alias used twice would
// reach only the earlier row. "/exit" finds the /quit row through its alias; "/Exit" or "exit"
// finds nothing, so the caller must bring the word into the table's form beforehand and test the
// result for null.
const SlashCommand* find_slash_command(std::string_view word) {
  // By reference: the address returned must be that of the table's row, not of a loop copy.
  for (const SlashCommand& c : slash_commands()) {
    if (c.word == word) return &c;
    for (std::string_view alias : c.aliases)
      if (alias == word) return &c;
  }
  return nullptr;
}

// Sorts pointers, which leaves the shared table in its own order. The caller owns the returned
// vector but not the rows it points to.
std::vector<const SlashCommand*> slash_commands_in_help_order() {
  std::vector<const SlashCommand*> rows;
  for (const SlashCommand& c : slash_commands()) rows.push_back(&c);
  // Groups compare by their declaration order in HelpGroup, ranks only within one group. /chat
  // (Codebase, 1) thus goes before /init (Codebase, 2) although its row comes later, and both go
  // after /load-goals (Goals, 3). A plain std::sort would not promise the table order for ties.
  std::stable_sort(rows.begin(), rows.end(), [](const SlashCommand* a, const SlashCommand* b) {
    if (a->help_group != b->help_group) return a->help_group < b->help_group;
    return a->help_rank < b->help_rank;
  });
  return rows;
}

}  // namespace zembra::command_handlers
