#include "command_handlers/help_cmd.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "balance.hpp"
#include "deployment.hpp"
#include "platform/pytext.hpp"
#include "state.hpp"
#include "ui.hpp"
#include "utils.hpp"
#include "utils_editor.hpp"

namespace zembra::command_handlers {

namespace {

struct Entry {
  const char* command;
  const char* description;
};

// Lines 3 to 40 of the whole help: a green command (or directive) and its white description.
constexpr Entry kEntries[] = {
    {"/goal [continue]", " to set a goal for Zembra; use these directives in the goal to control behaviour:\n"},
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
    {"/epic", " to break an epic into smaller goals."},
    {"/load-goals <file>", " to work on goals from a file."},
    {"\n/chat [continue]", " to start or continue a conversation with Zembra."},
    {"/init", " to initialize the codebase."},
    {"/reindex", " to update the codebase index."},
    {"/mcp <list|reload>", " to inspect MCP servers or reload <project-root>/.zembra/mcp.json."},
    {"\n/help [command]", " to display help (optionally for a specific command)."},
    {"/clear", " to clear the output area."},
    {"/quit", " or Ctrl+Q to quit the app."},
    {"\n/login", " to login."},
    {"/logout", " to logout."},
    {"\n/add-funds <amount>", " to add funds to your account."},
    {"/payment-details", " to add or update your payment details."},
    {"/auto-charge <status|on|off> [charge_amount trigger_balance]", " to configure auto-charge settings."},
    {"\n/usage", " to display usage stats for the session."},
    {"/upgrade", " to upgrade Zembra to the latest version."},
    {"/logging <on|off|status>", " to enable/disable tool call logging."},
    {"/dev-rate [rate]", " to set or view the developer hourly rate."},
    {"/feedback", " to send us feedback."},
    {"\n/auto-commit <on|off|status>", " to enable/disable automatic commits."},
    {"/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]",
     " to manage linting status and commands for the project."},
    {"/testing <on|off|set|clear|status> [\"test command\"]", " to manage testing for the project."},
    {"/building <on|off|set|clear|status> [\"build command\"]",
     " to manage building configuration for the project."},
};

void print_entry(const char* command, const char* description) {
  cout_runs({{command, "green"}, {description, "white"}});
}

// The address shown in blue and linking to itself.
StyledSegment address_piece(const std::string& address) { return {address, "blue link " + address}; }

void print_whole_help() {
  cout("\n\nHELP\n", "bold underline");
  cout("Commands:\n", "bold");
  for (const Entry& e : kEntries) print_entry(e.command, e.description);
  cout_runs({{"\nCtrl+S", "green"}, {" or ", "white"}, {"Ctrl+Enter", "green"}, {" to submit multi-line inputs.", "white"}});
  print_entry("\nCtrl+R", " to reset Zembra.");
  cout_runs({{"\nmacOS users may use the ", "white"},
             {"Cmd", "green"},
             {" key instead of ", "white"},
             {"Ctrl", "green"},
             {".", "white"}});
  print_entry("\nF2", " to paste large amounts of text if Ctrl-V is blocked by the terminal.");
  cout_runs({{"\nTIP: You can use ", "white"}, {"/chat", "green"}, {" to ask Zembra for help.", "white"}});
  const std::string site = deployment().DOCS_BASE_URL;
  cout_runs({{"\nDetailed instructions are available at ", "white"}, address_piece(site + "/README.html")});
  cout_runs({{"\nT&Cs are available at ", "white"}, address_piece(site + "/TandCs.html")});
}

// "/" + the word without surrounding white space and leading slashes, lower-cased.
std::string command_key(const std::string& word) {
  std::string stripped = pytext::py_strip(word);
  const std::size_t first = stripped.find_first_not_of('/');
  stripped = first == std::string::npos ? std::string() : stripped.substr(first);
  return "/" + editor_text::lower(stripped);
}

// The whole help's entry for a command word ("/goal") and, for /goal, the directive lines under
// it; empty for a word the table does not hold. /exit shares the /quit entry.
std::vector<const Entry*> table_entries(std::string key) {
  if (key == "/exit") key = "/quit";
  std::vector<const Entry*> found;
  for (const Entry& e : kEntries) {
    std::string_view command = e.command;
    if (!found.empty()) {
      if (!command.starts_with("  #")) break;
      found.push_back(&e);
      continue;
    }
    while (command.starts_with('\n')) command.remove_prefix(1);
    if (command.starts_with(key) && (command.size() == key.size() || command[key.size()] == ' '))
      found.push_back(&e);
  }
  return found;
}

// The reference text could not be had: a command the table knows still gets its line from it.
bool print_table_help(const std::string& key, bool reference_loaded) {
  const std::vector<const Entry*> entries = table_entries(key);
  if (entries.empty()) return false;
  cout(reference_loaded ? "\nThe command reference has no entry for " + key + "; in short:"
                        : "\nThe command reference is unavailable (it could not be downloaded); in short:",
       "yellow");
  for (const Entry* e : entries) {
    std::string_view command = e->command;
    while (command.starts_with('\n')) command.remove_prefix(1);
    std::string description = e->description;
    while (!description.empty() && description.back() == '\n') description.pop_back();
    print_entry(std::string(command).c_str(), description.c_str());
  }
  return true;
}

}  // namespace

void help_cmd(OptText target_command) {
  if (!target_command || target_command->empty()) {
    print_whole_help();
    return;
  }
  const std::string key = command_key(*target_command);
  const auto& reference = get_state().command_ref;
  auto it = reference.find(key);
  if (it != reference.end() && !it->second.empty()) {
    cout("\n" + key, "green");
    cout(it->second, "markdown");
    return;
  }
  if (print_table_help(key, !reference.empty())) return;
  cout("\nCommand '" + key + "' not recognized.", "red");
}

}  // namespace zembra::command_handlers
