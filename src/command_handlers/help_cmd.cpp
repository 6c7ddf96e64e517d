#include "command_handlers/help_cmd.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "account/balance.hpp"
#include "command_handlers/command_table.hpp"
#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "foundation/deployment.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {

namespace {

void print_entry(std::string_view usage, std::string_view description) {
  cout_runs({{std::string(usage), "green"}, {std::string(description), "white"}});
}

// The address shown in blue and linking to itself.
StyledSegment address_piece(const std::string& address) { return {address, "blue link " + address}; }

void print_whole_help() {
  cout("\n\nHELP\n", "bold underline");
  cout("Commands:\n", "bold");
  // Lines 3 to 40: each command's line (and the goal directives under /goal), grouped.
  const std::vector<const SlashCommand*> rows = slash_commands_in_help_order();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SlashCommand& row = *rows[i];
    const bool new_group = i > 0 && rows[i - 1]->help_group != row.help_group;
    print_entry((new_group ? "\n" : "") + std::string(row.help.usage), row.help.description);
    for (const HelpLine& line : row.help_details) print_entry(line.usage, line.description);
  }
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

// The whole help's lines for a command word ("/goal"): the command's line whose usage is the word,
// alone or followed by a blank, and the lines under it; empty for a word the table does not hold.
// An alias ("/exit") shares its command's lines.
std::vector<HelpLine> table_entries(std::string key) {
  if (const SlashCommand* row = find_slash_command(key)) key = std::string(row->word);
  for (const SlashCommand* row : slash_commands_in_help_order()) {
    std::string_view usage = row->help.usage;
    if (!usage.starts_with(key) || (usage.size() != key.size() && usage[key.size()] != ' ')) continue;
    std::vector<HelpLine> found{row->help};
    found.insert(found.end(), row->help_details.begin(), row->help_details.end());
    return found;
  }
  return {};
}

// The reference text could not be had: a command the table knows still gets its line from it.
bool print_table_help(const std::string& key, bool reference_loaded) {
  const std::vector<HelpLine> entries = table_entries(key);
  if (entries.empty()) return false;
  cout(reference_loaded ? "\nThe command reference has no entry for " + key + "; in short:"
                        : "\nThe command reference is unavailable (it could not be downloaded); in short:",
       "yellow");
  for (const HelpLine& line : entries) {
    std::string_view description = line.description;
    while (description.ends_with('\n')) description.remove_suffix(1);
    print_entry(line.usage, description);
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
